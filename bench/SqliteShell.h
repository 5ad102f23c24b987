#pragma once

// The bare track SELECT that the SQLite benchmarks measure the reader against: the time the
// sqlite3 shell itself gives for the statement (its ".timer" figure, rows written to /dev/null),
// or, without a shell, every column of every row read as text through the C API, as the shell
// reads them to print them. A statement that fails gives no time: the shell still prints its
// ".timer" line for a statement it could not run.

#include <QByteArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QString>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstddef>

namespace benchsqlite {

inline QString shellPath()
{
    static const QString shell = QStandardPaths::findExecutable("sqlite3");
    return shell;
}

inline double selectThroughCApi(const QString& path, const char* sql)
{
    const auto start = std::chrono::steady_clock::now();
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    size_t bytes = 0;
    if (rc == SQLITE_OK && st) {
        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
            for (int i = 0, n = sqlite3_column_count(st); i < n; ++i) {
                sqlite3_column_text(st, i);
                bytes += static_cast<size_t>(sqlite3_column_bytes(st, i));
            }
    }
    const bool done = rc == SQLITE_DONE;
    sqlite3_finalize(st);
    sqlite3_close(db);
    benchmark::DoNotOptimize(bytes);
    if (!done)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double selectInShell(const QString& shell, const QString& path, const char* sql)
{
    QProcess p;
    p.start(shell, {"-readonly", path});
    if (!p.waitForStarted())
        return -1;
    p.write(QByteArray(".timer on\n.output /dev/null\n") + sql + "\n.quit\n");
    p.closeWriteChannel();
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return -1;
    static const QRegularExpression runTime(R"(Run Time: real ([0-9.]+))");
    const auto m = runTime.match(QString::fromUtf8(p.readAllStandardOutput()));
    return m.hasMatch() ? m.captured(1).toDouble() : -1;
}

// Seconds of the bare SELECT; negative when the statement failed or the shell gave no time.
inline double bareSelectSeconds(const QString& path, const char* sql)
{
    const QString shell = shellPath();
    return shell.isEmpty() ? selectThroughCApi(path, sql) : selectInShell(shell, path, sql);
}

inline const char* bareSelectLabel()
{
    return shellPath().isEmpty() ? "through the C API (the sqlite3 shell was not found)" : "in the sqlite3 shell";
}

}   // namespace benchsqlite
