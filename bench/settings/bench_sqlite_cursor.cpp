// Reading 100,000 rows through the row cursor, beside the bare C API on the same file.
#include "settings/SqliteCursor.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

namespace {

// Two benchmarks walk one generated table and touch the same five columns of each row, so their
// times differ by what the cursor adds over direct SQLite calls. The table is built on the first
// call for its path, which both make before their timed loops. Inside the loop each iteration
// opens the file, prepares the SELECT, steps through the rows and closes again, so that setup
// counts in both figures.
constexpr int kRows = 100000;

const QString& database()
{
    // Declared before the path because the initializer below uses it; the folder and the file in
    // it last until the program exits.
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString p = dir.filePath("rows.sqlite");
        sqlite3* db = nullptr;
        sqlite3_open(p.toUtf8().constData(), &db);
        sqlite3_exec(db,
                     "CREATE TABLE item (item_pid INTEGER, title TEXT, album TEXT, file_size INTEGER, is_song INTEGER);"
                     "BEGIN;",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO item VALUES (?, ?, ?, ?, ?)", -1, &st, nullptr);
        for (int i = 0; i < kRows; ++i) {
            // These values need 64 bits, hence the int64 binding. Parameters count from 1, whereas
            // the result columns read further down count from 0.
            sqlite3_bind_int64(st, 1, -6917529027641081856LL + i);
            const QByteArray title = QByteArray("Track number ") + QByteArray::number(i);
            // SQLite must take its own copy, as the title's buffer dies at the end of this pass;
            // the literal below outlives the statement.
            sqlite3_bind_text(st, 2, title.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 3, "Some Album", -1, SQLITE_STATIC);
            sqlite3_bind_int64(st, 4, 4000000 + i);
            sqlite3_bind_int(st, 5, i & 1);
            sqlite3_step(st);
            // A stepped statement has to be reset before new values can be bound to it.
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        // Ends the transaction begun along with CREATE TABLE; without it every insert would commit
        // separately.
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return p;
    }();
    return path;
}

void RowCursor(benchmark::State& state)
{
    const QString path = database();
    for (auto _ : state) {
        SqliteCursor c;
        c.open(path);
        c.query("SELECT * FROM item");
        qint64 sum = 0;
        int rows = 0;
        while (c.next()) {
            sum += c.longLongForColumn("item_pid").value_or(0);
            sum += c.safeStringForColumn("title").size();
            sum += c.safeStringForColumn("album").size();
            sum += c.longLongForColumn("file_size").value_or(0);
            sum += c.boolForColumn("is_song").value_or(false);
            ++rows;
        }
        benchmark::DoNotOptimize(sum);
        // The rate below credits kRows per iteration, so a short read would look too fast.
        if (rows != kRows)
            state.SkipWithError("wrong row count");
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(RowCursor)->Unit(benchmark::kMillisecond);

void BareCApi(benchmark::State& state)
{
    const QByteArray path = database().toUtf8();
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT * FROM item", -1, &st, nullptr);
        qint64 sum = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            sum += sqlite3_column_int64(st, 0);
            sum += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))).size();
            sum += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 2))).size();
            sum += sqlite3_column_int64(st, 3);
            sum += sqlite3_column_int(st, 4);
        }
        benchmark::DoNotOptimize(sum);
        // The statement goes first: sqlite3_close refuses a connection that still has one.
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BareCApi)->Unit(benchmark::kMillisecond);

}   // namespace

BENCHMARK_MAIN();
