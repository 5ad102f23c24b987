// Copying from a disk-mode iPod to a local folder: one 200 MB file and 1,000 files of 100 KB,
// through iPodDevice::downloadFile and through `cp` of the same files, in the same run. At the
// end the throughput of each copy is printed beside that of `cp`.
//
//   bench_ipod_copy [benchmark flags] [--work_dir=FOLDER] [--volume_dir=FOLDER]
//
// On a busy machine, --benchmark_repetitions=5 compares medians.
//
// The destination is made below --work_dir (default: the system's temporary folder), the volume
// below --volume_dir (default: the same folder). A volume on another file system (say /dev/shm)
// makes both copies go through user space, as from a real iPod's FAT volume. Both copies read
// and write the same file systems.
#include "BenchSupport.h"
#include "devices/iPodDevice.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Times iPodDevice::downloadFile against a spawned cp on the same source files. A single Volume,
// built when the first benchmark asks for it, holds a made-up iPod folder tree, the destination
// and the device object. Each benchmark copies into the destination and empties it with the clock
// stopped. main sets the two folder options before the run, since Volume reads them while it is
// built.
extern char** environ;

namespace {

constexpr qint64 kLargeBytes = 200ll * 1000 * 1000;
constexpr int kSmallCount = 1000;
constexpr qint64 kSmallBytes = 100 * 1000;

QString g_workDir = QDir::tempPath();
// Empty means that the volume goes below g_workDir.
QString g_volumeDir;

// Owns both temporary folders, which are removed with it. Source and destination are separate so
// that they can lie on different file systems.
struct Volume {
    QTemporaryDir dir;
    QTemporaryDir volumeDir;
    QString mount;
    QString out;
    // Relative to mount and without a leading slash, so the full path is mount + "/" + large.
    QString large;                // device path
    std::vector<QString> small;   // device paths
    std::unique_ptr<iPodDevice> device;

    Volume()
        : dir(g_workDir + "/bench_ipod_copy-XXXXXX"),
          volumeDir((g_volumeDir.isEmpty() ? g_workDir : g_volumeDir) + "/bench_ipod_volume-XXXXXX")
    {
        mount = volumeDir.path() + "/IPOD";
        out = dir.path() + "/out";
        QDir().mkpath(mount + "/iPod_Control/Music/F00");
        QDir().mkpath(mount + "/iPod_Control/Music/F01");
        QDir().mkpath(out);
        std::mt19937_64 random(42);
        auto fill = [&](const QString& path, qint64 size) { writeRandomFile(path, size, random); };
        large = "iPod_Control/Music/F00/LARGE.m4v";
        fill(mount + "/" + large, kLargeBytes);
        for (int i = 0; i < kSmallCount; ++i) {
            // Padded to four digits: i = 42 gives S0042.mp3.
            small.push_back(QString("iPod_Control/Music/F01/S%1.mp3").arg(i, 4, 10, QChar('0')));
            fill(mount + "/" + small.back(), kSmallBytes);
        }
        // None of these three paths is created here, so what the machine itself has in such places
        // does not enter the measurement.
        iPodEnvironment env;
        env.mountInfoPath = dir.path() + "/no-mountinfo";
        env.sysfsRoot = dir.path() + "/no-sys";
        env.preferencesFolder = dir.path() + "/no-preferences";
        device = std::make_unique<iPodDevice>(mount, env);
    }

    // The folder is made again at once because cp needs an existing folder when it copies many
    // files.
    void clearOut() const
    {
        QDir(out).removeRecursively();
        QDir().mkpath(out);
    }
};

// The files are written once, on the first call, and all four benchmarks read the same ones.
Volume& volume()
{
    static Volume v;
    return v;
}

// Starts cp directly, without a shell, so spaces or special characters in paths need no quoting.
// True means that cp ran and ended with status 0.
bool runCp(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    std::string cp = "cp";
    argv.push_back(cp.data());
    // The argument array needs pointers to writable text, so the strings are copied. The copy must
    // stay unchanged while argv points into it.
    std::vector<std::string> copy = args;
    for (std::string& a : copy)
        argv.push_back(a.data());
    // The array must end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid;
    // Looks cp up in PATH and passes on this process's environment. A nonzero result means that no
    // child was started, so there is nothing to wait for.
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    // The exit status has a meaning only after a normal exit, so that is tested first; a cp ended
    // by a signal counts as failed.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void LargeFile_iPodDevice(benchmark::State& state)
{
    Volume& v = volume();
    for (auto _ : state) {
        if (!v.device->downloadFile(v.large, v.out + "/LARGE.m4v"))
            state.SkipWithError("download failed");
        // Removing the copy is not part of the measured time.
        state.PauseTiming();
        v.clearOut();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kLargeBytes);
}

void LargeFile_cp(benchmark::State& state)
{
    Volume& v = volume();
    // Built before the loop, so the string conversions are not timed. Starting the cp process is.
    const std::vector<std::string> args = {(v.mount + "/" + v.large).toStdString(),
                                           (v.out + "/LARGE.m4v").toStdString()};
    for (auto _ : state) {
        if (!runCp(args))
            state.SkipWithError("cp failed");
        state.PauseTiming();
        v.clearOut();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kLargeBytes);
}

void SmallFiles_iPodDevice(benchmark::State& state)
{
    Volume& v = volume();
    // The target paths are worked out beforehand, so that the loop times the downloads and not the
    // string work.
    std::vector<QString> targets;
    for (const QString& p : v.small)
        targets.push_back(v.out + "/" + p.section('/', -1));
    for (auto _ : state) {
        // One iteration is the whole set of 1,000 files, 100,000,000 bytes.
        for (size_t i = 0; i < v.small.size(); ++i)
            if (!v.device->downloadFile(v.small[i], targets[i]))
                state.SkipWithError("download failed");
        state.PauseTiming();
        v.clearOut();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kSmallCount * kSmallBytes);
}

// A single cp process copies all the files, so the cost of starting it falls once on each
// iteration and not on each file.
void SmallFiles_cp(benchmark::State& state)
{
    Volume& v = volume();
    std::vector<std::string> args;
    for (const QString& p : v.small)
        args.push_back((v.mount + "/" + p).toStdString());
    // The destination comes last, as cp expects with several sources.
    args.push_back((v.out + "/").toStdString());
    for (auto _ : state) {
        if (!runCp(args))
            state.SkipWithError("cp failed");
        state.PauseTiming();
        v.clearOut();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kSmallCount * kSmallBytes);
}

// Real time is needed because cp works in a child process, whose CPU time is not counted for this
// one. It also puts "/real_time" into the names that main looks up.
BENCHMARK(LargeFile_iPodDevice)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(LargeFile_cp)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SmallFiles_iPodDevice)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SmallFiles_cp)->UseRealTime()->Unit(benchmark::kMillisecond);

}   // namespace

int main(int argc, char** argv)
{
    // Removes the benchmark library's flags first, so whatever is left must be one of the two
    // folder options.
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--work_dir=", 0) == 0)
            g_workDir = QString::fromStdString(arg.substr(11));
        else if (arg.rfind("--volume_dir=", 0) == 0)
            g_volumeDir = QString::fromStdString(arg.substr(13));
        else {
            // 13, used just above, is the length of "--volume_dir=". An argument that fits neither
            // option stops the program before any files are written.
            std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
            return 1;
        }
    }
    // Each row pairs an iPodDevice benchmark with its cp counterpart by full name, so these
    // strings have to follow the function names above.
    BesideReporter reporter("Throughput beside cp (target: at least 95%):", "iPodDevice", "cp",
                            {{"LargeFile", "LargeFile_iPodDevice/real_time", "LargeFile_cp/real_time"},
                             {"SmallFiles", "SmallFiles_iPodDevice/real_time", "SmallFiles_cp/real_time"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
