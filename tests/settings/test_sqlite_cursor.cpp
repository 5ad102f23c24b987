/*
 * Checks SqliteCursor and SqliteWorkBudget against real SQLite files in temporary directories.
 * Most tests write a database through the plain SQLite API, close it, and read it back in a fixed
 * order: open or openGuarded, query, next, then the accessors for the current row. Failures come
 * back as false, with the reason in lastError or the log. Guarded cursors work under a budget that
 * several of them can share, so spending it through one stops the others.
 */
#include "LogCapture.h"

#include "settings/SqliteCursor.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace {

// Runs the whole script with one sqlite3_exec call and closes the connection, so the cursor under
// test finds a finished file. The file name is fixed: a second call with the same directory would
// open the same database again.
QString makeDb(const QTemporaryDir& dir, const char* sql)
{
    const QString path = dir.filePath("t.sqlite");
    sqlite3* db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    char* err = nullptr;
    sqlite3_exec(db, sql, nullptr, nullptr, &err);
    EXPECT_EQ(err, nullptr) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
    return path;
}

}   // namespace

TEST(SqliteCursor, ReadsColumnsByNameWithoutCaseAsEachKind)
{
    QTemporaryDir dir;
    // The pid needs 64 bits, and 4000000000 is above the signed 32-bit maximum of 2147483647, so a
    // read through int would give a different number.
    const QString path =
        makeDb(dir, "CREATE TABLE item (pid INTEGER, Title TEXT, n INTEGER, flag INTEGER, b BLOB, gone TEXT);"
                    "INSERT INTO item VALUES (-6917529027641081856, 'Hello', 4000000000, 1, x'0102', NULL);");
    SqliteCursor c;
    ASSERT_TRUE(c.open(path));
    ASSERT_TRUE(c.query("SELECT * FROM item"));
    ASSERT_TRUE(c.next());
    EXPECT_EQ(c.longLongForColumn("PID").value_or(0), -6917529027641081856LL);
    EXPECT_EQ(c.stringForColumn("pid").value_or(""), "-6917529027641081856");
    EXPECT_EQ(c.stringForColumn("title").value_or(""), "Hello");
    EXPECT_EQ(c.longLongForColumn("n").value_or(0), 4000000000LL);
    EXPECT_TRUE(c.boolForColumn("flag").value_or(false));
    EXPECT_EQ(c.dataForColumn("b").value_or(QByteArray()), QByteArray("\x01\x02", 2));
    // A NULL value and a column that is not in the result both come back as an empty optional; the
    // safe variant turns both into an empty string.
    EXPECT_FALSE(c.stringForColumn("gone").has_value());
    EXPECT_FALSE(c.stringForColumn("missing").has_value());
    EXPECT_EQ(c.safeStringForColumn("gone"), "");
    EXPECT_EQ(c.safeStringForColumn("missing"), "");
    // QString compares a null string equal to an empty one, so the check above cannot tell them
    // apart.
    EXPECT_FALSE(c.safeStringForColumn("missing").isNull());
    EXPECT_FALSE(c.next());
    EXPECT_FALSE(c.failed());
}

TEST(SqliteCursor, FirstColumnOfANameWinsAndParametersAreText)
{
    QTemporaryDir dir;
    const QString path = makeDb(dir, "CREATE TABLE a (id INTEGER, user_rating INTEGER);"
                                     "CREATE TABLE b (id INTEGER, user_rating INTEGER);"
                                     "INSERT INTO a VALUES (1, 40); INSERT INTO b VALUES (1, 77);"
                                     "INSERT INTO a VALUES (2, 10); INSERT INTO b VALUES (2, 11);");
    SqliteCursor c;
    ASSERT_TRUE(c.open(path));
    // The join yields id, user_rating, id, user_rating with the row 1, 40, 1, 77, so the name
    // matches two columns and the first gives 40. The text parameter still matches because SQLite
    // applies the INTEGER affinity of a.id to it before comparing.
    ASSERT_TRUE(c.query("SELECT * FROM a, b WHERE a.id = b.id AND a.id = ?", {"1"}));
    ASSERT_TRUE(c.next());
    EXPECT_EQ(c.intForColumn("user_rating").value_or(0), 40);
    // A parameter is bound as text: it can never change what the statement does.
    ASSERT_TRUE(c.query("SELECT count(*) AS n FROM a WHERE id = ?", {"1 OR 1=1"}));
    ASSERT_TRUE(c.next());
    // Taken as SQL the parameter would count both rows; as text it equals no id. The fallback of
    // -1 keeps a missing value from passing as 0.
    EXPECT_EQ(c.intForColumn("n").value_or(-1), 0);
}

TEST(SqliteCursor, FailuresAreReportedNotThrown)
{
    QTemporaryDir dir;
    SqliteCursor c;
    EXPECT_FALSE(c.open(dir.filePath("missing.sqlite")));
    EXPECT_FALSE(QFile::exists(dir.filePath("missing.sqlite"))) << "read-only open creates nothing";
    EXPECT_FALSE(c.query("SELECT 1"));
    EXPECT_FALSE(c.next());

    QFile junk(dir.filePath("junk.sqlite"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray(4096, 'x'));
    junk.close();
    SqliteCursor j;
    // SQLite reads the file header lazily, so opening a file of junk can succeed; the error must
    // then show at the first query.
    if (j.open(junk.fileName())) {
        EXPECT_FALSE(j.query("SELECT * FROM item"));
    }

    const QString path = makeDb(dir, "CREATE TABLE t (x);");
    SqliteCursor ok;
    ASSERT_TRUE(ok.open(path, /*immutable=*/true));
    EXPECT_FALSE(ok.query("SELECT * FROM nosuchtable"));
    EXPECT_TRUE(ok.failed());
    // A read-only database refuses writes: preparing may succeed, stepping fails.
    const bool prepared = ok.query("INSERT INTO t VALUES (1)");
    // next is called only if the statement was prepared, so a refusal at either stage is accepted.
    EXPECT_FALSE(prepared && ok.next());
    EXPECT_TRUE(ok.failed());
}

// A failure names the database and SQLite's reason in the settings log; asking for a table the
// schema does not have is how readers tell one schema from another, and says nothing.
TEST(SqliteCursor, FailuresSayWhyAndMissingTablesSayNothing)
{
    QTemporaryDir dir;
    QFile junk(dir.filePath("junk.sqlite"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray(4096, 'x'));
    junk.close();
    {
        testsupport::LogCapture log("tavrel.settings");
        SqliteCursor c;
        EXPECT_FALSE(c.open(junk.fileName(), /*immutable=*/true) && c.query("SELECT * FROM item"));
        EXPECT_TRUE(log.has({junk.fileName(), "file is not a database"})) << log.text();
    }
    {
        testsupport::LogCapture log("tavrel.settings");
        SqliteCursor c;
        EXPECT_FALSE(c.open(dir.filePath("sub/missing.sqlite")));
        EXPECT_TRUE(log.has({"cannot open the database", dir.filePath("sub/missing.sqlite")})) << log.text();
    }
    const QString path = makeDb(dir, "CREATE TABLE t (x);");
    // The captures above have gone out of scope, so this one starts apart from their failures. A
    // missing column must be as quiet as a missing table.
    testsupport::LogCapture log("tavrel.settings");
    SqliteCursor ok;
    ASSERT_TRUE(ok.open(path, /*immutable=*/true));
    EXPECT_FALSE(ok.query("SELECT * FROM nosuchtable"));
    EXPECT_FALSE(ok.query("SELECT nosuchcolumn FROM t"));
    EXPECT_TRUE(log.lines().isEmpty()) << log.text();
}

// ---- Guarded reading of databases from outside ------------------------------------------------

namespace {

// Rows without end that never come: a statement reading it runs until something stops it.
constexpr const char* kEndless = "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) ";

}   // namespace

TEST(SqliteCursor, GuardedReadingRefusesViewsButReadsTablesAndVirtualTables)
{
    QTemporaryDir dir;
    // The view counts up from 1 and keeps only x below 0, so reading it would run on without
    // giving a row. The temporary behind constData lives until the end of the full expression,
    // which covers the call to makeDb.
    const QString path = makeDb(dir, (QString("CREATE TABLE item (pid INTEGER, title TEXT);"
                                              "INSERT INTO item VALUES (1, 'One');"
                                              "CREATE VIRTUAL TABLE words USING fts4(word);"
                                              "INSERT INTO words VALUES ('hello');"
                                              "CREATE VIEW container AS ") +
                                      kEndless + "SELECT x AS pid FROM r WHERE x < 0;")
                                         .toUtf8()
                                         .constData());
    SqliteWorkBudget budget({1'000'000, 1000, 1 << 20});
    SqliteCursor c;
    ASSERT_TRUE(c.openGuarded(path, /*immutable=*/true, budget));
    EXPECT_FALSE(c.query("SELECT * FROM container"));
    EXPECT_FALSE(c.query("SELECT * FROM item, (SELECT pid FROM container) AS c WHERE c.pid = item.pid"));
    ASSERT_TRUE(c.query("SELECT * FROM item"));
    ASSERT_TRUE(c.next());
    EXPECT_EQ(c.safeStringForColumn("title"), "One");
    // FTS4 keeps the rows of a virtual table in ordinary shadow tables such as words_content, so
    // reading words must be able to reach those too.
    ASSERT_TRUE(c.query("SELECT word FROM words"));
    ASSERT_TRUE(c.next());
    EXPECT_EQ(c.safeStringForColumn("word"), "hello");
    // An unspent budget shows that the views were refused as views and not stopped for the work
    // they did.
    EXPECT_FALSE(budget.spent());

    // An ordinary open keeps reading views (the settings and other local databases).
    SqliteCursor plain;
    ASSERT_TRUE(plain.open(path, /*immutable=*/true));
    // Prepared but not stepped: no row of the view matches, so LIMIT 1 would not end the search.
    EXPECT_TRUE(plain.query("SELECT * FROM container LIMIT 1"));
}

TEST(SqliteCursor, GuardedReadingRefusesADatabaseThatComputesColumns)
{
    QTemporaryDir dir;
    // title is a generated column: reading it would build a 50000000 byte blob per row although
    // the file stores none of it. The insert names pid alone because SQLite accepts no value for a
    // generated column.
    const QString path = makeDb(dir, "CREATE TABLE item (pid INTEGER, title TEXT AS (zeroblob(50000000)));"
                                     "INSERT INTO item (pid) VALUES (1), (2);");
    SqliteWorkBudget budget({1'000'000, 1000, 1 << 20});
    SqliteCursor c;
    EXPECT_FALSE(c.openGuarded(path, /*immutable=*/true, budget));
    EXPECT_TRUE(c.refusedSchema());
    EXPECT_EQ(c.lastError(), "the table \"item\" computes columns");
    EXPECT_FALSE(c.isOpen());

    // A file that is no database fails as it did, without being called refused.
    QFile junk(dir.filePath("junk.sqlite"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray(4096, 'x'));
    junk.close();
    // The cursor that was just refused is used again, so this also checks that a new attempt
    // clears the refused state.
    EXPECT_FALSE(c.openGuarded(junk.fileName(), true, budget));
    EXPECT_FALSE(c.refusedSchema());
}

TEST(SqliteCursor, ASpentBudgetEndsEveryStatementOfTheCursorsSharingIt)
{
    QTemporaryDir dir;
    const QString path = makeDb(dir, "CREATE TABLE item (pid INTEGER, title TEXT);"
                                     "INSERT INTO item VALUES (1, 'One'), (2, 'Two');");
    struct Case {
        const char* what;
        SqliteWorkBudget::Limits limits;
        QString sql;   // run first, on the first cursor
        QString failure;
    };
    // Each case sets one limit low and leaves the other two out of reach, so the failure text
    // shows which measure stopped the read. The count gives no row while it runs, so steps must
    // stop it; the printf value is 100 characters long, so ten of them already make 1000 bytes.
    const Case cases[] = {
        {"steps",
         {100'000, 1'000'000, 1 << 20},
         QString(kEndless) + "SELECT count(*) FROM r",
         "reading the database took more than 100000 steps"},
        {"rows",
         {100'000'000, 1000, 1 << 20},
         QString(kEndless) + "SELECT x FROM r",
         "reading the database took more than 1000 rows"},
        {"value bytes",
         {100'000'000, 1'000'000, 1000},
         QString(kEndless) + "SELECT printf('%.100c', 'x') AS t FROM r",
         "reading the database took more than 1000 bytes of values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the cursors, so it is destroyed after them.
        SqliteWorkBudget budget(c.limits);
        SqliteCursor first, second;
        // Both cursors are opened while the budget still has room, so the later refusal on the
        // second comes from work the first one did.
        ASSERT_TRUE(first.openGuarded(path, true, budget));
        ASSERT_TRUE(second.openGuarded(path, true, budget));
        ASSERT_TRUE(first.query(c.sql));
        int rows = 0;
        while (first.next() && rows < 1'000'000) {
            first.stringAt(0);
            ++rows;
        }
        EXPECT_LT(rows, 1'000'000);
        EXPECT_TRUE(first.failed());
        EXPECT_TRUE(budget.spent());
        EXPECT_EQ(budget.failure(), c.failure);
        EXPECT_EQ(first.lastError(), c.failure);
        // Nothing more is read under the spent budget, on either cursor, nor by a new one.
        EXPECT_FALSE(second.query("SELECT * FROM item"));
        EXPECT_EQ(second.lastError(), c.failure);
        SqliteCursor third;
        EXPECT_FALSE(third.openGuarded(path, true, budget));
    }
}

// What cursors did under a budget of their own, beside this one, counts against it in every
// measure; what is left for such a budget is never less than nothing.
TEST(SqliteWorkBudget, WorkDoneBesideIsChargedInEveryMeasure)
{
    const SqliteWorkBudget::Limits limits{1000, 10, 100};
    struct Case {
        const char* what;
        SqliteWorkBudget::Limits used;
        QString failure;
    } const cases[] = {
        {"steps", {1001, 0, 0}, "reading the database took more than 1000 steps"},
        {"rows", {0, 11, 0}, "reading the database took more than 10 rows"},
        {"value bytes", {0, 0, 101}, "reading the database took more than 100 bytes of values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SqliteWorkBudget budget(limits);
        // Half of every limit, here 500, 5 and 50, fits; the next charge exceeds a whole limit by
        // one on its own, in one measure.
        EXPECT_TRUE(budget.chargeWork({limits.steps / 2, limits.rows / 2, limits.valueBytes / 2}));
        EXPECT_FALSE(budget.chargeWork(c.used));
        EXPECT_TRUE(budget.spent());
        EXPECT_EQ(budget.failure(), c.failure);
        const SqliteWorkBudget::Limits left = budget.remaining();
        // In the steps case 500 and 1001 are charged against 1000, so a plain difference would be
        // -501.
        EXPECT_GE(left.steps, 0);
        EXPECT_GE(left.rows, 0);
        EXPECT_GE(left.valueBytes, 0);
    }
}
