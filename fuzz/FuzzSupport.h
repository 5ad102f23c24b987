#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Done once before the first input: Qt's warnings about malformed input are not printed (a fuzzer
// produces millions of them).
void initialize();

// Ends the process with the message when an expectation of the target fails.
[[noreturn]] void fail(const char* expectation, const QString& detail, const char* file, int line);

// The input as a QByteArray that does not copy it.
inline QByteArray bytes(const uint8_t* data, size_t size)
{
    return QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// Where two property-list values first differ ("Tracks/12/Name: ..."), empty when they are the
// same. Reals compare by value, with NaN equal to NaN.
QString firstDifference(const QVariant& a, const QVariant& b, const QString& path = QString());

// A file of the process's own scratch folder holding the bytes, for readers that take a path;
// the same name is written over by the next input. Ends the process when it cannot be written.
QString scratchFile(const QString& name, const QByteArray& bytes);

// Reads the input front to back: fixed-size fields for a target's parameters, then the rest.
class InputReader {
public:
    InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint32_t u32();
    uint16_t u16();
    uint8_t u8();
    QByteArray rest();

private:
    const uint8_t* data_;
    size_t size_;
};

}   // namespace fuzz

#define FUZZ_EXPECT(condition, detail)                                                                                 \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            ::fuzz::fail(#condition, (detail), __FILE__, __LINE__);                                                    \
    } while (0)
