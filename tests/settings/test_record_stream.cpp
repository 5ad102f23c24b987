/*
 * Checks RecordStream, which reads from a device under a byte budget. Two kinds of refusal are
 * kept apart: a request beyond the budget fails but leaves the stream usable, while a device that
 * ends too early stops it for good. The input is a run of counting bytes, so a value read back
 * shows the offset it came from. Long skips are tried on a file that can seek and on a sequential
 * device that cannot.
 */
#include "SequentialBytes.h"

#include "settings/RecordStream.h"

#include <QBuffer>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <limits>

namespace {

// Each byte holds its own offset modulo 256.
QByteArray counting(int n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        bytes[i] = static_cast<char>(i);
    return bytes;
}

}   // namespace

TEST(RecordStream, ReadsAndSkipsWithinTheBudgetAndRefusesMoreWithoutConsumingIt)
{
    QByteArray bytes = counting(64);
    QBuffer buffer(&bytes);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    ASSERT_TRUE(buffer.seek(8));   // a stream starts where the device stands
    // The budget counts from offset 8, so the stream may use device bytes 8 to 47 of the 64.
    RecordStream in(buffer, 40);

    uint8_t head[4];
    ASSERT_TRUE(in.read(head, 4));
    EXPECT_EQ(head[0], 8);
    ASSERT_TRUE(in.skip(30));
    // Positions are relative to the start of the stream: 4 read and 30 skipped make 34, which
    // leaves 6 of 40.
    EXPECT_EQ(in.position(), 34);
    EXPECT_EQ(in.remaining(), 6);

    uint8_t rest[8];
    EXPECT_FALSE(in.read(rest, 8));   // more than the budget holds, though the device has it
    EXPECT_FALSE(in.skip(7));
    EXPECT_FALSE(in.read(rest, -1));
    EXPECT_FALSE(in.skip(-1));
    EXPECT_TRUE(in.ok());   // the claim was refused, the stream goes on
    // The refused calls moved nothing, so the device stands at 42 and the next byte read has that
    // value.
    EXPECT_EQ(buffer.pos(), 8 + 34);
    ASSERT_TRUE(in.read(rest, 6));
    EXPECT_EQ(rest[0], 42);
    EXPECT_EQ(in.remaining(), 0);
    // Reading nothing succeeds even with the budget used up.
    EXPECT_TRUE(in.read(rest, 0));
}

TEST(RecordStream, ALimitNarrowsTheBudgetToARecordAndNeverFallsBelowWhatWasRead)
{
    QByteArray bytes = counting(100);
    QBuffer buffer(&bytes);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    RecordStream in(buffer, bytes.size());
    ASSERT_TRUE(in.skip(10));

    in.setLimit(20);   // an enclosing record that ends at 20
    // From position 10 there are 10 bytes up to the limit of 20, so 11 is one too many.
    EXPECT_FALSE(in.skip(11));
    ASSERT_TRUE(in.skip(10));
    EXPECT_EQ(in.remaining(), 0);
    in.setLimit(5);   // below the position: nothing more, nothing given back
    EXPECT_EQ(in.limit(), 20);
    // The limit can be raised again once the inner record is done, and reading goes on at offset
    // 20.
    in.setLimit(100);
    uint8_t b = 0;
    ASSERT_TRUE(in.read(&b, 1));
    EXPECT_EQ(b, 20);

    // A negative budget counts as empty.
    RecordStream none(buffer, -5);
    EXPECT_EQ(none.remaining(), 0);
}

TEST(RecordStream, ADeviceThatEndsBeforeTheBudgetEndsTheStreamForGood)
{
    struct Case {
        const char* what;
        qint64 skipFirst;   // then a 4-byte read
        bool skipPasses;    // a seek finds nothing missing; a skip by reading does, at once
    };
    const Case cases[] = {
        {"short read", 0, true},
        {"short skip by reading", 100, false},
        {"long skip past the end", 2 * RecordStream::kSeekingSkip, true},
    };
    const QByteArray bytes = counting(200);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryFile file;
        ASSERT_TRUE(file.open());
        ASSERT_EQ(file.write(bytes), bytes.size());
        // Leaves 2 of the 200 bytes, so the 4-byte read cannot be met although the budget allows
        // it.
        ASSERT_TRUE(file.seek(198));
        RecordStream in(file, std::numeric_limits<qint64>::max());   // a budget the file does not hold
        uint8_t four[4];
        // A skip of 100 is done by reading and notices the end itself. The long one seeks past the
        // end without noticing, and the read after it fails.
        const bool skipped = in.skip(c.skipFirst);
        EXPECT_EQ(skipped, c.skipPasses);
        EXPECT_FALSE(skipped && in.read(four, 4));
        EXPECT_FALSE(in.ok());
        // Even one byte is refused now; the failure is not forgotten.
        EXPECT_FALSE(in.read(four, 1));
        EXPECT_FALSE(in.skip(1));
    }
}

TEST(RecordStream, LongSkipsSeekWhereTheDeviceCanAndReadWhereItCannot)
{
    const qint64 n = 3 * RecordStream::kSeekingSkip;
    const QByteArray bytes = counting(static_cast<int>(n + 4));

    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    ASSERT_EQ(file.write(bytes), bytes.size());
    ASSERT_TRUE(file.seek(0));
    // Counted from where the device stands, so it is n + 4 here and 0 after the last read.
    EXPECT_EQ(RecordStream::availableBytes(file), n + 4);
    RecordStream onFile(file, RecordStream::availableBytes(file));
    ASSERT_TRUE(onFile.skip(n));
    EXPECT_EQ(onFile.position(), n);
    EXPECT_EQ(onFile.remaining(), 4);
    uint8_t four[4];
    ASSERT_TRUE(onFile.read(four, 4));
    EXPECT_EQ(RecordStream::u32(four), RecordStream::u32(reinterpret_cast<const uint8_t*>(bytes.constData() + n)));
    EXPECT_EQ(RecordStream::availableBytes(file), 0);

    testsupport::SequentialBytes pipe(bytes);
    // A sequential device cannot tell its length, so the budget is unlimited and the end shows
    // when a read comes up short.
    EXPECT_EQ(RecordStream::availableBytes(pipe), std::numeric_limits<qint64>::max());
    RecordStream onPipe(pipe, RecordStream::availableBytes(pipe));
    ASSERT_TRUE(onPipe.skip(n));
    ASSERT_TRUE(onPipe.read(four, 4));
    // The same skip reached the same bytes by reading, without a single seek.
    EXPECT_EQ(pipe.seeks(), 0);
    EXPECT_EQ(RecordStream::u32(four), RecordStream::u32(reinterpret_cast<const uint8_t*>(bytes.constData() + n)));
    EXPECT_FALSE(onPipe.read(four, 1));
    EXPECT_FALSE(onPipe.ok());
}

TEST(RecordStream, FieldsAreLittleEndianAndTagsAreFourBytes)
{
    const uint8_t field[] = {0x78, 0x56, 0x34, 0x12, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(RecordStream::u32(field), 0x12345678u);
    // The top bit stays part of the value; nothing is sign-extended.
    EXPECT_EQ(RecordStream::u32(field + 4), 0xffffffffu);

    const uint8_t tag[] = {'m', 'h', 'b', 'd'};
    EXPECT_TRUE(RecordStream::hasTag(tag, "mhbd"));
    EXPECT_FALSE(RecordStream::hasTag(tag, "mhbe"));
    EXPECT_FALSE(RecordStream::hasTag(tag, "Mhbd"));
}
