#include "transfer/TracksTransfer.h"

#include "device_services/LocalFiles.h"
#include "itunes/iTunesLibrary.h"
#include "itunes/iTunesWrapper.h"
#include "media_library/TrackKeys.h"
#include "platform/MainThread.h"
#include "settings/Helpers.h"
#include "settings/Settings.h"
#include "transfer/Log.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace {

// The record's "macpath" names an existing file; a file URL (as the library match leaves it)
// is turned into its path first.
bool macpathFileExists(const TrackRecordPtr& track)
{
    const std::optional<QString> path = iTunesWrapper::localPathForMacpath(track->stringValue(TrackKeys::Macpath));
    return path && !path->isEmpty() && QFileInfo::exists(*path);
}

// Strict percent decoding as UTF-8: a "%" not followed by two hex digits, an escaped NUL, or
// bytes that are not UTF-8 give nullopt.
std::optional<QString> removePercentEncoding(const QString& text)
{
    const QByteArray in = text.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c != '%') {
            out.append(c);
            continue;
        }
        if (i + 2 >= in.size())
            return std::nullopt;
        const int hi = Helpers::hexDigitValue(static_cast<unsigned char>(in[i + 1]));
        const int lo = Helpers::hexDigitValue(static_cast<unsigned char>(in[i + 2]));
        if (hi < 0 || lo < 0)
            return std::nullopt;
        const int value = hi * 16 + lo;
        if (value == 0)
            return std::nullopt;   // a NUL would cut the path short in the system calls
        out.append(static_cast<char>(value));
        i += 2;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder.decode(out);
    if (decoder.hasError())
        return std::nullopt;
    return decoded;
}

// True when fitComponents() would give the name back as it is: no NUL, no component "." or "..",
// none long enough that its UTF-8 form could pass the limit (a UTF-16 unit takes at most 3
// bytes), and a last component with something before its extension.
bool componentsFit(QStringView relative, qsizetype suffixSize)
{
    constexpr qsizetype kSafeUnits = Helpers::kMaxFileNameBytes / 3;
    if (relative.contains(QChar(0)))
        return false;
    for (qsizetype start = 0;;) {
        const qsizetype slash = relative.indexOf(u'/', start);
        const QStringView part = relative.sliced(start, (slash < 0 ? relative.size() : slash) - start);
        if (part.size() > kSafeUnits || part == u"." || part == u"..")
            return false;
        if (slash < 0)
            return part.size() > suffixSize;
        start = slash + 1;
    }
}

// The relative path as names the file system takes: a NUL becomes "_"; each component is cut to
// the file system's name length on a character boundary, the file name keeping its extension; a
// file name without anything before its extension gets "_" there; a component "." or ".." (which
// would leave the destination folder or name it) becomes "_". Empty folder components stay: the
// separators around them join into one.
QString fitComponents(QString relative, const QString& extension)
{
    if (componentsFit(relative, extension.isEmpty() ? 0 : extension.size() + 1))
        return relative;
    relative.replace(QChar(0), QLatin1Char('_'));
    QStringList parts = relative.split('/');
    for (qsizetype i = 0; i < parts.size(); ++i) {
        QString& part = parts[i];
        if (i + 1 < parts.size()) {
            part = Helpers::fitFileName(part, QString());
        } else {
            const QString suffix = extension.isEmpty() ? QString() : "." + extension;
            QString base = part.left(part.size() - suffix.size());
            if (base.isEmpty())
                base = QStringLiteral("_");
            part = Helpers::fitFileName(base, suffix);
        }
        if (part == "." || part == "..")
            part = "_";
    }
    return parts.join('/');
}

// The naming tokens in the order they are replaced.
constexpr char16_t kTokens[] = u"atbgnd";

// The pattern with each token replaced by texts[i] for kTokens[i]. In one pass this is the same as
// replacing one token after another, as long as the pattern has no "$$": the texts hold no "$"
// (removeSpecialCharacters takes it out, numbers have none), so only a "$" of the pattern just
// before a replaced text could make a token that a later replacement would find.
QString replaceTokens(const QString& pattern, const QString (&texts)[6])
{
    if (pattern.contains(u"$$")) {
        QString name = pattern;
        for (int i = 0; i < 6; ++i) {
            const QChar token[2] = {u'$', QChar(kTokens[i])};
            name.replace(token, 2, texts[i].constData(), texts[i].size());
        }
        return name;
    }
    QString name;
    name.reserve(pattern.size() + 64);
    const qsizetype n = pattern.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = pattern[i];
        if (c == u'$' && i + 1 < n) {
            const char16_t next = pattern[i + 1].unicode();
            const auto token = std::char_traits<char16_t>::find(kTokens, 6, next);
            if (token) {
                name += texts[token - kTokens];
                ++i;
                continue;
            }
        }
        name += c;
    }
    return name;
}

}   // namespace

bool TracksTransfer::transferSingleTrack(const TrackRecordPtr& track, const iMobileDevicePtr& device, bool avoidDupes)
{
    if (!track)
        return false;
    if (!avoidDupes) {
        const bool ok = copyTrackInto(track, device, Settings::settings().transferDestinationPath());
        // The new copy is imported as a new library track.
        track->remove(TrackKeys::PersistentID);
        return ok;
    }
    if (track->hasText(TrackKeys::Macpath)) {
        if (track->hasText(TrackKeys::PersistentID))
            return true;
        return macpathFileExists(track);
    }
    if (track->hasText(TrackKeys::PersistentID)) {
        const std::optional<QString> path =
            iTunesLibrary::pathForTrackByPersistentID(track->stringValue(TrackKeys::PersistentID));
        if (!path)
            return false;
        track->setString(TrackKeys::Macpath, *path);
        return true;
    }
    return copyTrackInto(track, device, Settings::settings().transferDestinationPath());
}

bool TracksTransfer::addTrackToITunes(const TrackRecordPtr& track, const iMobileDevicePtr& /*device*/, bool add,
                                      const std::optional<QString>& playlist, const MediaLoaderPtr& loader)
{
    if (!track)
        return false;
    const std::optional<QString> path =
        iTunesLibrary::pathForTrackByPersistentID(track->stringValue(TrackKeys::PersistentID));
    if (!path)
        return track->hasText(TrackKeys::Macpath) && macpathFileExists(track);
    track->setString(TrackKeys::Macpath, *path);
    if (!add)
        return true;
    if (playlist)
        return iTunesWrapper::addToITunesPlaylist(track, *playlist);

    if (!loader)
        return true;
    const std::optional<QString> name = devicePlaylistName(*loader, track->value(TrackKeys::Pid));
    if (!name)
        return true;
    return iTunesWrapper::addToITunesPlaylist(track, *name);
}

std::optional<QString> TracksTransfer::devicePlaylistName(const MediaLoader& loader, const QVariant& pid)
{
    // Lookups in the index of the loader's playlists: a walk over every member of every playlist
    // for each track of a job took minutes on a large device.
    return loader.playlistIndex()->playlistNameFor(pid);
}

std::optional<QString> TracksTransfer::destinationFolderPath(const QString& folder)
{
    QString text = folder;
    bool isFileURL = false;
    if (text.startsWith("file:/localhost")) {
        text.remove("file:/localhost");
        isFileURL = true;
    }
    if (text.startsWith("file://localhost")) {
        text.remove("file://localhost");
        isFileURL = true;
    }
    if (!isFileURL)
        return text;
    return removePercentEncoding(text);
}

bool TracksTransfer::copyTrackInto(const TrackRecordPtr& track, const iMobileDevicePtr& device, const QString& folder)
{
    if (!track || Helpers::IsEmpty(track->stringValue(TrackKeys::Location)))
        return false;
    const std::optional<QString> destination = destinationFolderPath(folder);
    // An empty or relative folder would put the track below the file-system root or the
    // process's working folder.
    if (!destination || !QDir::isAbsolutePath(*destination)) {
        qCDebug(lcTransfer).noquote() << "no copy into" << folder << ": not an absolute folder path";
        return false;
    }
    const QString target = Helpers::appendPathComponent(*destination, generateTrackFileName(track));
    createFilePath(target);
    const std::optional<QString> finalTarget = incramentFilePathIfExists(target);
    if (!finalTarget || finalTarget->isEmpty())
        return true;   // skip: counts as done, the record stays as it is
    return copyTrackToPath(track, device, *finalTarget, target);
}

bool TracksTransfer::copyTrackTo(const TrackRecordPtr& track, const iMobileDevicePtr& device, const QString& target)
{
    return copyTrackToPath(track, device, target, QString());
}

bool TracksTransfer::copyTrackToPath(const TrackRecordPtr& track, const iMobileDevicePtr& device, const QString& target,
                                     const QString& patternTarget)
{
    if (!track || !device)
        return false;
    const QString location = track->stringValue(TrackKeys::Location);
    // A NUL would cut the path short in the system calls and name another file.
    if (Helpers::IsEmpty(location) || target.isEmpty() || target.contains(QChar(0)))
        return false;

    // The partial file lives under a short hidden name beside the target, so a long target name
    // cannot push it over the file system's name limit, and nothing half-written ever carries the
    // target's name. The device creates it: handing over an existing file to be truncated makes
    // ext4 write it back at close, which costs more than the copy itself.
    const QString folder = QFileInfo(target).absolutePath();
    QString partialPath;
    for (int attempt = 0; attempt < 16 && partialPath.isEmpty(); ++attempt) {
        const QString candidate =
            folder + QString("/.tavrel-%1.part").arg(QRandomGenerator::global()->generate64(), 16, 16, QChar('0'));
        // Free only when nothing, not even a dangling link, has the name: one lstat says both.
        struct stat st {};
        if (::lstat(QFile::encodeName(candidate).constData(), &st) != 0 && errno == ENOENT)
            partialPath = candidate;
    }
    if (partialPath.isEmpty()) {
        qCDebug(lcTransfer).noquote() << "no free name for the partial copy in" << folder;
        return false;
    }
    auto removePartial = qScopeGuard([&] { QFile::remove(partialPath); });

    if (!device->downloadFile(location, partialPath)) {
        qCDebug(lcTransfer).noquote() << "the copy of" << location << "to" << target << "failed";
        return false;
    }
    // Another copy of the program, copying into the same folder, may have put a file under the
    // chosen name since it was found free. Unless the policy replaces files, that file stays, and
    // the policy is asked again: the next free number, or skip.
    QString placed = target;
    bool inPlace = false;
    for (int attempt = 0; !patternTarget.isEmpty() && Settings::settings().foType() != FileExistsOverwrite; ++attempt) {
        int error = 0;
        const localfiles::MoveResult moved = localfiles::moveWithoutReplacing(partialPath, placed, error);
        if (moved == localfiles::MoveResult::Moved) {
            inPlace = true;
            break;
        }
        // A file system that refuses both a rename that keeps the target and a new link: a
        // plain rename, as below.
        if (moved == localfiles::MoveResult::Failed && (error == EPERM || error == EOPNOTSUPP || error == ENOSYS))
            break;
        if (moved == localfiles::MoveResult::Failed || attempt == 16) {
            qCDebug(lcTransfer).noquote()
                << "cannot put the copy in place as" << placed << ":"
                << (moved == localfiles::MoveResult::Failed ? platform::systemErrorText(error)
                                                            : QStringLiteral("other files keep taking the name"));
            return false;
        }
        const std::optional<QString> next = incramentFilePathIfExists(patternTarget);
        if (!next || next->isEmpty())
            return true;   // skip: counts as done, the record stays as it is
        placed = *next;
    }
    // rename(2) replaces an existing target in one step.
    if (!inPlace &&
        std::rename(QFile::encodeName(partialPath).constData(), QFile::encodeName(placed).constData()) != 0) {
        const int error = errno;
        qCDebug(lcTransfer).noquote() << "cannot put the copy in place as" << placed << ":"
                                      << platform::systemErrorText(error);
        return false;
    }
    removePartial.dismiss();

    track->setString(TrackKeys::Status, "copied");
    track->setString(TrackKeys::Macpath, placed);
    return true;
}

QString TracksTransfer::generateTrackFileName(const TrackRecordPtr& track)
{
    if (!track)
        return QString();
    const QString artist = removeSpecialCharacters(track->stringValue(TrackKeys::Artist));
    const QString title = removeSpecialCharacters(track->stringValue(TrackKeys::Title));
    const QString album = removeSpecialCharacters(track->stringValue(TrackKeys::Album));

    QString name;
    if (Settings::settings().trackOrganized()) {
        const QString texts[6] = {
            artist,
            title,
            album,
            removeSpecialCharacters(track->stringValue(TrackKeys::Genre)),
            getUIntAsPathString(static_cast<uint32_t>(track->intValue(TrackKeys::TrackNumber))),
            getUIntAsPathString(static_cast<uint32_t>(track->intValue(TrackKeys::DiscNumber))),
        };
        name = replaceTokens(Settings::settings().transferFilePattern(), texts);
        // Each a single left-to-right pass: "///" becomes "//".
        name.replace(QLatin1String("//"), QLatin1String("/"));
        name.replace(QLatin1String("/ "), QLatin1String("/"));
    } else {
        name = artist + u'-' + album + u'-' + title;
    }

    // The extension is fitted with the rest of the name: a NUL in it becomes "_" there too.
    QString extension = QFileInfo(track->stringValue(TrackKeys::Location)).suffix();
    extension.replace(QChar(0), QLatin1Char('_'));
    if (!extension.isEmpty())
        name += "." + extension;
    return fitComponents(name, extension);
}

QString TracksTransfer::removeSpecialCharacters(const std::optional<QString>& text)
{
    if (!text)
        return QString("");
    // The same as removing "/", ":", "%%", "$", "-" and "&" one after another: "/" and ":" go
    // first, so that a "%%" they leave behind goes too; "$", "-" and "&" go after the "%%".
    const QString& in = *text;
    const auto special = [](QChar c) {
        return c == u'/' || c == u':' || c == u'%' || c == u'$' || c == u'-' || c == u'&';
    };
    if (std::none_of(in.begin(), in.end(), special))
        return in;
    QString out(in.size(), Qt::Uninitialized);
    QChar* o = out.data();
    qsizetype n = 0;
    for (const QChar c : in)
        if (c != u'/' && c != u':')
            o[n++] = c;
    qsizetype kept = 0;
    for (qsizetype i = 0; i < n;) {
        if (o[i] == u'%' && i + 1 < n && o[i + 1] == u'%') {
            i += 2;
        } else if (o[i] == u'$' || o[i] == u'-' || o[i] == u'&') {
            ++i;
        } else {
            o[kept++] = o[i++];
        }
    }
    out.truncate(kept);
    return out;
}

QString TracksTransfer::getUIntAsPathString(uint32_t value)
{
    if (value == 0)
        return QString("");
    if (value < 10)
        return QString(u'0') + QChar(u'0' + value);
    return QString::number(value);
}

std::optional<QString> TracksTransfer::incramentFilePathIfExists(const std::optional<QString>& path)
{
    if (!path)
        return std::nullopt;
    if (!Helpers::nameIsTaken(*path))
        return *path;
    switch (Settings::settings().foType()) {
    case FileExistsOverwrite:
        return *path;
    case FileExistsSkip:
        return QString("");
    default:
        return Helpers::incramentFilePathIfExists(*path);
    }
}

void TracksTransfer::createFilePath(const QString& path)
{
    const QString parent = QFileInfo(path).path();
    // A failure shows as a failed copy.
    if (!QFileInfo(parent).isDir() && !QDir().mkpath(parent))
        qCDebug(lcTransfer).noquote() << "cannot create the folder" << parent;
}

void TracksTransfer::updateStatus(const TableReload& table)
{
    if (!table)
        return;
    platform::performOnMainThreadAndWait(table);
}

void TracksTransfer::updateStatusForTrack(const TrackRecordPtr& track, bool succeeded)
{
    if (!track)
        return;
    track->setString(TrackKeys::IconStatus, succeeded ? kIconSucceeded : kIconFailed);
}
