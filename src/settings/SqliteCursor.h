#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

struct sqlite3;
struct sqlite3_stmt;

// A read-only cursor over one SELECT on an SQLite database opened by path.
// Columns are read by name without regard to case (the first column of that name wins);
// a missing column or a NULL value is no value.
class SqliteCursor {
public:
    SqliteCursor() = default;
    ~SqliteCursor();
    SqliteCursor(const SqliteCursor&) = delete;
    SqliteCursor& operator=(const SqliteCursor&) = delete;

    // Opens the database read-only. With immutable, SQLite takes no locks and never writes
    // (for files that nobody changes while they are read, such as a device volume's).
    bool open(const QString& path, bool immutable = false);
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

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    QHash<QString, int> columns_;   // lower-case name -> first index
    QHash<QString, int> exact_;     // name as the result spells it -> first index (fast path)
    bool hasRow_ = false;
    bool failed_ = false;
    QString lastError_;
};
