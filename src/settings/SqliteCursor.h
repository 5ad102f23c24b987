#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

struct sqlite3;
struct sqlite3_stmt;

// What reading one database from outside (a device's library) may cost, shared by the cursors
// that read it on one thread: the work of their statements, in SQLite's virtual-machine steps;
// the rows they step to (what a reader builds of each row is work too); and the bytes of the text
// and blob values taken from those rows. Once any is spent, every statement of those cursors
// fails with failure() as its error.
class SqliteWorkBudget {
public:
    struct Limits {
        qint64 steps = 0;
        qint64 rows = 0;
        qint64 valueBytes = 0;
    };
    explicit SqliteWorkBudget(Limits limits) : limits_(limits) {}

    bool spent() const { return spent_; }
    // Why it is spent; empty while it is not.
    QString failure() const;
    const Limits& used() const { return used_; }

    // Charges the work; false once the budget is spent.
    bool chargeSteps(qint64 steps);
    bool chargeRow();
    bool chargeValueBytes(qint64 bytes);
    // Charges what another budget's cursors did (work done beside this budget's own).
    bool chargeWork(const Limits& used);
    // What is left of each measure, for a budget of work done beside this one.
    Limits remaining() const;

private:
    bool charge(qint64 Limits::*measure, qint64 amount);

    const Limits limits_;
    Limits used_;
    bool spent_ = false;
};

class SqliteCursor {
public:
    SqliteCursor() = default;
    ~SqliteCursor();
    SqliteCursor(const SqliteCursor&) = delete;
    SqliteCursor& operator=(const SqliteCursor&) = delete;

    // Opens the database read-only. With immutable, SQLite takes no locks and never writes
    // (for files that nobody changes while they are read, such as a device volume's).
    bool open(const QString& path, bool immutable = false);
    // Opens a database from outside read-only, as open() does, and guards what reading it costs:
    // a statement that names a view fails (as one naming a missing table does), the schema is not
    // trusted (its functions and virtual tables run only where they are harmless), a value or row
    // holds at most kMaxGuardedValueBytes, and every statement's work and every text or blob read
    // is charged to the budget, which must outlive the cursor's use of it. A database whose
    // tables compute columns is refused: what those cost is not bounded by the file.
    bool openGuarded(const QString& path, bool immutable, SqliteWorkBudget& budget);
    static constexpr int kMaxGuardedValueBytes = 64 << 20;
    // Whether the last openGuarded() refused a database for its schema (lastError() says why).
    bool refusedSchema() const { return refusedSchema_; }
    bool isOpen() const { return db_ != nullptr; }
    void close();

    // Prepares the query and binds the parameters as text, in order. False on any error.
    bool query(const QString& sql, const QStringList& params = {});
    // Steps to the next row; false at the end or on an error (see failed()).
    bool next();
    bool failed() const { return failed_; }
    QString lastError() const { return lastError_; }

    bool hasColumn(const QString& name) const;
    bool isNull(const QString& name) const;
    std::optional<QString> stringForColumn(const QString& name) const;
    std::optional<qint32> intForColumn(const QString& name) const;
    std::optional<qint64> longLongForColumn(const QString& name) const;
    std::optional<bool> boolForColumn(const QString& name) const;
    std::optional<QByteArray> dataForColumn(const QString& name) const;
    // The column's text, or "" when it has none.
    QString safeStringForColumn(const QString& name) const;

    // Reading by position, for loops over many rows: the position of a name (the first column
    // of that name, without regard to case) holds for every row of the query; -1 when the query
    // has no such column. A position out of range or a NULL reads as no value.
    int columnPosition(const QString& name) const;
    std::optional<QString> stringAt(int position) const;
    std::optional<qint32> intAt(int position) const;
    std::optional<qint64> longLongAt(int position) const;
    std::optional<bool> boolAt(int position) const;
    std::optional<QByteArray> dataAt(int position) const;

private:
    int columnIndex(const QString& name) const;   // -1 when absent or NULL in this row
    int valueIndex(int position) const;           // -1 when out of range or NULL in this row
    void finalize();
    bool openDatabase(const QString& path, bool immutable);
    bool schemaAccepted();
    bool budgetSpent();   // fails the cursor when it is
    void charge(int bytes) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    QHash<QString, int> columns_;   // lower-case name -> first index
    QHash<QString, int> exact_;     // name as the result spells it -> first index (fast path)
    SqliteWorkBudget* budget_ = nullptr;
    bool refusedSchema_ = false;
    bool hasRow_ = false;
    bool failed_ = false;
    QString lastError_;
};
