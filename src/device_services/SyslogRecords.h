#pragma once

#include <QByteArray>

#include <cstddef>
#include <functional>
#include <optional>

// Cuts the device's log stream into records. A record runs up to a NUL byte; newlines before a
// record begins are skipped, and empty records are dropped. The stream arrives in reads of any
// size, so a record that a read leaves unfinished is carried into the next one. A record that
// grows past kMaxRecordBytes without its NUL is handed on in pieces of at most that size, each
// ending before a UTF-8 character the cut would split, so a stream without NULs costs bounded
// memory and still loses nothing.
class SyslogRecordSplitter {
public:
    static constexpr size_t kMaxRecordBytes = 64 * 1024;
    using RecordSink = std::function<void(const QByteArray& record)>;

    // Feeds the next bytes of the stream; sink is called with each record they finish.
    void feed(const char* data, size_t size, const RecordSink& sink);
    // The stream ended: the unfinished record, if one was begun.
    std::optional<QByteArray> finish();
    // Bytes of the unfinished record held now.
    size_t pendingBytes() const { return static_cast<size_t>(pending_.size()); }

private:
    QByteArray pending_;
    bool inRecord_ = false;
};
