#include "device_services/SyslogRecords.h"

#include <algorithm>
#include <cstring>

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
                sink(pending_);
                pending_.clear();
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
