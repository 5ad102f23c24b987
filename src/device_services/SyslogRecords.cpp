#include "device_services/SyslogRecords.h"

#include <algorithm>
#include <cstring>

namespace {

// Where a piece of a long record may end: before a UTF-8 sequence that the bytes leave
// unfinished, so each piece decodes to the same characters as the whole record would.
qsizetype pieceEnd(const QByteArray& bytes)
{
    const qsizetype size = bytes.size();
    for (qsizetype at = size - 1; at >= 0 && at >= size - 3; --at) {
        const auto byte = static_cast<unsigned char>(bytes.at(at));
        if ((byte & 0xC0) == 0x80)
            continue;   // a continuation byte: its sequence began earlier
        const qsizetype length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return at > 0 && at + length > size ? at : size;
    }
    return size;
}

}   // namespace

void SyslogRecordSplitter::feed(const char* data, size_t size, const RecordSink& sink)
{
    size_t at = 0;
    while (at < size) {
        if (!inRecord_) {
            if (data[at] == '\n' || data[at] == '\0') {
                ++at;   // a newline before a record, or an empty record
                continue;
            }
            inRecord_ = true;
        }
        const void* nul = std::memchr(data + at, '\0', size - at);
        const size_t end = nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : size;
        while (at < end) {
            const size_t room = kMaxRecordBytes - static_cast<size_t>(pending_.size());
            const size_t take = std::min(room, end - at);
            pending_.append(data + at, static_cast<qsizetype>(take));
            at += take;
            if (static_cast<size_t>(pending_.size()) == kMaxRecordBytes) {
                const qsizetype cut = pieceEnd(pending_);
                sink(pending_.left(cut));
                pending_.remove(0, cut);
            }
        }
        if (nul) {
            if (!pending_.isEmpty())
                sink(pending_);
            pending_.clear();
            inRecord_ = false;
            ++at;
        }
    }
}

std::optional<QByteArray> SyslogRecordSplitter::finish()
{
    inRecord_ = false;
    if (pending_.isEmpty())
        return std::nullopt;
    QByteArray rest;
    rest.swap(pending_);
    return rest;
}
