/*
 * Fills two synthetic libraries whose contents depend only on the arguments, so benchmark runs
 * stay comparable. The two writers are joined by the Song list: the device database is written
 * first and hands out the names it used, and the music library is then built from those names,
 * which is what gives a matcher real hits. Neither writer creates media files; the track paths and
 * URLs are only text in the records.
 */
#pragma once

// Libraries shaped like large real ones, for the benchmarks: a binary iTunesDB laid out by the
// tests' writer and a music-library file.

#include "ITunesDBWriter.h"
#include "itunes/MusicLibrary.h"
#include "platform/Plist.h"

#include <QDateTime>
#include <QDir>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace benchlibraries {

// The three names a track is matched by.
struct Song {
    QString artist, album, title;
};

// An iTunesDB of tracks shared artists, albums and genres, device paths, a few video tracks
// and comments, a master playlist of every track and playlists - 1 smaller ones. The names of
// every track go to songs when given. False when the file cannot be written.
inline bool writeITunesDB(const QString& path, int tracks, int playlists, std::vector<Song>* songs = nullptr)
{
    // The fixed seed repeats the same sequence of draws on every run. Adding, removing or
    // reordering a draw changes every value drawn after it.
    std::mt19937 random(7);
    const QStringList genres{"Rock",    "Pop",  "Jazz",  "Classical",  "Electronic",
                             "Hip-Hop", "Folk", "Blues", "Soundtrack", "Podcast"};
    testsupport::ITunesDBWriter db;
    for (int i = 0; i < tracks; ++i) {
        const int artist = int(random() % 800);
        // Six album numbers are reserved per artist, so no album is shared between artists: artist
        // 3 owns 18 to 23.
        const int album = artist * 6 + int(random() % 6);
        const bool video = i % 25 == 0;
        // Ids start at 1000; the playlists below rebuild them from the same formula, so both must
        // change together.
        auto& t = db.addTrack(uint32_t(1000 + i));
        t.size = 3000000 + uint32_t(random() % 9000000);
        t.length = 120000 + int32_t(random() % 300000);
        t.trackNumber = uint32_t(i % 14 + 1);
        t.totalTracks = 14;
        t.year = 1960 + uint32_t(random() % 60);
        t.playCount = uint32_t(random() % 50);
        // Ratings are multiples of 20, from 0 to 100.
        t.rating = uint8_t((random() % 6) * 20);
        t.mediaType = video ? 2 : 1;
        t.videoFlag = video ? 1 : 0;
        const Song song{QString("Artist %1").arg(artist), QString("Album title %1").arg(album),
                        QString("Track title number %1").arg(i)};
        // 1679616 is 36 to the fourth power, so the drawn name fits in four base-36 digits;
        // shorter ones are padded on the left, 35 becoming XXXZ. Track 7 goes to folder F07.
        t.title(song.title)
            .artist(song.artist)
            .album(song.album)
            .genre(genres[int(random() % genres.size())])
            .location(QString(":iPod_Control:Music:F%1:%2.%3")
                          .arg(i % 50, 2, 10, QChar('0'))
                          .arg(QString::number(random() % 1679616, 36).toUpper().rightJustified(4, 'X'))
                          .arg(video ? "m4v" : "mp3"))
            .fileType(video ? "MPEG-4 video file" : "MPEG audio file");
        if (i % 10 == 0)
            t.comment("A comment on this track");
        // Appended in track order, so in a list that started empty songs[i] names track 1000 + i.
        // The list is filled even if the write below fails.
        if (songs)
            songs->push_back(song);
    }
    std::vector<uint32_t> all;
    for (int i = 0; i < tracks; ++i)
        all.push_back(uint32_t(1000 + i));
    db.addPlaylist("iPod", all).master = true;
    for (int p = 1; p < playlists; ++p) {
        std::vector<uint32_t> members;
        // Playlist p takes every tenth track from index p: playlist 3 holds 1003, 1013, 1023.
        // Playlists 1 to 9 share no track, while playlist 11 repeats playlist 1 without its first
        // entry.
        for (int i = p; i < tracks; i += 10)
            members.push_back(uint32_t(1000 + i));
        db.addPlaylist(QString("Playlist %1").arg(p), members).smart = p % 3 == 0;
    }
    if (!db.write(path)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// A music library of the songs in musicFolder, with the fields the library keeps for every
// track, its files in the media folder. The library file's path.
inline QString writeMusicLibrary(const QString& musicFolder, const std::vector<Song>& songs)
{
    const MusicLibrary paths(musicFolder);
    // The map sorts its keys as text, "10" before "2"; items keeps the numeric order.
    QVariantMap tracks;
    QVariantList items;
    const QDateTime added = QDateTime::fromSecsSinceEpoch(1500000000, Qt::UTC);
    for (int i = 1; i <= static_cast<int>(songs.size()); ++i) {
        // Track IDs start at 1, the vector at 0.
        const Song& s = songs[static_cast<size_t>(i - 1)];
        const QString location = MusicLibrary::fileUrlFromPath(
            QString("%1/%2/%3/%4 %5.m4a").arg(paths.mediaFolder(), s.artist, s.album).arg(i % 10).arg(s.title));
        // The large base keeps persistent IDs at 16 hex digits and distinct: track 255 gets
        // 10000000000000FF, well above the playlist's own ID.
        tracks.insert(
            QString::number(i),
            QVariantMap{
                {"Track ID", i},
                {"Persistent ID",
                 QString("%1").arg(0x1000000000000000ULL + static_cast<quint64>(i), 16, 16, QChar('0')).toUpper()},
                {"Track Type", "File"},
                {"Location", location},
                {"Name", s.title},
                {"Artist", s.artist},
                {"Album Artist", s.artist},
                {"Album", s.album},
                {"Genre", "Rock"},
                {"Kind", "AAC audio file"},
                {"Size", 4000000 + i},
                {"Total Time", 180000 + i},
                {"Track Number", i % 10 + 1},
                {"Track Count", 10},
                {"Year", 1970 + i % 50},
                {"Date Added", added},
                {"Play Count", i % 30},
                {"Rating", (i % 6) * 20},
                {"Comments", "Imported"},
            });
        items.append(QVariantMap{{"Track ID", i}});
    }
    const int count = static_cast<int>(songs.size());
    // The playlist takes count + 1, the first number no track uses.
    const QVariantMap root{
        {"Major Version", 1},
        {"Minor Version", 1},
        {"Application Version", "1.0.0"},
        {"Music Folder", MusicLibrary::fileUrlFromPath(paths.mediaFolder() + "/")},
        {"Library Persistent ID", "0123456789ABCDEF"},
        {"Tracks", tracks},
        {"Playlists", QVariantList{QVariantMap{{"Name", "Library"},
                                               {"Master", true},
                                               {"Visible", false},
                                               {"Playlist ID", count + 1},
                                               {"Playlist Persistent ID", "00000000000000FF"},
                                               {"All Items", true},
                                               {"Playlist Items", items}}}},
    };
    // The folder has to exist before the file can be created in it.
    QDir().mkpath(paths.libraryFolder());
    platform::plist::writeFile(paths.libraryFilePath(), root);
    return paths.libraryFilePath();
}

}   // namespace benchlibraries
