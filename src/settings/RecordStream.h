#pragma once

#include <QIODevice>

#include <cstdint>

// Sequential reads and skips through a file of little-endian records, within a byte budget.
//
// The bytes come from outside (a device's database), so nothing they say is trusted: a read or
// skip longer than what is left of the budget is refused without touching the device (the record
// that claimed it is damaged, the stream is not), and a short read from the device ends the
// stream for good (ok() turns false). The budget can be narrowed to the end of an enclosing
// record and widened again, never below what was consumed.
class RecordStream {
public:
    // Reads from the device's current position, at most `budget` bytes (a negative budget is 0).
    RecordStream(QIODevice& device, qint64 budget);

    // What the device holds after its current position; unbounded for a sequential device, whose
    // stream then ends at its first short read.
    static qint64 availableBytes(const QIODevice& device);

    bool ok() const { return ok_; }
    qint64 position() const { return pos_; }   // bytes consumed since the start
    qint64 limit() const { return limit_; }
    qint64 remaining() const { return limit_ - pos_; }
    void setLimit(qint64 limit) { limit_ = limit < pos_ ? pos_ : limit; }

    bool read(void* buffer, qint64 n);
    // Short skips are read and dropped (a file device keeps its read buffer that way); longer
    // ones on a device that can seek move its position instead.
    bool skip(qint64 n);

    // The unsigned 32-bit little-endian field at p.
    static uint32_t u32(const uint8_t* p)
    {
        return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
               (static_cast<uint32_t>(p[3]) << 24);
    }
    // True when the four bytes at p are the record tag (four ASCII letters such as "mhbd").
    static bool hasTag(const uint8_t* p, const char (&tag)[5])
    {
        return p[0] == uint8_t(tag[0]) && p[1] == uint8_t(tag[1]) && p[2] == uint8_t(tag[2]) && p[3] == uint8_t(tag[3]);
    }

    // Skips at least this long seek on a device that can.
    static constexpr qint64 kSeekingSkip = 64 * 1024;

private:
    QIODevice& device_;
    qint64 pos_ = 0;
    qint64 limit_;
    bool ok_ = true;
};
