// Downloading from an iOS device through usbmuxd: one 100 MB file and 1,000 files of 100 KB,
// through iPhoneDevice::downloadFile (the path of the loader, the transfers and the previews: 256
// KiB chunks over the libimobiledevice framework), beside a bare loop of 256 KiB afc_file_read
// calls of libimobiledevice on the same device, in the same run. Both write each file the same
// way (a temporary file renamed into place), so the two read loops are what differs. The
// framework's own read loop and the device file service's copy (AFCDirectoryAccess::
// copyRemoteFile, over the same framework) are measured beside them. The device is the
// usbmuxd stand-in of the tests, started here on a private socket; this process points
// libusbmuxd at it. At the end the throughput of the framework's loop is printed beside the bare
// loop's.
//
//   bench_usbmuxd_download [benchmark flags] [--work_dir=FOLDER]
//
// On a busy machine, --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// compares medians of interleaved runs.
#include "BenchSupport.h"
#include "FrameworkDownload.h"

#include "device_services/AFCDirectoryAccess.h"
#include "device_services/AMDevice.h"
#include "device_services/AMService.h"
#include "device_services/LibimobiledeviceFramework.h"
#include "devices/iPhoneDevice.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <benchmark/benchmark.h>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>
#include <usbmuxd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr qint64 kLargeBytes = 100ll * 1000 * 1000;
constexpr int kSmallCount = 1000;
constexpr qint64 kSmallBytes = 100 * 1000;
const char* const kUdid = "00008030-001A2B3C4D5E6F70";
const char* const kHostId = "5B3C0E1E-0F8A-4C1D-9E63-6E2F8A1B2C3D";

// Read when Bench is built, so a change after the first call of bench() has no effect on the
// folder.
QString g_workDir = QDir::tempPath();

bool fail(const char* what)
{
    std::fprintf(stderr, "bench_usbmuxd_download: %s\n", what);
    return false;
}

// The stand-in over a media folder holding the files, and the device's file service reached
// both ways.
struct Bench {
    // Declared first, so it is destroyed last, after the members that use files below it.
    QTemporaryDir dir{g_workDir + "/bench_usbmuxd-XXXXXX"};
    QString media;
    QString out;
    QProcess standin;
    std::vector<QString> small;   // device paths

    std::shared_ptr<LibimobiledeviceFramework> framework;
    std::shared_ptr<AMDevice> device;
    std::unique_ptr<AMService> service;
    // Opened by openFramework and used by frameworkCopy; the destructor closes it through the
    // framework.
    afc_connection afc;
    std::unique_ptr<AFCMediaDirectory> mediaArea;
    std::unique_ptr<iPhoneDevice> phone;

    // These two belong to Bench as raw handles and are freed by hand in the destructor.
    idevice_t bareDevice = nullptr;
    afc_client_t bare = nullptr;
    bool ready = false;

    Bench() { ready = makeFiles() && startStandin() && openFramework() && openBare(); }
    ~Bench()
    {
        if (afc)
            framework->AFCConnectionClose(afc);
        // The client goes before the device handle it was opened on.
        if (bare)
            afc_client_free(bare);
        if (bareDevice)
            idevice_free(bareDevice);
        standin.terminate();
        // Gives the process up to 10 seconds to end, so that it is normally gone before its folder
        // is removed.
        standin.waitForFinished(10000);
    }

    bool makeFiles()
    {
        media = dir.path() + "/media";
        out = dir.path() + "/out";
        QDir().mkpath(media + "/Small");
        QDir().mkpath(out);
        // The fixed seed starts the generator alike in each run. One generator serves all the
        // files, so its state moves on from file to file.
        std::mt19937_64 random(42);
        if (!writeRandomFile(media + "/large.m4v", kLargeBytes, random))
            return fail("cannot write the large file");
        for (int i = 0; i < kSmallCount; ++i) {
            // The number is padded to four digits: i = 7 gives /Small/S0007.mp3. The path starts
            // at the media folder, so media + path is the file on this machine.
            small.push_back(QString("/Small/S%1.mp3").arg(i, 4, 10, QChar('0')));
            if (!writeRandomFile(media + small.back(), kSmallBytes, random))
                return fail("cannot write the small files");
        }
        return true;
    }

    bool startStandin()
    {
        const QJsonObject device{{"udid", kUdid},
                                 {"media_folder", media},
                                 {"pair_record", QJsonObject{{"HostID", kHostId}}}};
        QFile config(dir.path() + "/config.json");
        if (!config.open(QIODevice::WriteOnly) ||
            config.write(QJsonDocument(QJsonObject{{"devices", QJsonArray{device}}}).toJson()) < 0)
            return fail("cannot write the stand-in's configuration");
        // Closing writes out what is buffered, so the child process finds the whole configuration
        // when it starts.
        config.close();
        // A Unix socket path may hold only about 100 bytes, and the work folder's path counts
        // towards that.
        const QString socket = dir.path() + "/mux";
        standin.setProgram(TAVREL_PYTHON3);
        standin.setArguments({TAVREL_USBMUXD_STANDIN, "serve", "--socket", "UNIX:" + socket, "--config",
                              config.fileName(), "--log", dir.path() + "/requests.jsonl"});
        standin.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        standin.start();
        // Waits up to 15 seconds for the first output, which must begin with "ready". A timeout or
        // another first line counts as failure.
        if (!standin.waitForReadyRead(15000) || !standin.readLine().startsWith("ready"))
            return fail("the stand-in did not start");
        // Only this benchmark process talks to the stand-in.
        qputenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket).toUtf8());
        return true;
    }

    // Makes one AMDevice and shares it among the file service, the media area and the
    // iPhoneDevice, so the three framework copies work on the same device object.
    bool openFramework()
    {
        framework = std::make_shared<LibimobiledeviceFramework>();
        am_device handle;
        am_device_notification subscription;
        if (framework->AMDeviceNotificationSubscribe(
                [&](const am_device_notification_callback_info& info) {
                    if (info.msg == ADNCI_MSG_CONNECTED)
                        handle = info.dev;
                },
                subscription) != 0)
            return fail("no subscription");
        QElapsedTimer t;
        t.start();
        // Handles Qt events in slices of at most 20 ms until the callback has filled handle or 15
        // seconds have passed.
        while (!handle && t.elapsed() < 15000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (!handle || !(device = AMDevice::deviceFrom(framework, handle)))
            return fail("the device did not arrive");
        service = device->factoryBracket([&] { return AMService::initWithName("com.apple.afc", *device); });
        // Zero means success here, and afc is filled in by the call.
        if (!service || framework->AFCConnectionOpen(service->service(), afc) != 0)
            return fail("no file service through the framework");
        if (!(mediaArea = device->newAFCMediaDirectory()))
            return fail("no media area");
        phone = std::make_unique<iPhoneDevice>();
        if (!phone->createWithDevice(device, false) || !phone->connect(false))
            return fail("no iOS device over the framework");
        return true;
    }

    // Goes from device to lockdown to session to service by hand, sharing no handle with
    // openFramework. A failure leaves bareDevice to the destructor.
    bool openBare()
    {
        // The option limits the lookup to devices that usbmuxd reports over USB, leaving out
        // network ones.
        if (idevice_new_with_options(&bareDevice, kUdid, IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS)
            return fail("idevice_new");
        lockdownd_client_t lockdown = nullptr;
        // This call does no pairing handshake, which is why the session is started separately
        // below.
        if (lockdownd_client_new(bareDevice, &lockdown, "bench") != LOCKDOWN_E_SUCCESS)
            return fail("lockdownd_client_new");
        char* session = nullptr;
        lockdownd_service_descriptor_t descriptor = nullptr;
        // Each call needs the result of the one before, so the chain stops at the first failure.
        // bare is set only by the last call.
        const bool started = lockdownd_start_session(lockdown, kHostId, &session, nullptr) == LOCKDOWN_E_SUCCESS &&
                             lockdownd_start_service(lockdown, "com.apple.afc", &descriptor) == LOCKDOWN_E_SUCCESS &&
                             afc_client_new(bareDevice, descriptor, &bare) == AFC_E_SUCCESS;
        lockdownd_service_descriptor_free(descriptor);
        // The lockdown session is needed just for starting the service. The AFC client has its own
        // connection and stays usable after the session and the lockdown client are gone.
        if (session)
            lockdownd_stop_session(lockdown, session);
        free(session);
        lockdownd_client_free(lockdown);
        return started ? true : fail("no file service through libimobiledevice");
    }

    // Drops the error text, as the benchmark needs only success or failure.
    bool frameworkCopy(const QString& devicePath, const QString& target, std::vector<char>& buffer) const
    {
        QString error;
        return frameworkdownload::download(*framework, afc, devicePath, target, buffer, error);
    }

    // The unused buffer is there so that the signature fits Copy.
    bool deviceCopy(const QString& devicePath, const QString& target, std::vector<char>& /*buffer*/) const
    {
        return phone->downloadFile(devicePath, target);
    }

    bool fileServiceCopy(const QString& devicePath, const QString& target, std::vector<char>& /*buffer*/) const
    {
        return mediaArea->copyRemoteFile(devicePath, target);
    }

    // The bare loop: afc_file_read until it answers no bytes, each chunk written out the same way
    // as the framework's loop writes it (a temporary file renamed into place at the end).
    bool bareCopy(const QString& devicePath, const QString& target, std::vector<char>& buffer) const
    {
        uint64_t file = 0;
        if (afc_file_open(bare, devicePath.toUtf8().constData(), AFC_FOPEN_RDONLY, &file) != AFC_E_SUCCESS)
            return false;
        // This local hides the member out. The temporary file lies beside the target, so the
        // rename stays within one file system.
        QTemporaryFile out(target + ".part-XXXXXX");
        bool ok = out.open();
        // Ends on an empty read or on a failure. With full reads of 256 KiB, 100,000,000 bytes
        // take 382 reads and one more that answers zero; a small file takes one and the empty one.
        while (ok) {
            uint32_t got = 0;
            if (afc_file_read(bare, file, buffer.data(), static_cast<uint32_t>(buffer.size()), &got) != AFC_E_SUCCESS)
                ok = false;
            else if (got == 0)
                break;
            else
                ok = out.write(buffer.data(), got) == got;
        }
        // Closed after a failed read or write too, so that no handle stays open on the device.
        afc_file_close(bare, file);
        // The flush brings out late write errors before the file gets its final name.
        ok = ok && out.flush() && out.rename(target);
        // Once renamed, the file must outlive this object; after a failure the partial file is
        // deleted with it.
        out.setAutoRemove(!ok);
        return ok;
    }

    // Runs between iterations because the rename in bareCopy does not replace an existing target.
    void clearOut() const
    {
        QDir(out).removeRecursively();
        QDir().mkpath(out);
    }
};

// Built once and shared by all the benchmarks, so the setup is not repeated. If it failed, later
// calls get the same object with ready false.
Bench& bench()
{
    static Bench b;
    return b;
}

// Which copy a benchmark runs.
using Copy = bool (Bench::*)(const QString& devicePath, const QString& target, std::vector<char>& buffer) const;

void Download(benchmark::State& state, bool large, Copy copy)
{
    Bench& b = bench();
    if (!b.ready) {
        state.SkipWithError("no device");
        return;
    }
    // Allocated once, outside the timed loop, and reused for each file.
    std::vector<char> buffer(frameworkdownload::kChunk);
    for (auto _ : state) {
        if (large) {
            if (!(b.*copy)("/large.m4v", b.out + "/large.m4v", buffer))
                state.SkipWithError("download failed");
        } else {
            for (const QString& p : b.small) {
                // The part after the last slash names the target: /Small/S0007.mp3 becomes
                // S0007.mp3 in the out folder.
                if (!(b.*copy)(p, b.out + "/" + p.section('/', -1), buffer)) {
                    state.SkipWithError("download failed");
                    // Leaves the loop over the files only; the cleanup below still runs, and the
                    // skipped state then ends the outer loop.
                    break;
                }
            }
        }
        // Deleting the copies is kept out of the measured time.
        state.PauseTiming();
        b.clearOut();
        state.ResumeTiming();
    }
    // Both cases come to 100,000,000 bytes an iteration: one large file, or 1,000 times 100,000.
    state.SetBytesProcessed(state.iterations() * (large ? kLargeBytes : kSmallCount * kSmallBytes));
}

BENCHMARK_CAPTURE(Download, LargeFile_iPhoneDevice, true, &Bench::deviceCopy)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Download, LargeFile_Framework, true, &Bench::frameworkCopy)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Download, LargeFile_copyRemoteFile, true, &Bench::fileServiceCopy)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Download, LargeFile_afc_file_read, true, &Bench::bareCopy)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Download, SmallFiles_iPhoneDevice, false, &Bench::deviceCopy)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Download, SmallFiles_Framework, false, &Bench::frameworkCopy)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Download, SmallFiles_copyRemoteFile, false, &Bench::fileServiceCopy)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Download, SmallFiles_afc_file_read, false, &Bench::bareCopy)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}   // namespace

int main(int argc, char** argv)
{
    // Must exist before openFramework handles events.
    QCoreApplication app(argc, argv);
    // Takes the library's own flags out of argv, so the loop below sees only what remains.
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--work_dir=", 0) == 0) {
            // 11 is the length of "--work_dir=".
            g_workDir = QString::fromStdString(arg.substr(11));
        } else {
            std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
            return 1;
        }
    }
    // The names must match the registrations exactly: function, capture name and the /real_time
    // ending. Renaming a benchmark means changing it here as well.
    BesideReporter reporter(
        "Throughput beside the bare afc_file_read loop (target: at least 90%):", "iPhoneDevice", "afc_file_read",
        {{"LargeFile", "Download/LargeFile_iPhoneDevice/real_time", "Download/LargeFile_afc_file_read/real_time"},
         {"SmallFiles", "Download/SmallFiles_iPhoneDevice/real_time", "Download/SmallFiles_afc_file_read/real_time"},
         {"LargeFile", "Download/LargeFile_Framework/real_time", "Download/LargeFile_afc_file_read/real_time",
          "framework"},
         {"SmallFiles", "Download/SmallFiles_Framework/real_time", "Download/SmallFiles_afc_file_read/real_time",
          "framework"},
         {"LargeFile", "Download/LargeFile_copyRemoteFile/real_time", "Download/LargeFile_afc_file_read/real_time",
          "copyRemoteFile"},
         {"SmallFiles", "Download/SmallFiles_copyRemoteFile/real_time", "Download/SmallFiles_afc_file_read/real_time",
          "copyRemoteFile"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
