// 1,000 tracks of 1 MB from a disk-mode iPod to a folder: once through the copy engine (naming, folder
// creation, file-exists check, temporary file and rename, record update) and once as plain device
// downloads of the same files, so the engine's overhead shows beside the bare copy.

#include "devices/iPodDevice.h"
#include "media_library/TrackKeys.h"
#include "platform/Folders.h"
#include "settings/Settings.h"
#include "transfer/TracksTransfer.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>

namespace {

constexpr int kTracks = 1000;
constexpr qint64 kTrackBytes = 1 << 20;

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

Setup& setup()
{
    static Setup* s = new Setup();
    return *s;
}

double gBestEngine = std::numeric_limits<double>::infinity();
double gBestDirect = std::numeric_limits<double>::infinity();

// Copies every track with copy(setup, index) into a fresh folder; the seconds taken, or a
// negative value when a copy failed.
template <typename Copy>
double copyAll(Setup& s, const QString& folder, Copy&& copy)
{
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kTracks; ++i)
        if (!copy(s, folder, i))
            return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each round copies the tracks once directly and once through the engine, so both meet the
// same state of the page cache and the same load on the machine; the iteration time is the
// engine's. The summary compares the best rounds, the counters the means.
void BM_TransferSingleTrackBesideDirectDownload(benchmark::State& state)
{
    Setup& s = setup();
    const QString directFolder = s.root.path() + "/direct";
    double directTotal = 0, engineTotal = 0;
    const auto copyDirect = [&] {
        const double seconds = copyAll(s, directFolder, [](Setup& s, const QString& folder, int i) {
            const TrackRecordPtr& t = s.tracks[static_cast<size_t>(i)];
            return s.device->downloadFile(t->stringValue(TrackKeys::Location), folder + QString("/T%1.mp3").arg(i));
        });
        QDir(directFolder).removeRecursively();
        return seconds;
    };
    const auto copyThroughEngine = [&] {
        const double seconds = copyAll(s, s.destination, [](Setup& s, const QString&, int i) {
            const TrackRecordPtr t = s.tracks[static_cast<size_t>(i)]->copy();
            return TracksTransfer::transferSingleTrack(t, s.device, false);
        });
        QDir(s.destination).removeRecursively();
        return seconds;
    };
    int round = 0;
    for (auto _ : state) {
        // Alternating which goes first evens out what the one before leaves behind.
        double direct, engine;
        if (round++ % 2 == 0) {
            direct = copyDirect();
            engine = copyThroughEngine();
        } else {
            engine = copyThroughEngine();
            direct = copyDirect();
        }
        if (direct < 0 || engine < 0) {
            state.SkipWithError("a copy failed");
            return;
        }
        state.SetIterationTime(engine);
        directTotal += direct;
        engineTotal += engine;
        gBestDirect = std::min(gBestDirect, direct);
        gBestEngine = std::min(gBestEngine, engine);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["direct_ms"] = directTotal / n * 1000;
    state.counters["engine_ms"] = engineTotal / n * 1000;
    state.counters["overhead_%"] = (engineTotal / directTotal - 1) * 100;
    state.SetBytesProcessed(state.iterations() * kTracks * kTrackBytes);
}

} // namespace

BENCHMARK(BM_TransferSingleTrackBesideDirectDownload)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gBestEngine < std::numeric_limits<double>::infinity() && gBestDirect < std::numeric_limits<double>::infinity())
        std::printf("%d tracks of 1 MB, best round: direct download %.1f ms, through the engine %.1f ms, "
                    "overhead %+.1f%% (target: at most +10%%)\n",
                    kTracks,
                    gBestDirect * 1000, gBestEngine * 1000, (gBestEngine / gBestDirect - 1) * 100);
    return 0;
}
