// 1,000 tracks of 1 MB from a disk-mode iPod to a folder, beside a bare loop that copies the same
// files the same safe way (each downloaded to a temporary file beside its target, then renamed):
// - the copy engine alone (naming, folder creation, file-exists check, temporary file and rename,
//   record update); target: at most 5% over the bare loop;
// - the whole job as the tracks page runs it: the worker's loop with its imports into the music
//   library, and the progress window and the tracks table on the main thread; target: at most
//   10% over;
// - the same job into a music library that already holds 20,000 tracks, as many users' does
//   (its save and the index update after the loop grow with the library); no target.

#include "GeneratedLibraries.h"
#include "app/main_window/TracksTableModel.h"
#include "app/windows/ActivityController.h"
#include "app/windows/ActivityProgress.h"
#include "app/windows/WindowSupport.h"
#include "devices/iPodDevice.h"
#include "itunes/iTunesLibrary.h"
#include "itunes/iTunesWrapper.h"
#include "media_library/TrackKeys.h"
#include "platform/Folders.h"
#include "platform/MainThread.h"
#include "settings/Settings.h"
#include "transfer/TracksTransfer.h"
#include "transfer/TransferJobs.h"

#include <QApplication>
#include <QTableView>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kTracks = 1000;
constexpr qint64 kTrackBytes = 1 << 20;
constexpr int kLargeLibraryTracks = 20000;

struct Setup {
    QTemporaryDir root;
    std::shared_ptr<iMobileDevice> device;
    TrackList tracks;
    QString destination;

    Setup()
    {
        platform::Folders f;
        f.home = root.path() + "/home";
        f.music = f.home + "/Music";
        f.desktop = f.home + "/Desktop";
        f.config = f.home + "/.config/Tavrel";
        for (const QString& p : {f.home, f.music, f.desktop, f.config})
            QDir().mkpath(p);
        static const platform::FoldersOverride installed(f);   // for the whole run

        const QString mount = root.path() + "/ipod";
        QDir().mkpath(mount);
        // Identity comes from stand-in folders: nothing of the real system is read.
        iPodEnvironment env;
        env.mountInfoPath = root.path() + "/mountinfo";
        env.sysfsRoot = root.path() + "/sys";
        env.preferencesFolder = f.config;
        device = std::make_shared<iPodDevice>(mount, env);
        const QByteArray bytes(kTrackBytes, 'm');
        for (int i = 0; i < kTracks; ++i) {
            const QString location = QString("iPod_Control/Music/F%1/T%2.mp3").arg(i % 50, 2, 10, QChar('0')).arg(i);
            QDir().mkpath(mount + "/" + location.section('/', 0, -2));
            QFile out(mount + "/" + location);
            if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
                std::abort();
            auto t = TrackRecord::create();
            t->setString(TrackKeys::Artist, QString("Artist %1").arg(i / 100));
            t->setString(TrackKeys::Album, QString("Album %1").arg(i / 10));
            t->setString(TrackKeys::Title, QString("Title %1").arg(i));
            t->setInt(TrackKeys::TrackNumber, i % 10 + 1);
            t->setInt(TrackKeys::Pid, i);
            t->setString(TrackKeys::Location, location);
            tracks.push_back(t);
        }

        destination = root.path() + "/dest";
        Settings& s = Settings::settings();
        s.setTrackOrganized(true);
        s.setTransferFilePattern("/$a/$b/$n $t");
        s.setFoType(FileExistsNumberedCopy);
        s.setTransferDestinationPath(destination);
    }
};

// Made at the first use and removed, with its gigabyte of files, before the program ends.
std::unique_ptr<Setup>& setupSlot()
{
    static std::unique_ptr<Setup> s;
    return s;
}

Setup& setup()
{
    std::unique_ptr<Setup>& s = setupSlot();
    if (!s)
        s = std::make_unique<Setup>();
    return *s;
}

// Writes out what the earlier rounds left unwritten, so that no loop copies while the system
// writes back another loop's gigabyte.
void settleDisk(Setup& s)
{
    const int fd = ::open(QFile::encodeName(s.root.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

// Where a loop copies: on the calling (main) thread, or on a thread of its own as a job's
// worker does. A copy's kernel work takes pages that the main thread freed when it removed the
// last round's files, which the thread that freed them gets back faster.
enum class CopyOn { ThisThread, Worker };

// Copies every track with copy(setup, index) into a fresh folder; the seconds taken, or a
// negative value when a copy failed.
template <typename Copy>
double copyAll(Setup& s, const QString& folder, CopyOn on, Copy&& copy)
{
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    settleDisk(s);
    double seconds = -1;
    const auto loop = [&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kTracks; ++i)
            if (!copy(s, folder, i))
                return;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    if (on == CopyOn::Worker)
        std::thread(loop).join();
    else
        loop();
    return seconds;
}

// The bare loop: each file into the same folders as the engine puts it, downloaded to a
// temporary name beside its target and renamed.
double copyBare(Setup& s, CopyOn on)
{
    const QString folder = s.root.path() + "/bare";
    const double seconds = copyAll(s, folder, on, [](Setup& s, const QString& folder, int i) {
        const TrackRecordPtr& t = s.tracks[static_cast<size_t>(i)];
        const QString dir = QString("%1/Artist %2/Album %3").arg(folder).arg(i / 100).arg(i / 10);
        if (!QFileInfo(dir).isDir())
            QDir().mkpath(dir);
        const QString target = QString("%1/%2 Title %3.mp3").arg(dir).arg(i % 10 + 1, 2, 10, QChar('0')).arg(i);
        const QString partial = dir + "/.part";
        return s.device->downloadFile(t->stringValue(TrackKeys::Location), partial) &&
               std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(target).constData()) == 0;
    });
    QDir(folder).removeRecursively();
    return seconds;
}

struct Rounds {
    double ours = std::numeric_limits<double>::infinity();   // the best round of each
    double bare = std::numeric_limits<double>::infinity();
    std::vector<double> ratios;   // ours over bare, round by round
};
Rounds gEngine, gJob, gLargeJob;

// Runs ours and the bare loop in rounds, alternating which goes first, so both meet the same
// state of the page cache and the same load on the machine; the bare loop copies where ours
// does (bareOn). The iteration time is ours. The summary gives the median of the rounds'
// ratios, which a slow spell of the machine moves least as it slows both loops of its round,
// and the best rounds; the counters give the means.
template <typename Ours>
void besideBareLoop(benchmark::State& state, Rounds& rounds, CopyOn bareOn, Ours&& ours)
{
    Setup& s = setup();
    double bareTotal = 0, oursTotal = 0;
    int round = 0;
    for (auto _ : state) {
        double bare, mine;
        if (round++ % 2 == 0) {
            bare = copyBare(s, bareOn);
            mine = ours(s);
        } else {
            mine = ours(s);
            bare = copyBare(s, bareOn);
        }
        if (bare < 0 || mine < 0) {
            state.SkipWithError("a copy failed");
            return;
        }
        state.SetIterationTime(mine);
        bareTotal += bare;
        oursTotal += mine;
        rounds.bare = std::min(rounds.bare, bare);
        rounds.ours = std::min(rounds.ours, mine);
        rounds.ratios.push_back(mine / bare);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["bare_ms"] = bareTotal / n * 1000;
    state.counters["ours_ms"] = oursTotal / n * 1000;
    state.counters["overhead_%"] = (oursTotal / bareTotal - 1) * 100;
    state.SetBytesProcessed(state.iterations() * kTracks * kTrackBytes);
}

void BM_TransferSingleTrackBesideBareLoop(benchmark::State& state)
{
    besideBareLoop(state, gEngine, CopyOn::ThisThread, [](Setup& s) {
        const double seconds = copyAll(s, s.destination, CopyOn::ThisThread, [](Setup& s, const QString&, int i) {
            const TrackRecordPtr t = s.tracks[static_cast<size_t>(i)]->copy();
            return TracksTransfer::transferSingleTrack(t, s.device, false);
        });
        QDir(s.destination).removeRecursively();
        return seconds;
    });
}

// The music library file of kLargeLibraryTracks tracks, written once; its tracks are other
// songs than the device's.
const QString& largeLibraryFile()
{
    static const QString file = [] {
        const QString folder = setup().root.path() + "/large-library";
        std::vector<benchlibraries::Song> songs;
        songs.reserve(kLargeLibraryTracks);
        for (int i = 0; i < kLargeLibraryTracks; ++i)
            songs.push_back({QString("Library Artist %1").arg(i / 200), QString("Library Album %1").arg(i / 12),
                             QString("Library Song %1").arg(i)});
        return benchlibraries::writeMusicLibrary(folder, songs);
    }();
    return file;
}

// The job as the tracks page runs it: the worker's loop, the progress window's modal loop on
// this (the main) thread, the table showing the tracks and the music library importing each,
// into a fresh library or a copy of the large one.
void jobBesideBareLoop(benchmark::State& state, Rounds& rounds, bool largeLibrary)
{
    // Kept to the end of the process: widgets must not outlive the application object.
    static ActivityProgress& progress = *new ActivityProgress;
    static TracksTableModel& model = *new TracksTableModel;
    static QTableView& view = *[] {
        auto* v = new QTableView;
        v->setModel(&model);
        v->resize(900, 600);
        v->show();
        return v;
    }();
    besideBareLoop(state, rounds, CopyOn::Worker, [largeLibrary](Setup& s) {
        QDir(s.destination).removeRecursively();
        QDir().mkpath(s.destination);
        // The tracks are new to the library each round. The application reads the library
        // before it loads a device's tracks, so a job finds it open and its index built.
        iTunesWrapper::closeMusicLibrary();
        iTunesLibrary::itLibrary().resetForTesting();
        const QString libraryFolder = platform::folders().music + "/iTunes";
        QDir(libraryFolder).removeRecursively();
        if (largeLibrary) {
            QDir().mkpath(libraryFolder);
            if (!QFile::copy(largeLibraryFile(), libraryFolder + "/iTunes Music Library.xml"))
                return -1.0;
        }
        iTunesLibrary::itLibrary().loadTracks();
        TransferJob job;
        for (const TrackRecordPtr& t : s.tracks)
            job.tracks.push_back(t->copy());
        model.setTracks(job.tracks);
        view.scrollToTop();
        settleDisk(s);
        const TracksTransfer::TableReload table = [] { model.reloadData(); };
        const auto start = std::chrono::steady_clock::now();
        std::atomic<bool> finished{false};
        std::thread worker([&] {
            TransferJobs::copyTracksProc(job, s.device, progress, table, nullptr);
            finished.store(true);
            platform::wakePolls();
        });
        ActivityController::Show();
        WindowSupport::pollEventLoopUntil([&finished] { return finished.load(); });
        worker.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const bool all = std::all_of(job.tracks.begin(), job.tracks.end(), [](const TrackRecordPtr& t) {
            return t->stringValue(TrackKeys::IconStatus) == TracksTransfer::kIconSucceeded;
        });
        QDir(s.destination).removeRecursively();
        return all ? seconds : -1.0;
    });
}

void BM_TransferJobBesideBareLoop(benchmark::State& state) { jobBesideBareLoop(state, gJob, false); }

void BM_TransferJobIntoALargeLibraryBesideBareLoop(benchmark::State& state)
{
    jobBesideBareLoop(state, gLargeJob, true);
}

}   // namespace

BENCHMARK(BM_TransferSingleTrackBesideBareLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TransferJobBesideBareLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(12);
BENCHMARK(BM_TransferJobIntoALargeLibraryBesideBareLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    iTunesWrapper::closeMusicLibrary();
    setupSlot().reset();
    // target < 0: the figure has no target.
    const auto line = [](const char* what, Rounds& r, double target) {
        if (r.ratios.empty())
            return;
        std::sort(r.ratios.begin(), r.ratios.end());
        const size_t n = r.ratios.size();
        const double median = n % 2 ? r.ratios[n / 2] : (r.ratios[n / 2 - 1] + r.ratios[n / 2]) / 2;
        const QByteArray goal =
            target < 0 ? QByteArray("no target") : "target: at most +" + QByteArray::number(target) + "%";
        std::printf("%d tracks of 1 MB, %zu rounds: %s over the bare safe copy loop %+.1f%% (median of the "
                    "rounds; %s); best rounds: bare %.1f ms, ours %.1f ms (%+.1f%%)\n",
                    kTracks, n, what, (median - 1) * 100, goal.constData(), r.bare * 1000, r.ours * 1000,
                    (r.ours / r.bare - 1) * 100);
    };
    line("transferSingleTrack", gEngine, 5);
    line("the whole job", gJob, 10);
    line("the whole job into a 20,000-track music library", gLargeJob, -1);
    std::fflush(stdout);
    return 0;
}
