#include "LogCapture.h"

#include "settings/SqliteCursor.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace {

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

} // namespace

TEST(SqliteCursor, ReadsColumnsByNameWithoutCaseAsEachKind)
{
    QTemporaryDir dir;
    const QString path = makeDb(dir, "CREATE TABLE item (pid INTEGER, Title TEXT, n INTEGER, flag INTEGER, b BLOB, gone TEXT);"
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
    EXPECT_FALSE(c.stringForColumn("gone").has_value());
    EXPECT_FALSE(c.stringForColumn("missing").has_value());
    EXPECT_EQ(c.safeStringForColumn("gone"), "");
    EXPECT_EQ(c.safeStringForColumn("missing"), "");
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
    ASSERT_TRUE(c.query("SELECT * FROM a, b WHERE a.id = b.id AND a.id = ?", {"1"}));
    ASSERT_TRUE(c.next());
    EXPECT_EQ(c.intForColumn("user_rating").value_or(0), 40);
    // A parameter is bound as text: it can never change what the statement does.
    ASSERT_TRUE(c.query("SELECT count(*) AS n FROM a WHERE id = ?", {"1 OR 1=1"}));
    ASSERT_TRUE(c.next());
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
    testsupport::LogCapture log("tavrel.settings");
    SqliteCursor ok;
    ASSERT_TRUE(ok.open(path, /*immutable=*/true));
    EXPECT_FALSE(ok.query("SELECT * FROM nosuchtable"));
    EXPECT_FALSE(ok.query("SELECT nosuchcolumn FROM t"));
    EXPECT_TRUE(log.lines().isEmpty()) << log.text();
}
