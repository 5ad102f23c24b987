/*
 * Reads SQLite databases over a read-only connection, one prepared statement at a time, and can
 * charge the reading to a budget shared by several cursors. Control runs from open() or
 * openGuarded() through query() and next() to the value getters, which need a current row. The
 * budget is charged from three places: SQLite's progress callback for steps, next() for rows, and
 * the text and blob getters for bytes. Overspending marks the budget, and the cursors find that
 * mark at their next query() or next(). Errors are kept in failed_ and lastError_, which outlive
 * the statement.
 */
#include "settings/SqliteCursor.h"

#include "settings/Log.h"

#include <QUrl>

#include <algorithm>
#include <cstring>

#include <sqlite3.h>

namespace {

// The file of the connection's main database, for the diagnostics.
const char* databaseFile(sqlite3* db)
{
    const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
    return file ? file : "";
}

// A statement about a table or column that the database does not have: readers ask for the
// tables of one schema after another, so this is an answer, not a failure.
bool isMissingSchemaItem(sqlite3* db)
{
    const char* message = sqlite3_errmsg(db);
    // SQLite gives both cases the same general error code, so the message has to tell them apart.
    // Only the prefix is compared, since the missing name follows it. The answer merely keeps the
    // log quiet; the query still fails.
    return std::strncmp(message, "no such table", 13) == 0 || std::strncmp(message, "no such column", 14) == 0;
}

}   // namespace

SqliteCursor::~SqliteCursor() { close(); }

namespace {

// How often a guarded statement's work is charged, in virtual-machine steps.
constexpr int kStepsPerCharge = 1000;

int chargeProgress(void* budget)
{
    // A non-zero result makes SQLite interrupt the running statement. With a limit of 2500 steps,
    // the calls bring the total to 1000, 2000 and 3000, and the third one stops it.
    return static_cast<SqliteWorkBudget*>(budget)->chargeSteps(kStepsPerCharge) ? 0 : 1;
}

}   // namespace

QString SqliteWorkBudget::failure() const
{
    if (!spent_)
        return QString();
    // Uses the same comparison as charge() to find the measure that ran over. When several did,
    // the first in this order is named; the bytes are what remains.
    if (used_.steps > limits_.steps)
        return QString("reading the database took more than %1 steps").arg(limits_.steps);
    if (used_.rows > limits_.rows)
        return QString("reading the database took more than %1 rows").arg(limits_.rows);
    return QString("reading the database took more than %1 bytes of values").arg(limits_.valueBytes);
}

bool SqliteWorkBudget::charge(qint64 Limits::*measure, qint64 amount)
{
    used_.*measure += amount;
    // Using up a limit exactly is allowed: with 100 rows, the 101st spends the budget. The mark is
    // never taken back and covers all measures, so chargeRow() also answers false once the steps
    // have run out.
    if (used_.*measure > limits_.*measure)
        spent_ = true;
    return !spent_;
}

bool SqliteWorkBudget::chargeSteps(qint64 steps) { return charge(&Limits::steps, steps); }

bool SqliteWorkBudget::chargeRow() { return charge(&Limits::rows, 1); }

bool SqliteWorkBudget::chargeValueBytes(qint64 bytes) { return charge(&Limits::valueBytes, bytes); }

bool SqliteWorkBudget::chargeWork(const Limits& used)
{
    // All three measures are added before the answer is given, so used() stays complete even when
    // the first one already spends the budget.
    charge(&Limits::steps, used.steps);
    charge(&Limits::rows, used.rows);
    return charge(&Limits::valueBytes, used.valueBytes);
}

SqliteWorkBudget::Limits SqliteWorkBudget::remaining() const
{
    const auto left = [this](qint64 Limits::*measure) {
        // Usage can pass its limit, as with 3000 steps of 2500, so the difference is held at 0. A
        // budget made with a limit of 0 is not spent at first; its first charge above 0 spends it.
        return std::max<qint64>(0, limits_.*measure - used_.*measure);
    };
    return {left(&Limits::steps), left(&Limits::rows), left(&Limits::valueBytes)};
}

bool SqliteCursor::open(const QString& path, bool immutable)
{
    close();
    // A cursor that was guarded before is no longer metered after a plain open().
    budget_ = nullptr;
    return openDatabase(path, immutable);
}

bool SqliteCursor::openGuarded(const QString& path, bool immutable, SqliteWorkBudget& budget)
{
    close();
    budget_ = &budget;
    refusedSchema_ = false;
    if (budgetSpent() || !openDatabase(path, immutable))
        return false;
    int unused = 0;
    // The guards are set before schemaAccepted() runs the first statement, so that check is itself
    // limited and charged.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_VIEW, 0, &unused);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &unused);
    sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, kMaxGuardedValueBytes);
    sqlite3_progress_handler(db_, kStepsPerCharge, chargeProgress, budget_);
    if (!schemaAccepted()) {
        close();
        // Needed for a refused schema: the check's query succeeded and left failed_ false. close()
        // does not touch lastError_, so the reason survives.
        failed_ = true;
        return false;
    }
    return true;
}

bool SqliteCursor::openDatabase(const QString& path, bool immutable)
{
    // A cursor is used by one thread at a time: its connection needs no lock of its own, which
    // would otherwise be taken for every value read.
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    int rc;
    if (immutable) {
        QUrl url = QUrl::fromLocalFile(path);
        // Encoding the path keeps a "?" or "#" in a file name from being read as the start of the
        // URI's parameters or fragment; "?" goes in as %3F.
        const QByteArray uri = "file:" + url.toEncoded(QUrl::RemoveScheme) + "?mode=ro&immutable=1";
        rc = sqlite3_open_v2(uri.constData(), &db_, flags | SQLITE_OPEN_URI, nullptr);
    } else {
        rc = sqlite3_open_v2(path.toUtf8().constData(), &db_, flags, nullptr);
    }
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails. It holds the message,
        // which is copied first, and must still be closed. A file that is not a database often
        // opens without error and fails at its first statement.
        lastError_ = db_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : QString("cannot open");
        qCDebug(lcSettings).noquote() << "cannot open the database" << path << ":" << lastError_;
        if (db_)
            sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    return true;
}

// False when a table of the schema has a generated column, or the schema cannot be read (not a
// database, or a damaged one). Virtual tables are passed over: their columns are the module's,
// and a module this process lacks makes the table unreadable anyway.
bool SqliteCursor::schemaAccepted()
{
    if (query("SELECT m.name AS name FROM sqlite_master AS m, pragma_table_xinfo(m.name) AS x WHERE m.type='table' "
              "AND m.sql NOT LIKE 'CREATE VIRTUAL TABLE%' AND x.hidden IN (2, 3) LIMIT 1;")) {
        if (next()) {
            lastError_ = QString("the table \"%1\" computes columns").arg(safeStringForColumn("name"));
            refusedSchema_ = true;
            return false;
        }
    }
    // Reached when query() failed, when stepping failed, and when no row was found; only the last
    // leaves failed_ false and accepts the schema.
    if (failed_)
        return false;
    finalize();
    return true;
}

bool SqliteCursor::budgetSpent()
{
    if (!budget_ || !budget_->spent())
        return false;
    failed_ = true;
    lastError_ = budget_->failure();
    return true;
}

void SqliteCursor::charge(int bytes) const
{
    if (budget_)
        budget_->chargeValueBytes(bytes);
}

void SqliteCursor::close()
{
    // The statement has to go first: sqlite3_close() refuses a connection that still has one, and
    // the connection would stay open.
    finalize();
    if (db_)
        sqlite3_close(db_);
    db_ = nullptr;
}

void SqliteCursor::finalize()
{
    if (stmt_)
        sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    // Column positions belong to one statement, so a position kept by a caller must be looked up
    // again after the next query().
    columns_.clear();
    exact_.clear();
    hasRow_ = false;
}

bool SqliteCursor::query(const QString& sql, const QStringList& params)
{
    finalize();
    failed_ = false;
    if (budgetSpent())
        return false;
    if (!db_) {
        failed_ = true;
        lastError_ = "database is not open";
        return false;
    }
    const QByteArray text = sql.toUtf8();
    // Text without a statement, such as an empty string or a comment, prepares without error but
    // gives no statement, hence the second test. Only the first statement in the text is compiled.
    if (sqlite3_prepare_v2(db_, text.constData(), static_cast<int>(text.size()), &stmt_, nullptr) != SQLITE_OK ||
        stmt_ == nullptr) {
        lastError_ = QString::fromUtf8(sqlite3_errmsg(db_));
        if (!isMissingSchemaItem(db_))
            qCDebug(lcSettings, "cannot prepare \"%s\" on %s: %s", text.constData(), databaseFile(db_),
                    qUtf8Printable(lastError_));
        finalize();
        failed_ = true;
        return false;
    }
    for (int i = 0; i < params.size(); ++i) {
        const QByteArray p = params[i].toUtf8();
        // SQLite counts parameters from 1. SQLITE_TRANSIENT makes it copy the bytes, because p is
        // gone after each round. A surplus parameter fails the query, while a placeholder without
        // one stays NULL.
        if (sqlite3_bind_text(stmt_, i + 1, p.constData(), static_cast<int>(p.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
            lastError_ = QString::fromUtf8(sqlite3_errmsg(db_));
            qCDebug(lcSettings, "cannot bind parameter %d of \"%s\" on %s: %s", i + 1, text.constData(),
                    databaseFile(db_), qUtf8Printable(lastError_));
            finalize();
            failed_ = true;
            return false;
        }
    }
    const int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) {
        const QString name = QString::fromUtf8(sqlite3_column_name(stmt_, i));
        const QString lower = name.toLower();
        // When a join yields "id" and "ID", the first position is kept. The names are known before
        // any row is read, so hasColumn() works on an empty result.
        if (!columns_.contains(lower)) {
            columns_.insert(lower, i);
            exact_.insert(name, i);
        }
    }
    return true;
}

bool SqliteCursor::next()
{
    hasRow_ = false;
    if (!stmt_ || budgetSpent())
        return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        hasRow_ = true;
        // The row that exceeds the limit is still delivered: with a limit of 10, the 11th call
        // returns true and the 12th fails.
        if (budget_)
            budget_->chargeRow();
        return true;
    }
    // After an interrupt by the progress callback, budgetSpent() sets the budget's reason as the
    // error instead of SQLite's own message. A normal end leaves failed_ false, which is how
    // callers tell it from an error.
    if (rc != SQLITE_DONE && !budgetSpent()) {
        failed_ = true;
        lastError_ = QString::fromUtf8(sqlite3_errmsg(db_));
        qCDebug(lcSettings, "cannot step \"%s\" on %s: %s", sqlite3_sql(stmt_), databaseFile(db_),
                qUtf8Printable(lastError_));
    }
    return false;
}

int SqliteCursor::columnIndex(const QString& name) const
{
    if (!hasRow_)
        return -1;
    return valueIndex(columnPosition(name));
}

int SqliteCursor::columnPosition(const QString& name) const
{
    auto it = columns_.constFind(name.toLower());
    return it == columns_.constEnd() ? -1 : it.value();
}

int SqliteCursor::valueIndex(int position) const
{
    if (!hasRow_ || position < 0 || position >= sqlite3_column_count(stmt_))
        return -1;
    if (sqlite3_column_type(stmt_, position) == SQLITE_NULL)
        return -1;
    return position;
}

bool SqliteCursor::hasColumn(const QString& name) const { return columns_.contains(name.toLower()); }

// Also true for a column that the query does not have and when there is no current row;
// hasColumn() tells the first case apart.
bool SqliteCursor::isNull(const QString& name) const { return columnIndex(name) < 0; }

std::optional<QString> SqliteCursor::stringForColumn(const QString& name) const { return stringAt(columnIndex(name)); }

std::optional<qint32> SqliteCursor::intForColumn(const QString& name) const { return intAt(columnIndex(name)); }

std::optional<qint64> SqliteCursor::longLongForColumn(const QString& name) const
{
    return longLongAt(columnIndex(name));
}

std::optional<bool> SqliteCursor::boolForColumn(const QString& name) const { return boolAt(columnIndex(name)); }

std::optional<QByteArray> SqliteCursor::dataForColumn(const QString& name) const { return dataAt(columnIndex(name)); }

QString SqliteCursor::safeStringForColumn(const QString& name) const
{
    return stringForColumn(name).value_or(QString(""));
}

std::optional<QString> SqliteCursor::stringAt(int position) const
{
    const int i = valueIndex(position);
    if (i < 0)
        return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    // The length is asked for after the text, because fetching the text may convert the value and
    // change its size.
    const int n = sqlite3_column_bytes(stmt_, i);
    charge(n);
    return QString::fromUtf8(p ? p : "", p ? n : 0);
}

std::optional<qint32> SqliteCursor::intAt(int position) const
{
    const int i = valueIndex(position);
    if (i < 0)
        return std::nullopt;
    // Keeps the low 32 bits of a larger integer, so 4294967297 reads as 1; longLongAt() is the
    // getter for such columns.
    return static_cast<qint32>(sqlite3_column_int(stmt_, i));
}

std::optional<qint64> SqliteCursor::longLongAt(int position) const
{
    const int i = valueIndex(position);
    if (i < 0)
        return std::nullopt;
    return static_cast<qint64>(sqlite3_column_int64(stmt_, i));
}

std::optional<bool> SqliteCursor::boolAt(int position) const
{
    const int i = valueIndex(position);
    if (i < 0)
        return std::nullopt;
    // Tests all 64 bits, so 4294967296 is true although its low 32 bits are 0. Text that does not
    // begin with a number converts to 0 and reads as false.
    return sqlite3_column_int64(stmt_, i) != 0;
}

std::optional<QByteArray> SqliteCursor::dataAt(int position) const
{
    const int i = valueIndex(position);
    if (i < 0)
        return std::nullopt;
    const void* p = sqlite3_column_blob(stmt_, i);
    const int n = sqlite3_column_bytes(stmt_, i);
    charge(n);
    // SQLite gives a null pointer for a blob of length zero, which becomes an empty array here,
    // distinct from the nullopt of a NULL.
    return QByteArray(static_cast<const char*>(p), p ? n : 0);
}
