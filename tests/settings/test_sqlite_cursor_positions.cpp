// Reading the row cursor by column position.
#include "settings/SqliteCursor.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

TEST(SqliteCursorPositions, PositionOfANameHoldsForEveryRowAndReadsLikeTheName)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("p.sqlite");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    // With SELECT * over both tables the columns are id, user_rating, Name, b, id, user_rating, at
    // positions 0 to 5.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE a (id INTEGER, user_rating INTEGER, Name TEXT, b BLOB);"
                           "CREATE TABLE b (id INTEGER, user_rating INTEGER);"
                           "INSERT INTO a VALUES (-6917529027641081856, 40, 'one', x'01');"
                           "INSERT INTO a VALUES (2, NULL, NULL, NULL);"
                           "INSERT INTO b VALUES (-6917529027641081856, 77); INSERT INTO b VALUES (2, 11);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    SqliteCursor c;
    ASSERT_TRUE(c.open(path));
    // Ordering by a.id puts the negative id first, which the checks on each row rely on.
    ASSERT_TRUE(c.query("SELECT * FROM a, b WHERE a.id = b.id ORDER BY a.id"));
    // Positions are looked up once, after query and before the first next, and then serve both
    // rows. The lookup ignores case, and b is the blob column of table a, not the table.
    const int id = c.columnPosition("ID");
    const int rating = c.columnPosition("user_rating");
    const int name = c.columnPosition("name");
    const int blob = c.columnPosition("b");
    EXPECT_EQ(c.columnPosition("missing"), -1);
    EXPECT_EQ(rating, 1) << "the first column of a name";

    ASSERT_TRUE(c.next());
    EXPECT_EQ(c.longLongAt(id).value_or(0), -6917529027641081856LL);
    EXPECT_EQ(c.stringAt(id).value_or(""), "-6917529027641081856");
    EXPECT_EQ(c.intAt(rating).value_or(0), 40);
    EXPECT_EQ(c.intAt(rating), c.intForColumn("user_rating"));
    EXPECT_TRUE(c.boolAt(rating).value_or(false));
    EXPECT_EQ(c.stringAt(name).value_or(""), "one");
    EXPECT_EQ(c.dataAt(blob).value_or(QByteArray()), QByteArray("\x01", 1));
    ASSERT_TRUE(c.next());
    EXPECT_EQ(c.longLongAt(id).value_or(0), 2);
    // Table b holds 11 in this row, so reading the second user_rating by mistake would give a
    // value here.
    EXPECT_FALSE(c.intAt(rating).has_value()) << "NULL";
    EXPECT_FALSE(c.stringAt(name).has_value());
    // -1 is what columnPosition returns for an unknown name, so reading with that result gives no
    // value; 6 is the first position past the six columns.
    for (int outside : {-1, 6, 1000}) {
        EXPECT_FALSE(c.stringAt(outside).has_value()) << outside;
        EXPECT_FALSE(c.longLongAt(outside).has_value()) << outside;
    }
    EXPECT_FALSE(c.next());
    EXPECT_FALSE(c.intAt(rating).has_value()) << "no row, no value";
}
