// The name a transferred track's copy gets, from the naming pattern the user typed and the texts
// the device's library gives (artist, title, album, genre, location). The first byte chooses the
// naming (bit 0: organized by the pattern) and how the texts are taken (bit 1: raw UTF-16 units,
// lone surrogates included, else UTF-8); the next two bytes are the track and disc numbers; the
// rest is the pattern and the five texts, cut at each 0xFF byte.
//
// Whatever the texts, the name stays within the destination folder: it holds no NUL and no
// component "." or "..", every component fits the file system's name limit, and a name that is
// not organized is one file name.
#include "FuzzTarget.h"

#include "TestEnvironment.h"
#include "media_library/TrackKeys.h"
#include "media_library/TrackRecord.h"
#include "settings/Helpers.h"
#include "settings/Settings.h"
#include "transfer/TracksTransfer.h"

#include <QFile>
#include <QList>

namespace {

QString textOf(const QByteArray& bytes, bool utf16)
{
    if (!utf16)
        return QString::fromUtf8(bytes);
    return QString(reinterpret_cast<const QChar*>(bytes.constData()), bytes.size() / 2);
}

}   // namespace

int fuzzOne(const uint8_t* data, size_t size)
{
    // The preferences live in a scratch home, made before the preferences object is first made.
    static testsupport::TempFolders folders;
    fuzz::InputReader in(data, size);
    const uint8_t mode = in.u8();
    const bool organized = mode & 1;
    const bool utf16 = mode & 2;
    const uint8_t trackNumber = in.u8();
    const uint8_t discNumber = in.u8();
    QList<QByteArray> fields = in.rest().split('\xFF');
    fields.resize(6);

    Settings& settings = Settings::settings();
    settings.setTrackOrganized(organized);
    settings.setTransferFilePattern(textOf(fields[0], utf16));
    auto track = TrackRecord::create();
    track->setString(TrackKeys::Artist, textOf(fields[1], utf16));
    track->setString(TrackKeys::Title, textOf(fields[2], utf16));
    track->setString(TrackKeys::Album, textOf(fields[3], utf16));
    track->setString(TrackKeys::Genre, textOf(fields[4], utf16));
    track->setString(TrackKeys::Location, textOf(fields[5], utf16));
    track->setInt(TrackKeys::TrackNumber, trackNumber);
    track->setInt(TrackKeys::DiscNumber, discNumber);

    const QString name = TracksTransfer::generateTrackFileName(track);
    const QString shown = name.left(600);
    FUZZ_EXPECT(!name.contains(QChar(0)), "a NUL in " + shown);
    FUZZ_EXPECT(!name.isEmpty(), QString("an empty name"));
    const QStringList parts = name.split('/');
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString& part = parts[i];
        FUZZ_EXPECT(part != "." && part != "..", "a component \"" + part + "\" in " + shown);
        // The bytes the file system gets: a lone surrogate is U+FFFD there, three bytes.
        const qsizetype bytes = QFile::encodeName(part).size();
        FUZZ_EXPECT(bytes <= Helpers::kMaxFileNameBytes,
                    QString("a component of %1 bytes in %2").arg(bytes).arg(shown));
    }
    FUZZ_EXPECT(!parts.last().isEmpty(), "no file name in " + shown);
    if (!organized)
        FUZZ_EXPECT(parts.size() == 1, "folders in the plain name " + shown);
    return 0;
}
