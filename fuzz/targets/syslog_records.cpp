// The device log's record splitter: the input starts with the size of the reads the stream is
// cut into, the rest is the stream. The records do not depend on how the stream is cut; none is
// empty, holds a NUL or passes the bound; and no byte but the separators is lost.
#include "FuzzTarget.h"

#include "device_services/SyslogRecords.h"

#include <QList>

namespace {

struct Split {
    QList<QByteArray> records;
    QByteArray rest;
};

Split split(const QByteArray& stream, size_t readSize)
{
    SyslogRecordSplitter splitter;
    Split out;
    const auto sink = [&](const QByteArray& r) { out.records << r; };
    for (qsizetype at = 0; at < stream.size(); at += static_cast<qsizetype>(readSize)) {
        const size_t n = std::min(readSize, static_cast<size_t>(stream.size() - at));
        splitter.feed(stream.constData() + at, n, sink);
        FUZZ_EXPECT(splitter.pendingBytes() < SyslogRecordSplitter::kMaxRecordBytes,
                    QString::number(splitter.pendingBytes()));
    }
    out.rest = splitter.finish().value_or(QByteArray());
    return out;
}

}   // namespace

int fuzzOne(const uint8_t* data, size_t size)
{
    fuzz::InputReader in(data, size);
    const size_t readSize = in.u16() % 4096 + 1;
    const QByteArray stream = in.rest();

    const Split whole = split(stream, std::max<size_t>(1, static_cast<size_t>(stream.size())));
    const Split cut = split(stream, readSize);
    FUZZ_EXPECT(
        whole.records == cut.records && whole.rest == cut.rest,
        QString("%1 records whole, %2 in reads of %3").arg(whole.records.size()).arg(cut.records.size()).arg(readSize));

    qsizetype kept = whole.rest.size();
    for (const QByteArray& r : whole.records) {
        FUZZ_EXPECT(!r.isEmpty() && !r.contains('\0'), QString::fromLatin1(r.toHex()));
        FUZZ_EXPECT(static_cast<size_t>(r.size()) <= SyslogRecordSplitter::kMaxRecordBytes, QString::number(r.size()));
        kept += r.size();
    }
    FUZZ_EXPECT(!whole.rest.contains('\0'), QString::fromLatin1(whole.rest.toHex()));
    // Every byte that is neither a NUL nor a newline is in a record; newlines only go missing
    // before a record begins.
    const qsizetype nuls = stream.count('\0');
    const qsizetype newlines = stream.count('\n');
    FUZZ_EXPECT(kept >= stream.size() - nuls - newlines && kept <= stream.size() - nuls,
                QString("%1 of %2 bytes kept").arg(kept).arg(stream.size()));
    return 0;
}
