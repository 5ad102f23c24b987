// The device services over the libimobiledevice framework, driven against the usbmuxd stand-in:
// each scenario runs in a process of its own (libusbmuxd keeps per-process state), prints what
// the test compares with the stand-in's log and folders, and exits non-zero with a "FAIL:" line
// on the first unexpected answer. The test points the process at the stand-in through
// USBMUXD_SOCKET_ADDRESS; nothing here reads it.
//
//   framework_driver events UDID LATER_UDID
//   framework_driver values UDID
//   framework_driver nopair UDID
//   framework_driver afc UDID LOCAL_FOLDER
//   framework_driver vend UDID BUNDLE_ID VendDocuments|VendContainer FOLDER
//   framework_driver lookup UDID
//   framework_driver service UDID NAME
//   framework_driver download UDID DEVICE_PATH LOCAL_PATH
//   framework_driver read UDID DEVICE_PATH
//   framework_driver removal UDID
#include "device_services/AFCApplicationDirectory.h"
#include "device_services/AFCDirectoryAccess.h"
#include "device_services/AMApplication.h"
#include "device_services/AMDevice.h"
#include "device_services/AMService.h"
#include "device_services/Kestrova.h"
#include "device_services/LibimobiledeviceFramework.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Default limit for spinUntil, in milliseconds. The long wait in events passes its own 30000,
// because that one depends on the test acting in the meantime.
constexpr int kWaitMs = 20000;

void say(const QString& line)
{
    std::printf("%s\n", qPrintable(line));
    // Standard output is fully buffered when it goes to a pipe. Without the flush a reader would
    // not see a cue such as "waiting" while the scenario is still running.
    std::fflush(stdout);
}

// std::exit does not unwind the stack, so a Session or a connection local to the scenario is not
// destroyed on this path.
[[noreturn]] void fail(const QString& why)
{
    say(QStringLiteral("FAIL: ") + why);
    std::exit(1);
}

// The text is built by the caller before the call, even when the condition holds, so it must be
// valid to build in the good case too.
void expect(bool condition, const QString& why)
{
    if (!condition)
        fail(why);
}

// Makes an absent string visible in the output. An absent value and the literal string "none"
// print alike.
QString text(const std::optional<QString>& s) { return s.value_or(QStringLiteral("none")); }

// Prints the 32-bit pattern without a prefix: a status of -1 goes through quint32 and comes out as
// ffffffff.
QString hex(int32_t status) { return QString::number(static_cast<quint32>(status), 16); }

// Polls the condition between slices of event handling on the calling thread. The condition is
// asked again after the loop, so one that came true in the last slice still counts. It is
// therefore called at least twice and must bear repetition. A condition that stays false turns
// this into a plain pause of ms milliseconds with events running.
bool spinUntil(const std::function<bool()>& done, int ms = kWaitMs)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

QString ioStatus(ServiceConnection::IOStatus status)
{
    // There is no default branch, so a compiler that checks switches can point out a new
    // enumerator. Failed leaves the switch and shares the final return.
    switch (status) {
    case ServiceConnection::IOStatus::Ok:
        return QStringLiteral("ok");
    case ServiceConnection::IOStatus::TimedOut:
        return QStringLiteral("timed out");
    case ServiceConnection::IOStatus::Closed:
        return QStringLiteral("closed by the device");
    case ServiceConnection::IOStatus::Failed:
        break;
    }
    return QStringLiteral("failed");
}

// Needs the application object made in main, whose thread is the one meant here.
bool onMainThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// Counts the arrivals and removals the registry tells of, and prints them when asked to.
class PrintingListener : public KestrovaListener {
public:
    void deviceConnected(const std::shared_ptr<AMDevice>& device) override
    {
        // Counted whether or not printing is on, since the waits in the scenarios look at the
        // counters.
        ++arrivals;
        // The values go into one arg call, which fills the places in a single pass. A device name
        // that itself contains "%3" is then left as it is.
        if (printing)
            say(QStringLiteral("added %1 name=%2 main=%3")
                    .arg(text(device->udid()), text(device->deviceName()), onMainThread() ? "yes" : "no"));
    }
    void deviceDisconnected(const std::shared_ptr<AMDevice>& device) override
    {
        ++removals;
        // "forgotten=yes" means that the handle is already zero when the removal is told. The UDID
        // is still read from the same object.
        if (printing)
            say(QStringLiteral("removed %1 forgotten=%2 main=%3")
                    .arg(text(device->udid()), device->handle() ? "no" : "yes", onMainThread() ? "yes" : "no"));
    }
    bool printing = false;
    int arrivals = 0;
    int removals = 0;
};

// Members are built in the order written, so the framework exists by the time the registry is made
// from it, and they are destroyed in reverse.
struct Session {
    std::shared_ptr<LibimobiledeviceFramework> framework = std::make_shared<LibimobiledeviceFramework>();
    std::unique_ptr<Kestrova> registry = std::make_unique<Kestrova>(framework);
    std::shared_ptr<PrintingListener> listener = std::make_shared<PrintingListener>();

    // The first device the registry lists.
    std::shared_ptr<AMDevice> device()
    {
        registry->setListener(listener);
        // Ends the run at once on a failed subscription, instead of letting it show as a device
        // that did not arrive within 20 seconds.
        expect(registry->subscribed(), "the registry did not subscribe");
        expect(spinUntil([&] { return !registry->devices().empty(); }), "no device arrived");
        return registry->devices().front();
    }
};

// A file-service connection on a started service of the device.
struct FileService {
    // Held beside afc because the file connection is opened on this service's own connection. Both
    // live as long as the struct.
    std::unique_ptr<AMService> service;
    afc_connection afc;
};

FileService openFileService(Session& s, AMDevice& device, const QString& name)
{
    FileService f;
    // The service is started inside the device's bracket, and what the callback returns comes out
    // of it. A null result stands for any failure on the way, which lasterror then has to explain.
    f.service = device.factoryBracket([&] { return AMService::initWithName(name, device); });
    expect(f.service != nullptr, QStringLiteral("%1 did not start: %2").arg(name, text(device.lasterror())));
    // Zero is success, and f.afc is filled in by the call.
    const int32_t status = s.framework->AFCConnectionOpen(f.service->service(), f.afc);
    expect(status == 0, QStringLiteral("AFCConnectionOpen: %1").arg(status));
    return f;
}

// The bytes the stand-in's tests write, so both sides can check them.
QByteArray pattern(int size)
{
    QByteArray out(size, '\0');
    // Byte i is bits 13 to 20 of i * 2654435761. For i = 0 that is 0, for i = 1 it is 0xBB and for
    // i = 2 it is 0x77. The 64-bit product cannot overflow for an int index. The sequence repeats
    // only after 2 MiB, so a chunk lost or misplaced in a 600 KiB copy shows up.
    for (int i = 0; i < size; ++i)
        out[i] = static_cast<char>(((static_cast<uint64_t>(i) * 2654435761u) % (1ull << 32) >> 13) & 0xFF);
    return out;
}

afc_file_ref openFile(MobileDeviceFramework& f, const afc_connection& afc, const QString& path, int64_t mode)
{
    // Starts at zero so that a call which reports success without giving a reference is caught as
    // well.
    afc_file_ref file = 0;
    const int32_t status = f.AFCFileRefOpen(afc, path, mode, file);
    expect(status == 0 && file != 0, QStringLiteral("AFCFileRefOpen(%1, %2): %3").arg(path).arg(mode).arg(status));
    return file;
}

int events(const QStringList& args)
{
    expect(args.size() == 2, "events UDID LATER_UDID");
    Session s;
    // Switched on before the listener is handed over, otherwise the announcement of the present
    // device could go by unprinted.
    s.listener->printing = true;
    s.registry->setListener(s.listener);
    expect(spinUntil([&] { return s.listener->arrivals >= 1; }), "the present device was not announced");
    // A later registry on the same framework, and one on a framework of its own, hear of the
    // present device too.
    for (const auto& framework : {s.framework, std::make_shared<LibimobiledeviceFramework>()}) {
        // Both frameworks are made before the first pass and live until the loop ends, while each
        // registry is gone at the end of its own pass.
        Kestrova other(framework);
        // Printing stays off for this listener, so the output shows each arrival once, through the
        // session's own listener.
        auto heard = std::make_shared<PrintingListener>();
        other.setListener(heard);
        expect(spinUntil([&] { return heard->arrivals >= 1; }), "a later registry heard of no device");
        say(QStringLiteral("later registry %1 heard %2")
                .arg(framework == s.framework ? "on the same framework" : "on another framework",
                     text(other.devices().front()->udid())));
    }
    // The cue for the test, given once the extra registries are gone. From here three arrivals are
    // expected in all: the present device, the later one, and the later one again after its
    // removal.
    say(QStringLiteral("waiting"));
    // The test attaches the later device now, detaches it and attaches it again.
    expect(spinUntil([&] { return s.listener->removals >= 1 && s.listener->arrivals >= 3; }, 30000),
           "no removal and second arrival were announced");
    // Whatever else libusbmuxd says meanwhile (the network device) is handled before the list is read.
    spinUntil([] { return false; }, 300);
    QStringList listed;
    for (const auto& d : s.registry->devices())
        listed << text(d->udid());
    say(QStringLiteral("listed %1").arg(listed.join(' ')));
    return 0;
}

int values(const QStringList& args)
{
    expect(args.size() == 1, "values UDID");
    Session s;
    std::shared_ptr<AMDevice> device = s.device();
    say(QStringLiteral("device name=%1 udid=%2").arg(text(device->deviceName()), text(device->udid())));
    say(QStringLiteral("SerialNumber=%1").arg(text(device->serialNumber())));
    const std::optional<QVariant> usage = device->allDeviceValuesForDomain(QStringLiteral("com.apple.disk_usage"));
    // Checked before use: the domain has to come back as a map, not as a single value.
    expect(usage && usage->typeId() == QMetaType::QVariantMap, "no disk_usage domain");
    // The capacity is read as a 64-bit number, as disk sizes do not fit into 32 bits. A missing
    // key would print as 0.
    say(QStringLiteral("disk_usage keys=%1 TotalDiskCapacity=%2")
            .arg(usage->toMap().size())
            .arg(usage->toMap().value(QStringLiteral("TotalDiskCapacity")).toLongLong()));
    const std::optional<QVariant> missing = device->deviceValueForKey(QStringLiteral("NoSuchKey"));
    say(QStringLiteral("NoSuchKey=%1 lasterror=%2").arg(missing ? "present" : "none", text(device->lasterror())));
    // The lookups above were made without connecting by hand, so each must have closed the
    // connection and session it needed.
    expect(!device->connected() && !device->insession(), "the lookups left the device connected");
    return 0;
}

int nopair(const QStringList& args)
{
    expect(args.size() == 1, "nopair UDID");
    Session s;
    std::shared_ptr<AMDevice> device = s.device();
    say(QStringLiteral("device name=%1 udid=%2").arg(text(device->deviceName()), text(device->udid())));
    // The result is printed and not required, because the refusal is what this scenario is about.
    const std::optional<QVariant> name = device->deviceValueForKey(QStringLiteral("DeviceName"));
    say(QStringLiteral("DeviceName=%1 lasterror=%2").arg(name ? "present" : "none", text(device->lasterror())));
    // The session start itself, without the bracket's closing disconnect clearing its text.
    expect(device->deviceConnect(), "connect");
    const bool started = device->startSession();
    say(QStringLiteral("session started=%1 lasterror=%2").arg(started ? "yes" : "no", text(device->lasterror())));
    // The disconnect has to succeed whether or not the session was started.
    expect(device->deviceDisconnect(), "disconnect");
    return 0;
}

int afc(const QStringList& args)
{
    expect(args.size() == 2, "afc UDID LOCAL_FOLDER");
    Session s;
    std::shared_ptr<AMDevice> device = s.device();
    std::unique_ptr<AFCMediaDirectory> media = device->newAFCMediaDirectory();
    expect(media != nullptr, QStringLiteral("no media area: %1").arg(text(device->lasterror())));
    const QString local = args[1];

    // Opened for writing over an existing file: what is written is all that stays.
    std::unique_ptr<AFCFileReference> file = media->openForWrite(QStringLiteral("/hello.txt"));
    // Each step runs only if the one before it succeeded, and a null file stops the chain before
    // it is used.
    expect(file && file->writeNSData("abcde") && file->closeFile(), "write over /hello.txt");
    say(QStringLiteral("hello written"));

    // 600 KiB there and back, in the copies' chunks.
    const QByteArray big = pattern(600 * 1024);
    QFile source(local + QStringLiteral("/big.bin"));
    expect(source.open(QIODevice::WriteOnly) && source.write(big) == big.size(), "local source");
    // Closing flushes what QFile still holds, so the copy, which opens the file by name, finds all
    // 614400 bytes.
    source.close();
    expect(media->copyLocalFileToRemoteFile(source.fileName(), QStringLiteral("/big.bin")),
           QStringLiteral("copy to the device: %1").arg(text(media->lasterror())));
    expect(media->copyRemoteFile(QStringLiteral("/big.bin"), local + QStringLiteral("/back.bin")),
           QStringLiteral("copy from the device: %1").arg(text(media->lasterror())));
    QFile back(local + QStringLiteral("/back.bin"));
    expect(back.open(QIODevice::ReadOnly), "the copy back");
    say(QStringLiteral("big %1 %2").arg(back.size()).arg(back.readAll() == big ? "identical" : "different"));

    // A listing that failed prints like an empty folder, with nothing after the slash.
    say(QStringLiteral("dir / %1")
            .arg(media->directoryContents(QStringLiteral("/")).value_or(QStringList()).join(' ')));
    // Stored first, so that the lasterror read in the next statement belongs to this call.
    const bool listed = media->directoryContents(QStringLiteral("/hello.txt")).has_value();
    say(QStringLiteral("dir of a file: %1 %2").arg(listed ? "listed" : "none", text(media->lasterror())));
    const std::optional<AFCFileInfo> info = media->getFileInfo(QStringLiteral("/hello.txt"));
    expect(info.has_value(), "file info");
    say(QStringLiteral("info size=%1 regular=%2")
            .arg(info->value(QStringLiteral("st_size")).toLongLong())
            .arg(info->isRegularFile() ? "yes" : "no"));
    const std::optional<QVariantMap> devinfo = media->deviceInfo();
    say(QStringLiteral("devinfo Model=%1")
            .arg(devinfo.value_or(QVariantMap()).value(QStringLiteral("Model")).toString()));

    // Folders, renames, links, truncation, times, removal.
    expect(media->mkdir(QStringLiteral("/Made/Deep")), "mkdir");
    expect(media->rename(QStringLiteral("/hello.txt"), QStringLiteral("/Made/moved.txt")), "rename");
    // In both link calls the new name comes first and what it points to second. The symbolic
    // link's target is a relative path.
    expect(media->symlink(QStringLiteral("/link"), QStringLiteral("Made/moved.txt")), "symlink");
    expect(media->link(QStringLiteral("/hard.bin"), QStringLiteral("/big.bin")), "hard link");
    file = media->openForReadWrite(QStringLiteral("/Made/moved.txt"));
    // Starts at a value that cannot be mistaken for the expected end.
    uint64_t position = 99;
    // The file holds the five bytes "abcde" written above. Cut to three, its end lies at 3, which
    // is what tell should give after the seek.
    expect(file && file->setFileSize(3) && file->seek(0, 2) && file->tell(position) && file->closeFile(), "truncation");
    say(QStringLiteral("truncated, end at %1").arg(position));
    expect(media->setmodtime(QStringLiteral("/Made/moved.txt"), QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC)),
           QStringLiteral("set mtime: %1").arg(text(media->lasterror())));
    const bool missingTime = media->setmodtime(QStringLiteral("/missing"), QDateTime::fromSecsSinceEpoch(1, Qt::UTC));
    say(QStringLiteral("mtime of a missing file: %1 %2")
            .arg(missingTime ? "set" : "refused", text(media->lasterror())));
    // The answer is printed rather than required, with its error text, in contrast to the empty
    // folder below, which has to go.
    const bool removed = media->unlink(QStringLiteral("/Music"));
    say(QStringLiteral("remove a full folder: %1 %2").arg(removed ? "removed" : "kept", text(media->lasterror())));
    expect(media->unlink(QStringLiteral("/Made/Deep")), "remove an empty folder");
    // Read after the renaming and the removal, so it shows the moved file and no longer shows
    // Deep.
    say(QStringLiteral("tree %1").arg(
        media->recursiveDirectoryContents(QStringLiteral("/Made")).value_or(QStringList()).join(' ')));
    media->close();
    say(QStringLiteral("ok"));
    return 0;
}

int removal(const QStringList& args)
{
    expect(args.size() == 1, "removal UDID");
    Session s;
    std::shared_ptr<AMDevice> device = s.device();
    // Copied while the device is present, for the last step, which offers this old value to the
    // framework after the device has gone.
    const am_device handle = device->handle();
    std::unique_ptr<AFCMediaDirectory> media = device->newAFCMediaDirectory();
    expect(media != nullptr, "no media area");
    say(QStringLiteral("listed %1").arg(media->directoryContents(QStringLiteral("/")).has_value() ? "yes" : "no"));
    // A stream the device says nothing on: a wait with a limit times out; one without a limit
    // lasts past the receive slices until the device goes.
    std::unique_ptr<AMService> quiet =
        device->factoryBracket([&] { return AMService::initWithName(QStringLiteral("com.apple.afc"), *device); });
    expect(quiet != nullptr, "no quiet service");
    char byte = 0;
    // The limit is 300 milliseconds, and the device sends nothing on this stream by itself.
    say(QStringLiteral("quiet stream %1").arg(ioStatus(quiet->service()->receive(&byte, 1, 300).status)));
    // The next receive blocks without a limit, so the cue has to go out before it.
    say(QStringLiteral("waiting"));
    // The test detaches the device now, more than a receive slice later. The connection made
    // from it stays an object that answers failures, and the old handle reaches nothing.
    say(QStringLiteral("wait without a limit %1").arg(ioStatus(quiet->service()->receive(&byte, 1, -1).status)));
    // Closing on this side is told apart from the device's going: the same receive is tried again
    // and its status printed.
    quiet->service()->close();
    say(QStringLiteral("closed here %1").arg(ioStatus(quiet->service()->receive(&byte, 1, 300).status)));
    expect(spinUntil([&] { return s.listener->removals >= 1; }), "no removal was announced");
    // Gives up this function's reference to the device, so the media object is used below without
    // it.
    device.reset();
    const bool listed = media->directoryContents(QStringLiteral("/")).has_value();
    say(QStringLiteral("listing after the removal: %1 %2").arg(listed ? "yes" : "no", text(media->lasterror())));
    std::shared_ptr<ServiceConnection> again;
    say(QStringLiteral("service on the old handle %1")
            .arg(hex(s.framework->AMDeviceStartService(handle, QStringLiteral("com.apple.afc"), again))));
    return 0;
}

int vend(const QStringList& args)
{
    expect(args.size() == 4, "vend UDID BUNDLE_ID VendDocuments|VendContainer FOLDER");
    Session s;
    std::shared_ptr<AMDevice> device = s.device();
    // Any third argument other than "VendDocuments" asks for the container.
    std::unique_ptr<AFCApplicationDirectory> app =
        device->newAFCApplicationDirectory(args[1], args[2] == QLatin1String("VendDocuments"));
    // A refusal is an answer the test looks for, so the scenario still exits with 0.
    if (!app) {
        say(QStringLiteral("refused"));
        return 0;
    }
    say(app->mkdir(args[3]) ? QStringLiteral("vended") : QStringLiteral("mkdir: %1").arg(text(app->lasterror())));
    return 0;
}

int lookup(const QStringList& args)
{
    expect(args.size() == 1, "lookup UDID");
    Session s;
    std::shared_ptr<AMDevice> device = s.device();
    const std::optional<std::vector<AMApplication>> apps = device->installedApplications();
    // A failed lookup is kept apart from an empty list, which would print no app lines at all.
    if (!apps) {
        say(QStringLiteral("lookup failed"));
        return 0;
    }
    for (const AMApplication& a : *apps)
        say(QStringLiteral("app %1 name=%2 sharing=%3")
                .arg(text(a.bundleid()), text(a.appname()), a.fileSharingEnabled() ? "yes" : "no"));
    const std::optional<AMApplication> system =
        device->installedApplicationWithId(QStringLiteral("com.example.system"));
    say(QStringLiteral("by id %1").arg(system ? text(system->appname()) : QStringLiteral("none")));
    return 0;
}

int service(const QStringList& args)
{
    expect(args.size() == 2, "service UDID NAME");
    Session s;
    std::shared_ptr<AMDevice> device = s.device();
    std::shared_ptr<ServiceConnection> started;
    // An empty result means that the bracket did not get as far as the call. A refusal by the
    // framework arrives as a status instead, so the two are reported differently.
    const std::optional<int32_t> status = device->factoryBracket([&]() -> std::optional<int32_t> {
        return s.framework->AMDeviceStartService(device->handle(), args[1], started);
    });
    expect(status.has_value(), QStringLiteral("no session: %1").arg(text(device->lasterror())));
    say(*status == 0 ? QStringLiteral("started") : QStringLiteral("refused %1").arg(hex(*status)));
    // Status zero and a connection go together: neither may come without the other.
    expect((*status == 0) == (started != nullptr), "a connection and the status disagree");
    expect(!device->connected(), "the bracket left the device connected");
    return 0;
}

int download(const QStringList& args)
{
    expect(args.size() == 3, "download UDID DEVICE_PATH LOCAL_PATH");
    Session s;
    std::shared_ptr<AMDevice> device = s.device();
    std::unique_ptr<AFCMediaDirectory> media = device->newAFCMediaDirectory();
    expect(media != nullptr, "no media area");
    // Success and failure are both printed and both exit with 0, leaving the judgement to the
    // test.
    const bool ok = media->copyRemoteFile(args[1], args[2]);
    say(ok ? QStringLiteral("download YES") : QStringLiteral("download NO: %1").arg(text(media->lasterror())));
    return 0;
}

int read(const QStringList& args)
{
    expect(args.size() == 2, "read UDID DEVICE_PATH");
    Session s;
    std::shared_ptr<AMDevice> device = s.device();
    FileService fs = openFileService(s, *device, QStringLiteral("com.apple.afc"));
    afc_file_ref file = openFile(*s.framework, fs.afc, args[1], AFC_OPEN_READ);
    std::vector<char> buffer(256 * 1024);
    // Goes in as the room in the buffer, 262144 bytes, and is printed afterwards as the call left
    // it.
    uint64_t length = buffer.size();
    const int32_t status = s.framework->AFCFileRefRead(fs.afc, file, buffer.data(), length);
    // Without error information the chain of empty defaults ends in an empty text.
    const QString why = s.framework->AFCConnectionCopyLastErrorInfo(fs.afc)
                            .value_or(QVariantMap())
                            .value(QStringLiteral("NSLocalizedDescription"))
                            .toString();
    say(QStringLiteral("read status=%1 length=%2 error=%3").arg(status).arg(length).arg(why));
    // The connection is out of step now: nothing more goes over it.
    say(QStringLiteral("close file status=%1").arg(s.framework->AFCFileRefClose(fs.afc, file)));
    return 0;
}

}   // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        fail(QStringLiteral("a scenario is needed"));
    // Takes the name off the list, so args[0] is the UDID in every scenario and the size checks
    // count only what follows the name.
    const QString scenario = args.takeFirst();
    const std::pair<const char*, int (*)(const QStringList&)> scenarios[] = {
        {"events", events}, {"values", values},   {"nopair", nopair},     {"afc", afc},   {"vend", vend},
        {"lookup", lookup}, {"service", service}, {"download", download}, {"read", read}, {"removal", removal},
    };
    for (const auto& [name, run] : scenarios) {
        if (scenario == QLatin1String(name))
            return run(args);
    }
    // fail does not return, so main needs no return value here.
    fail(QStringLiteral("unknown scenario %1").arg(scenario));
}
