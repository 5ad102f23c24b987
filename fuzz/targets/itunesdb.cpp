// The binary iTunesDB reader. The first byte chooses the entry and the device:
//
//   bits 0-1  0 the whole file (the rest of the input, read by path), 1 a track list, 2 a
//             playlist list, 3 one string (a 32-bit length, then the text)
//   bit 2     the lists and the string come from a stream that cannot seek or tell its size
//
// Whatever the bytes, nothing read can be more than the bytes hold: each track takes at least
// its fixed head, each playlist and member its own, and a string is exactly its length.
#include "FuzzTarget.h"

#include "SequentialBytes.h"
#include "media_library/ITunesDBReader.h"

#include <QBuffer>

#include <memory>

namespace {

// The fixed parts of the records, the least each one consumes (a track's is the header of the
// oldest iPods).
constexpr qint64 kTrackHead = 0x9C;
constexpr qint64 kPlaylistHead = 24;
constexpr qint64 kItemHead = 28;
constexpr qint64 kMaxStringBytes = 1 << 20;

void expectWithin(const TrackList& tracks, const PlaylistList& playlists, qint64 size)
{
    FUZZ_EXPECT(qint64(tracks.size()) * kTrackHead <= size,
                QString("%1 tracks from %2 bytes").arg(tracks.size()).arg(size));
    qint64 members = 0;
    for (const iPodPlaylistPtr& p : playlists) {
        FUZZ_EXPECT(p != nullptr, QString("a null playlist"));
        members += p->trackIDs().size();
    }
    FUZZ_EXPECT(qint64(playlists.size()) * kPlaylistHead + members * kItemHead <= size,
                QString("%1 playlists with %2 members from %3 bytes").arg(playlists.size()).arg(members).arg(size));
    for (const TrackRecordPtr& t : tracks)
        FUZZ_EXPECT(t && t->contains("pid") && t->contains("title"), QString("a track without its keys"));
}

}   // namespace

int fuzzOne(const uint8_t* data, size_t size)
{
    fuzz::InputReader in(data, size);
    const uint8_t selector = in.u8();
    const int entry = selector & 3;
    const bool sequential = selector & 4;

    if (entry == 0) {
        const QByteArray file = in.rest();
        const ITunesDBReader::Contents contents = ITunesDBReader(fuzz::scratchFile("iTunesDB", file)).read();
        expectWithin(contents.tracks, contents.playlists.value_or(PlaylistList()), file.size());
        return 0;
    }

    const uint32_t length = entry == 3 ? in.u32() : 0;
    const QByteArray bytes = in.rest();
    std::unique_ptr<QIODevice> device;
    if (sequential) {
        device = std::make_unique<testsupport::SequentialBytes>(bytes);
    } else {
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(bytes);
        buffer->open(QIODevice::ReadOnly);
        device = std::move(buffer);
    }
    switch (entry) {
    case 1:
        expectWithin(ITunesDBReader::readMHLT(*device), {}, bytes.size());
        break;
    case 2:
        expectWithin({}, ITunesDBReader::readMHLP(*device), bytes.size());
        break;
    case 3: {
        const QString text = ITunesDBReader::readMHODString(*device, length);
        const bool there = qint64(length) <= bytes.size();
        if (there && length <= kMaxStringBytes)
            FUZZ_EXPECT(!text.isNull() && text.size() == qsizetype(length / 2),
                        QString("%1 characters from a length of %2").arg(text.size()).arg(length));
        else
            FUZZ_EXPECT(text.isNull(),
                        QString("a text from a length of %1 with %2 bytes").arg(length).arg(bytes.size()));
        // The string is consumed whole, odd byte included, and nothing after it.
        if (there && !sequential)
            FUZZ_EXPECT(device->pos() == qint64(length),
                        QString("at %1 after %2 bytes").arg(device->pos()).arg(length));
        break;
    }
    }
    return 0;
}
