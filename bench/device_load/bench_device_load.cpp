// The whole load of a large device library, from the device's files to the tracks table, beside
// the bare work on the same files in the same run. Two devices: a 50,000-track
// MediaLibrary.sqlitedb of a real device's schema and a 50,000-track iTunesDB; both are matched
// against one 20,000-track music library.
//
// Ours, as the application runs it: adding the built-in playlists (load(), main thread) and
// staging the database copies (the loader's worker), building the music-library index (the delegate, as the main
// window controller does it), reading playlists and tracks, the match, the photo step and the
// clean-up, then the source outline and the "Library" rows of the tracks table.
// The bare work: cp of the device's library file, the bare track SELECT in the sqlite3 shell
// (the SQLite device), a walk over every record and text of the iTunesDB (the binary device),
// and the parse of the music-library file by xmllint --noout.
//
// Printed: each step's share, the ratio of the whole load to the bare work (target: at most
// 1.5x), the longest time the main thread spent on one event or call (target: at most 50 ms),
// and the resident memory a loaded library takes per track (records, playlists and the table
// rows together, over an empty load; target: at most 2 KiB).

#include "TestEnvironment.h"
#include "app/main_window/MainWindow.h"
#include "app/main_window/SourceOutline.h"
#include "app/main_window/TracksController.h"
#include "app/main_window/TracksTableModel.h"
#include "itunes/iTunesLibrary.h"
#include "itunes/iTunesWrapper.h"
#include "media_library/MediaLoader.h"
#include "media_library/SQLiteTrackQueries.h"
#include "platform/Folders.h"
#include "platform/NotificationCenter.h"

#include "BenchSupport.h"
#include "FolderDevice.h"
#include "GeneratedLibraries.h"
#include "OutlineLookup.h"
#include "SqliteLibraryFixture.h"
#include "SqliteShell.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QXmlStreamReader>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int kDeviceTracks = 50000;
constexpr int kLibraryTracks = 20000;
constexpr int kRounds = 3;
constexpr double kMainThreadLimitMs = 50;

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Times every event the main thread delivers (the outermost delivery only: one that runs
// inside another is part of it), so the longest stretch the main thread was busy shows.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        if (depth_ > 0 || QThread::currentThread() != thread())
            return QApplication::notify(receiver, event);
        ++depth_;
        const auto start = Clock::now();
        const bool result = QApplication::notify(receiver, event);
        longestMs = std::max(longestMs, msSince(start));
        --depth_;
        return result;
    }

    double longestMs = 0;

private:
    int depth_ = 0;
};

TimedApplication* timedApp() { return static_cast<TimedApplication*>(QCoreApplication::instance()); }

// What one load of ours took, in milliseconds.
struct OurSteps {
    double stage = 0;    // load() (the built-in playlists) and the worker's copies
    double index = 0;    // the music-library index
    double read = 0;     // playlists and tracks
    double match = 0;    // the records against the index
    double finish = 0;   // photos, clean-up, the end notice reaching the main thread
    double fill = 0;     // the source outline and the tracks table's "Library" rows
    double longestMain = 0;
    size_t tracks = 0;
    size_t rows = 0;
    double total() const { return stage + index + read + match + finish + fill; }
};

struct BareSteps {
    double copy = 0;
    double library = 0;   // the SELECT, or the walk over the iTunesDB
    double parse = 0;     // the music-library file
    bool done = true;     // every step did its work
    double total() const { return copy + library + parse; }
};

struct Device {
    const char* name;
    std::shared_ptr<testsupport::FolderDevice> device;
    QString libraryFile;   // the device's library database, local
    bool sqlite;
};

// The delegate as the main window controller is one: the index is built once per run.
class IndexingDelegate : public MediaLoaderDelegate {
public:
    void beforeLoadingTracks() override
    {
        readStart = Clock::now();
        if (!iTunesLibrary::itLibrary().IsLoaded())
            iTunesLibrary::itLibrary().loadTracks();
        indexEnd = Clock::now();
    }
    Clock::time_point readStart, indexEnd;
};

// Lets the main thread deliver what is queued (the table's layout and paint among it).
void settle()
{
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
}

class Bench {
public:
    Bench()
    {
        // The SQLite device, a real device's schema.
        std::vector<benchlibraries::Song> songs;
        {
            auto device = testsupport::FolderDevice::create(temp_.root() + "/phone");
            const QString path = device->localPath("/iTunes_Control/iTunes/MediaLibrary.sqlitedb");
            QDir().mkpath(QFileInfo(path).path());
            const testsupport::FixtureLibrary lib = testsupport::generatedLibrary(kDeviceTracks, 25);
            QString error;
            if (!testsupport::writeMediaLibrary(path, testsupport::LibrarySchema::MediaLibrary1150090, lib, &error))
                std::fprintf(stderr, "cannot write the SQLite library: %s\n", qPrintable(error));
            for (int i = 0; i < kLibraryTracks / 2; ++i) {
                const auto& t = lib.tracks[static_cast<size_t>(i * 2)];
                songs.push_back({t.artist, t.album, t.title});
            }
            devices_.push_back({"MediaLibrary1150090", device, path, true});
        }
        // The binary device.
        {
            auto device = testsupport::FolderDevice::create(temp_.root() + "/pod");
            device->controlFolder = "iPod_Control";
            const QString path = device->localPath("/iPod_Control/iTunes/iTunesDB");
            QDir().mkpath(QFileInfo(path).path());
            std::vector<benchlibraries::Song> podSongs;
            benchlibraries::writeITunesDB(path, kDeviceTracks, 10, &podSongs);
            for (int i = 0; i < kLibraryTracks / 2; ++i)
                songs.push_back(podSongs[static_cast<size_t>(i * 2)]);
            devices_.push_back({"iTunesDB", device, path, false});
        }
        musicLibrary_ = benchlibraries::writeMusicLibrary(temp_.music(), songs);

        window_ = std::make_unique<MainWindow>();
        tracks_ = std::make_unique<TracksController>(window_.get(), window_->ui());
        tracks_->awakeFromNib();
        window_->resize(1000, 640);
        window_->show();
        settle();
    }

    ~Bench()
    {
        tracks_.reset();
        window_.reset();
        iTunesWrapper::closeMusicLibrary();
    }

    const std::vector<Device>& devices() const { return devices_; }

    OurSteps runOurs(const Device& d)
    {
        // A fresh run of the application: the music library is read again and the index built.
        iTunesWrapper::closeMusicLibrary();
        iTunesLibrary::itLibrary().resetForTesting();
        tracks_->OnReloadMediaTracks(nullptr);
        settle();
        malloc_trim(0);

        OurSteps s;
        IndexingDelegate delegate;
        Clock::time_point matchStart, matchEnd;
        MediaLoader::Services services;
        services.trackMatcher = [&](const TrackList& tracks) {
            matchStart = Clock::now();
            iTunesLibrary::isTracksInITunes(tracks);
            matchEnd = Clock::now();
        };
        auto loader = std::make_shared<MediaLoader>(d.device, services);
        loader->setDelegate(&delegate);

        QEventLoop loop;
        Clock::time_point finished;
        auto& center = platform::NotificationCenter::defaultCenter();
        const auto observer = center.addObserver("msgFinishLoadingContents", [&](const platform::Notification&) {
            finished = Clock::now();
            loop.quit();
        });
        timedApp()->longestMs = 0;
        const auto start = Clock::now();
        loader->load(false);
        s.stage = msSince(start);
        double longest = s.stage;
        loop.exec();
        center.removeObserver(observer);

        // As the main window controller does at the end notice; then the user picks "Library".
        const auto fillStart = Clock::now();
        center.post("msgReloadMediaTracks", loader);
        const double outline = msSince(fillStart);
        const QModelIndex library = testsupport::outlineIndex(tracks_->outlineModel(), "Library");
        const auto chooseStart = Clock::now();
        tracks_->olPlaylist()->selectionModel()->select(library, QItemSelectionModel::ClearAndSelect);
        tracks_->olPlaylist()->setCurrentIndex(library);
        const double choose = msSince(chooseStart);
        QCoreApplication::processEvents();
        s.fill = msSince(fillStart);
        longest = std::max({longest, outline, choose});
        settle();

        s.index = std::chrono::duration<double, std::milli>(delegate.indexEnd - delegate.readStart).count();
        s.read = std::chrono::duration<double, std::milli>(matchStart - delegate.indexEnd).count();
        s.match = std::chrono::duration<double, std::milli>(matchEnd - matchStart).count();
        s.finish = std::chrono::duration<double, std::milli>(finished - matchEnd).count();
        // Until the worker's first step: load() and the start of the thread.
        s.stage = std::chrono::duration<double, std::milli>(delegate.readStart - start).count();
        s.longestMain = std::max(longest, timedApp()->longestMs);
        s.tracks = loader->allTracks().size();
        s.rows = static_cast<size_t>(tracks_->tracksModel()->rowCount());
        return s;
    }

    // The resident memory one track of a load takes: the growth of the resident set from before
    // the load to after the table shows it, divided by the number of tracks.
    double residentBytesPerTrack(const Device& d)
    {
        runOurs(d);   // the library file in the page cache, the index and the key table filled
        tracks_->OnReloadMediaTracks(nullptr);
        settle();
        malloc_trim(0);
        const long before = residentBytes();
        auto loader = std::make_shared<MediaLoader>(d.device);
        QEventLoop loop;
        auto& center = platform::NotificationCenter::defaultCenter();
        const auto observer =
            center.addObserver("msgFinishLoadingContents", [&](const platform::Notification&) { loop.quit(); });
        loader->load(false);
        loop.exec();
        center.removeObserver(observer);
        center.post("msgReloadMediaTracks", loader);
        const QModelIndex library = testsupport::outlineIndex(tracks_->outlineModel(), "Library");
        tracks_->olPlaylist()->selectionModel()->select(library, QItemSelectionModel::ClearAndSelect);
        tracks_->olPlaylist()->setCurrentIndex(library);
        settle();
        const long after = residentBytes();
        const double perTrack = double(after - before) / double(std::max<size_t>(1, loader->allTracks().size()));
        loader.reset();
        tracks_->OnReloadMediaTracks(nullptr);
        return perTrack;
    }

    BareSteps runBare(const Device& d)
    {
        BareSteps b;
        const QString copy = temp_.root() + "/bare-copy";
        QFile::remove(copy);
        auto start = Clock::now();
        b.done = QProcess::execute("cp", {d.libraryFile, copy}) == 0;
        b.copy = msSince(start);
        QFile::remove(copy);
        if (d.sqlite) {
            const double seconds = benchsqlite::bareSelectSeconds(d.libraryFile, sqlite_library::trackQuery(2));
            b.done = b.done && seconds >= 0;
            b.library = seconds * 1000;
        } else {
            start = Clock::now();
            const qint64 chars = walkITunesDB(d.libraryFile);
            b.library = msSince(start);
            b.done = b.done && chars > 0;
        }
        start = Clock::now();
        const bool parsed = xmllint_.isEmpty() ? walkXml(musicLibrary_) > 0
                                               : QProcess::execute(xmllint_, {"--noout", musicLibrary_}) == 0;
        b.parse = msSince(start);
        b.done = b.done && parsed;
        return b;
    }

private:
    // Without xmllint: every element and text of an XML file, as Qt's reader delivers them.
    static qint64 walkXml(const QString& path)
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return -1;
        QXmlStreamReader xml(f.readAll());
        qint64 n = 0;
        while (!xml.atEnd())
            if (xml.readNext() == QXmlStreamReader::Characters)
                n += xml.text().size();
        return n;
    }

    // Every record of an iTunesDB, each text decoded: the chunks are followed by their lengths.
    static qint64 walkITunesDB(const QString& path)
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray data = f.readAll();
        const auto u32 = [&data](qsizetype at) {
            uint32_t v = 0;
            std::memcpy(&v, data.constData() + at, 4);
            return v;
        };
        qint64 chars = 0;
        qsizetype at = 0;
        while (at + 12 <= data.size()) {
            const char* tag = data.constData() + at;
            const uint32_t head = u32(at + 4), whole = u32(at + 8);
            if (head < 12)
                break;
            if (std::memcmp(tag, "mhod", 4) == 0) {
                // A text object: its UTF-16 text follows a 16-byte string header.
                if (head == 24 && whole >= 40 && at + whole <= data.size()) {
                    const uint32_t length = u32(at + 28);
                    if (40 + qsizetype(length) <= qsizetype(whole))
                        chars += QString(reinterpret_cast<const QChar*>(data.constData() + at + 40), length / 2).size();
                }
                at += whole;
            } else {
                at += head;   // lists and containers: their entries follow their header
            }
        }
        return chars;
    }

    // A home of its own below a temporary folder, the process's folders while it lives.
    testsupport::TempFolders temp_;
    std::vector<Device> devices_;
    QString musicLibrary_;
    const QString xmllint_ = QStandardPaths::findExecutable("xmllint");
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<TracksController> tracks_;
};

}   // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApplication app(argc, argv);
    Bench bench;
    for (const Device& d : bench.devices()) {
        std::vector<OurSteps> ours;
        std::vector<BareSteps> bare;
        for (int round = 0; round < kRounds; ++round) {
            // Alternating which goes first evens out what the one before leaves behind.
            if (round % 2 == 0) {
                ours.push_back(bench.runOurs(d));
                bare.push_back(bench.runBare(d));
            } else {
                bare.push_back(bench.runBare(d));
                ours.push_back(bench.runOurs(d));
            }
        }
        // A load that did not read or show every track, or bare work that failed, would be timed
        // doing less than the whole work.
        for (const OurSteps& s : ours)
            if (s.tracks != static_cast<size_t>(kDeviceTracks) || s.rows != static_cast<size_t>(kDeviceTracks)) {
                std::printf("\n%s: a load read %zu tracks and showed %zu rows, not %d: no figures\n", d.name, s.tracks,
                            s.rows, kDeviceTracks);
                return 1;
            }
        for (const BareSteps& s : bare)
            if (!s.done) {
                std::printf("\n%s: a step of the bare work failed: no figures\n", d.name);
                return 1;
            }
        // The best round of each stands for it.
        const OurSteps o =
            *std::min_element(ours.begin(), ours.end(), [](auto& a, auto& b) { return a.total() < b.total(); });
        const BareSteps b =
            *std::min_element(bare.begin(), bare.end(), [](auto& a, auto& b) { return a.total() < b.total(); });
        double longest = 0;
        for (const OurSteps& s : ours)
            longest = std::max(longest, s.longestMain);
        const double perTrack = bench.residentBytesPerTrack(d);

        std::printf("\n%s: %zu tracks read, %zu rows shown; best of %d rounds\n", d.name, o.tracks, o.rows, kRounds);
        const auto share = [](const char* what, double ms, double total) {
            std::printf("  %-44s %8.1f ms  %5.1f%%\n", what, ms, 100 * ms / total);
        };
        share("built-in playlists and staging", o.stage, o.total());
        share("music-library index", o.index, o.total());
        share("reading playlists and tracks", o.read, o.total());
        share("match against the music library", o.match, o.total());
        share("photos, clean-up, end notice", o.finish, o.total());
        share("source outline and tracks table", o.fill, o.total());
        std::printf("  %-44s %8.1f ms\n", "whole load", o.total());
        std::printf("  bare work:\n");
        share("cp of the library file", b.copy, b.total());
        share(d.sqlite ? "track SELECT in the sqlite3 shell" : "walk over the iTunesDB", b.library, b.total());
        share("XML parse of the music-library file", b.parse, b.total());
        std::printf("  %-44s %8.1f ms\n", "bare work", b.total());
        std::printf("  whole load / bare work: %.2fx (target: at most 1.5x)\n", o.total() / b.total());
        std::printf("  longest main-thread stretch: %.1f ms (target: at most %.0f ms)\n", longest, kMainThreadLimitMs);
        std::printf("  resident memory: %.0f bytes per track (target: at most 2048)\n", perTrack);
    }
    return 0;
}
