// The iOS device on the simulated framework: binding and its values, copies with their progress,
// reads that fail halfway, the installed apps, the selection of file services and the access lock.

#include "../device_services/DeviceServicesTestSupport.h"
#include "LogCapture.h"
#include "TestEnvironment.h"

#include "device_services/AMDevice.h"
#include "device_services/SimulatedFramework.h"
#include "devices/iPhoneDevice.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <sys/stat.h>

namespace {

using dstest::readHostFile;
using dstest::writeHostFile;
using Failure = SimulatedFramework::Failure;

const QString kId = "phone1";
const QString kHouseArrest = "com.apple.mobile.house_arrest";

// Records what a copy reports; answers shouldContinue from a script (then YES).
class Delegate : public iMobileDeviceCopyDelegate {
public:
    void transferBytes(int64_t done, int64_t total) override
    {
        // Locked so that the records stay whole if reports and questions come from different
        // threads.
        std::lock_guard<std::mutex> g(lock);
        reports.emplace_back(done, total);
    }
    bool shouldContinue() override
    {
        std::lock_guard<std::mutex> g(lock);
        // Counts each question, also those answered after the script has run out.
        ++asked;
        if (answers.empty())
            return true;
        // Copied into a plain bool before the erase, because front() of a vector<bool> gives a
        // proxy into the vector. A script of {false} refuses the first question and allows the
        // later ones.
        const bool a = answers.front();
        answers.erase(answers.begin());
        return a;
    }
    std::mutex lock;
    std::vector<std::pair<int64_t, int64_t>> reports;
    std::vector<bool> answers;
    int asked = 0;
};

// A simulated device bound and on its media service, as the detector leaves it.
struct Phone {
    std::shared_ptr<SimulatedFramework> sim;
    std::shared_ptr<AMDevice> handle;
    // Made unbound; the constructor binds it to the handle and connects it.
    iPhoneDevicePtr device = std::make_shared<iPhoneDevice>();
    QString media;

    // The hook runs once the device is added but before it is attached and bound, so what it sets
    // up is already there when binding looks at the device.
    explicit Phone(const QVariantMap& values = {{"DeviceName", "Pocket"}, {"ProductType", "iPhone10,3"}},
                   const std::function<void(SimulatedFramework&)>& before = {})
    {
        dstest::app();
        sim = std::make_shared<SimulatedFramework>();
        sim->addDevice(kId, values);
        if (before)
            before(*sim);
        // The host folder behind the media service. Tests write and read it directly, to check a
        // copy without going through the code under test.
        media = sim->mediaFolder(kId);
        handle = AMDevice::deviceFrom(sim, sim->attachDevice(kId));
        // EXPECT and not ASSERT, because a fatal assertion returns from the function, which gtest
        // does not support in a constructor.
        EXPECT_TRUE(handle);
        EXPECT_TRUE(device->createWithDevice(handle, true));
        EXPECT_TRUE(device->connect(false));
    }

    // An empty argument matches calls with any argument. Binding's own calls are in the journal
    // too, so tests that count from zero clear it first.
    int callsNamed(const QString& name, const QString& argument = QString()) const
    {
        int n = 0;
        for (const auto& c : sim->journal())
            n += c.name == name && (argument.isEmpty() || c.argument == argument);
        return n;
    }
    // Counts the connections made so far and not those still open: a service closed and opened
    // again counts twice.
    int servicesStarted(const QString& name) const
    {
        int n = 0;
        for (const auto& s : sim->serviceConnections(kId))
            n += s.name == name;
        return n;
    }
    // An app with a file in its Documents and one at its container's top.
    QString addApp(const QString& bundleId, bool fileSharing, const QString& displayName = "App")
    {
        // Returns the container's host folder. The two files tell the roots apart: top.txt is seen
        // at the container's top, doc.txt under Documents.
        const QString container = sim->addApp(kId, bundleId,
                                              {{"ApplicationType", "User"},
                                               {"CFBundleDisplayName", displayName},
                                               {"UIFileSharingEnabled", fileSharing}});
        writeHostFile(container + "/Documents/doc.txt", "in documents");
        writeHostFile(container + "/top.txt", "at the top");
        return container;
    }
};

// n bytes that differ from one chunk to the next.
QByteArray patternBytes(int n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    // A chunk is 262144 bytes, a multiple of 256, so i * 7 alone would repeat exactly from chunk
    // to chunk. Adding the chunk's number shifts the pattern: byte 0 is 0, byte 262144 is 1. A
    // chunk written twice or in the wrong place therefore shows in a comparison.
    for (int i = 0; i < n; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 262144) & 0xff);
    return bytes;
}

QStringList namesOf(const std::vector<iMobileFileSystemNode>& nodes)
{
    QStringList out;
    for (const auto& n : nodes)
        out << n.name();
    // Sorted, so that expectations do not depend on the order in which the device lists a folder.
    out.sort();
    return out;
}

QStringList entriesOf(const QString& folder)
{
    // Hidden and system entries are included so that a partial file left under a dotted name would
    // be seen.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

}   // namespace

// Lets gtest print the fields when a comparison of app lists fails. It stands outside the
// anonymous namespace because gtest looks it up by the type of its argument.
void PrintTo(const AppBundleRecord& r, std::ostream* os)
{
    *os << "{" << r.name.toStdString() << ", " << r.ID.toStdString() << ", " << r.fileSharingEnabled << ", "
        << r.root.toStdString() << "}";
}

// ---- binding and values ---------------------------------------------------------------------

TEST(iPhoneDevice, TheProductTypeGivesTheDeviceType)
{
    struct Case {
        const char* productType;
        int32_t type;
    };
    // "iPhone-iPod" gives the iPod's 513, so the iPod name is looked for before the iPhone one. A
    // type with none of the three names, and an empty one, give -1.
    for (const Case& c : {Case{"iPad7,5", 515}, Case{"iPod9,1", 513}, Case{"iPhone10,3", 514}, Case{"AppleTV5,3", -1},
                          Case{"iPhone-iPod", 513}, Case{"", -1}}) {
        SCOPED_TRACE(c.productType);
        Phone p({{"DeviceName", "X"}, {"ProductType", c.productType}});
        EXPECT_EQ(p.device->deviceType(), c.type);
        EXPECT_EQ(iPhoneDevice::deviceTypeForProductType(c.productType), c.type);
    }
}

TEST(iPhoneDevice, ValuesAreReadAtBindingAndAMissingOneIsAskedAgain)
{
    Phone p({{"DeviceName", "Pocket"},
             {"ProductType", "iPhone10,3"},
             {"ProductVersion", "12.4"},
             {"BuildVersion", "16G77"},
             {"FirmwareVersion", "iBoot-4513"},
             {"ModelNumber", "MQ8L2"},
             {"UniqueDeviceID", "00008020-0001"}});
    // Cleared after binding, so the count of 0 below shows that the six values come from memory
    // and not from the device.
    p.sim->clearJournal();
    EXPECT_EQ(p.device->name(), "Pocket");
    EXPECT_EQ(p.device->osVersion(), QString("12.4"));
    EXPECT_EQ(p.device->buildVersion(), QString("16G77"));
    EXPECT_EQ(p.device->firmwareVersion(), QString("iBoot-4513"));
    EXPECT_EQ(p.device->modelNumber(), QString("MQ8L2"));
    EXPECT_EQ(p.device->uuid(), QString("00008020-0001"));
    EXPECT_EQ(p.callsNamed("AMDeviceCopyValue"), 0) << "read at binding";

    // Not given: an empty text, asked each time; once given it is kept.
    EXPECT_EQ(p.device->serialNumber(), QString(""));
    // An empty answer is not kept, so these two reads make two calls. Once the value is set, the
    // third read makes the third call and the fourth is answered from memory, which leaves the
    // count at 3.
    EXPECT_EQ(p.device->serialNumber(), QString(""));
    EXPECT_EQ(p.callsNamed("AMDeviceCopyValue", "SerialNumber"), 2);
    EXPECT_EQ(p.device->phoneNumber(), QString(""));
    EXPECT_EQ(p.callsNamed("AMDeviceCopyValue", "PhoneNumber"), 1);
    p.sim->setValue(kId, "SerialNumber", "F17ABC");
    EXPECT_EQ(p.device->serialNumber(), QString("F17ABC"));
    EXPECT_EQ(p.device->serialNumber(), QString("F17ABC"));
    EXPECT_EQ(p.callsNamed("AMDeviceCopyValue", "SerialNumber"), 3);

    // A fresh phone, because the journal of the first was cleared and no longer holds the sessions
    // of its binding.
    Phone q;
    int sessions = 0;
    for (const auto& c : q.sim->journal())
        sessions += c.name == "AMDeviceStartSession";
    // Two for the handle's name and id, one for the probe, one for the values, one for the media
    // service: the eight values share one.
    EXPECT_EQ(sessions, 5);
}

TEST(iPhoneDevice, BindingProbesTheWholeFileSystemAndTellsARefusedSession)
{
    Phone plain;
    EXPECT_FALSE(plain.device->isJailbreak());
    EXPECT_FALSE(plain.device->pairingRefused());

    // Enabled through the hook, since the probe runs during binding and would not see a later
    // change.
    Phone jailbroken({{"DeviceName", "J"}}, [](SimulatedFramework& sim) { sim.enableWholeFileSystem(kId); });
    EXPECT_TRUE(jailbroken.device->isJailbreak());
    // The probe was closed again: only the media service stays open.
    EXPECT_EQ(jailbroken.sim->openAFCConnectionCount(), 1);

    // A device that answers but starts no session is not paired with this computer.
    auto sim = std::make_shared<SimulatedFramework>();
    sim->addDevice(kId, {{"DeviceName", "Locked"}});
    auto handle = AMDevice::deviceFrom(sim, sim->attachDevice(kId));
    ASSERT_TRUE(handle);
    // Injected after the handle is made, because making it starts sessions of its own to read the
    // name and id.
    sim->injectFailure({.call = "AMDeviceStartSession", .status = static_cast<int32_t>(0xe8000025u)});
    iPhoneDevice refused;
    // Binding succeeds although the session is refused. A caller has to ask pairingRefused() to
    // tell this device from a usable one; connect() then fails and leaves no connection behind.
    EXPECT_TRUE(refused.createWithDevice(handle, true));
    EXPECT_TRUE(refused.pairingRefused());
    EXPECT_EQ(refused.pairingFailure(), "AMDeviceStartSession failed: e8000025");
    EXPECT_FALSE(refused.connect(false));
    EXPECT_FALSE(sim->isConnected(kId));

    // Without a handle binding fails, and the object still answers its queries with an empty name
    // and false.
    iPhoneDevice unbound;
    EXPECT_FALSE(unbound.createWithDevice(nullptr, true));
    EXPECT_EQ(unbound.name(), "");
    EXPECT_FALSE(unbound.itemExistsAtPath("/", nullptr));
}

TEST(iPhoneDevice, CapacityIsTheFirstReadOfTheDeviceInformation)
{
    Phone p;
    p.sim->setDeviceInfo(kId, "FSTotalBytes", "64000000000");
    p.sim->setDeviceInfo(kId, "FSFreeBytes", "16000000000");
    // This one read fetches the free space as well and keeps both figures, which is why
    // freeCapacity() still gives 16000000000 after the device's value has been changed to 1.
    EXPECT_EQ(p.device->capacity(), 64000000000ull);
    p.sim->setDeviceInfo(kId, "FSFreeBytes", "1");
    EXPECT_EQ(p.device->freeCapacity(), 16000000000ull);
    p.sim->clearJournal();
    p.device->capacity();
    EXPECT_EQ(p.callsNamed("AFCDeviceInfoOpen"), 0);

    Phone missing;
    // Replaces the information with pairs that hold neither size, and both capacities are then 0.
    missing.sim->setDeviceInfoPairs(kId, {{"Model", "iPhone10,3"}});
    EXPECT_EQ(missing.device->capacity(), 0u);
    EXPECT_EQ(missing.device->freeCapacity(), 0u);
}

// ---- copies ---------------------------------------------------------------------------------

TEST(iPhoneDevice, ADownloadReportsEachChunkAndMakesTheMissingFolders)
{
    Phone p;
    // 655360 is two and a half chunks: 262144, 262144 and 131072 bytes, which add up to the three
    // totals reported below.
    const QByteArray bytes = patternBytes(655360);
    ASSERT_TRUE(writeHostFile(p.media + "/Music/F00/long.m4a", bytes));
    Delegate delegate;
    p.device->setCopyDelegate(&delegate);
    QTemporaryDir local;
    const QString target = local.path() + "/not/yet/there/long.m4a";
    EXPECT_TRUE(p.device->downloadFile("Music/F00/long.m4a", target));
    EXPECT_EQ(delegate.reports,
              (std::vector<std::pair<int64_t, int64_t>>{{262144, 655360}, {524288, 655360}, {655360, 655360}}));
    // The delegate is asked after each chunk, the last one included.
    EXPECT_EQ(delegate.asked, 3);
    EXPECT_EQ(readHostFile(target), bytes);
    // The folder holds the target alone, so a finished copy leaves no temporary file beside it.
    EXPECT_EQ(entriesOf(local.path() + "/not/yet/there"), QStringList{"long.m4a"});
}

TEST(iPhoneDevice, ADownloadOfALinkCopiesWhatItLeadsToWithOrWithoutProgress)
{
    // The link's own information gives the length of its text, not of the file it leads to.
    for (const bool reporting : {true, false}) {
        SCOPED_TRACE(reporting ? "with a delegate" : "without a delegate");
        Phone p;
        // 300000 bytes take two chunks, hence two questions when a delegate is set. The link's
        // text, "target.m4a", is 10 characters long, so a copy that trusted the link's own size
        // would end after 10 bytes.
        const QByteArray bytes = patternBytes(300000);
        ASSERT_TRUE(writeHostFile(p.media + "/Music/target.m4a", bytes));
        ASSERT_TRUE(QFile::link("target.m4a", p.media + "/Music/link.m4a"));
        Delegate delegate;
        if (reporting)
            p.device->setCopyDelegate(&delegate);
        QTemporaryDir local;
        const QString target = local.path() + "/link.m4a";
        EXPECT_TRUE(p.device->downloadFile("Music/link.m4a", target));
        EXPECT_EQ(readHostFile(target), bytes);
        EXPECT_EQ(delegate.asked, reporting ? 2 : 0);
    }
}

TEST(iPhoneDevice, ADownloadThatDoesNotFinishLeavesTheTargetAsItWas)
{
    struct Case {
        const char* name;
        std::vector<bool> answers;
        std::optional<Failure> failure;
        std::vector<std::pair<int64_t, int64_t>> reports;
    };
    const int64_t size = 655360;
    // A chunk is reported before the delegate is asked, so a copy stopped at the first question
    // has still reported 262144. With .after = 1 the first read passes and the second fails, which
    // gives the same single report; a failed open gives none.
    const std::vector<Case> cases = {
        {"stopped after the first chunk", {false}, std::nullopt, {{262144, size}}},
        {"a read that fails halfway",
         {},
         Failure{.call = "AFCFileRefRead", .status = AFCStatus::NotEnoughData, .after = 1, .bytes = 1000},
         {{262144, size}}},
        {"the file cannot be opened", {}, Failure{.call = "AFCFileRefOpen", .status = AFCStatus::NotFound}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Phone p;
        ASSERT_TRUE(writeHostFile(p.media + "/long.m4a", patternBytes(size)));
        QTemporaryDir local;
        const QString target = local.path() + "/long.m4a";
        // An existing target shows whether the new bytes are kept apart until the copy is
        // complete: written straight into it, they would have destroyed this text by the time the
        // copy stops.
        ASSERT_TRUE(writeHostFile(target, "an earlier file"));
        Delegate delegate;
        delegate.answers = c.answers;
        p.device->setCopyDelegate(&delegate);
        if (c.failure)
            p.sim->injectFailure(*c.failure);
        EXPECT_FALSE(p.device->downloadFile("/long.m4a", target));
        EXPECT_EQ(delegate.reports, c.reports);
        EXPECT_EQ(readHostFile(target), "an earlier file");
        EXPECT_EQ(entriesOf(local.path()), QStringList{"long.m4a"}) << "no part left beside it";
        // The file on the device is closed on each way out, also after a failed read.
        EXPECT_EQ(p.sim->openFileCount(), 0);
    }
}

TEST(iPhoneDevice, ADownloadThatCannotBeWrittenLeavesTheTargetAsItWas)
{
    // The computer's disk fills up partway through the copy.
    for (const bool reporting : {true, false}) {
        SCOPED_TRACE(reporting ? "with a delegate" : "without a delegate");
        Phone p;
        ASSERT_TRUE(writeHostFile(p.media + "/long.m4a", patternBytes(655360)));
        QTemporaryDir local;
        const QString target = local.path() + "/long.m4a";
        ASSERT_TRUE(writeHostFile(target, "an earlier file"));
        Delegate delegate;
        if (reporting)
            p.device->setCopyDelegate(&delegate);
        // The limit on file size takes the place of a full disk. The first chunk of 262144 bytes
        // fits under 300000, the second would reach 524288, so the write fails with part of the
        // copy done.
        EXPECT_FALSE(
            testsupport::underFileSizeLimit(300000, [&] { return p.device->downloadFile("/long.m4a", target); }));
        EXPECT_EQ(readHostFile(target), "an earlier file");
        EXPECT_EQ(entriesOf(local.path()), QStringList{"long.m4a"}) << "no part left beside it";
        EXPECT_EQ(p.sim->openFileCount(), 0);
    }
}

TEST(iPhoneDevice, UploadsReportTheirChunksAndEndWithOneHundredOfOneHundred)
{
    struct Case {
        const char* name;
        int bytes;
        std::vector<bool> answers;
        bool ok;
        std::vector<std::pair<int64_t, int64_t>> reports;
    };
    // The closing (100, 100) comes after each of these uploads, also the empty and the stopped
    // one, so it marks the end and not success; the return value tells that.
    const std::vector<Case> cases = {
        {"an empty file", 0, {}, true, {{100, 100}}},
        {"two and a half chunks", 655360, {}, true, {{262144, 655360}, {524288, 655360}, {655360, 655360}, {100, 100}}},
        {"stopped after the first chunk", 655360, {false}, false, {{262144, 655360}, {100, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Phone p;
        QTemporaryDir local;
        const QByteArray bytes = patternBytes(c.bytes);
        ASSERT_TRUE(writeHostFile(local.path() + "/up.bin", bytes));
        Delegate delegate;
        delegate.answers = c.answers;
        p.device->setCopyDelegate(&delegate);
        p.sim->clearJournal();
        EXPECT_EQ(p.device->uploadFile("up.bin", local.path() + "/up.bin"), c.ok);
        EXPECT_EQ(delegate.reports, c.reports);
        // One open and one close on the device in each case, so a stopped upload does not leave
        // its file open.
        EXPECT_EQ(p.callsNamed("AFCFileRefOpen"), 1);
        EXPECT_EQ(p.callsNamed("AFCFileRefClose"), 1);
        if (c.ok) {
            EXPECT_EQ(readHostFile(p.media + "/up.bin"), bytes);
        }
    }
}

// An upload broken off (the device full, the copy stopped) leaves the device's folder as it was:
// a file there keeps its bytes, an empty folder of the target's name stays, and no part of the
// new file stays under its name or beside it.
TEST(iPhoneDevice, AnUploadThatDoesNotFinishLeavesTheDeviceFolderAsItWas)
{
    struct Case {
        const char* name;
        std::vector<bool> answers;
        std::optional<Failure> failure;
    };
    // In the last case all bytes are written and the close then fails. The upload must count as
    // failed there too, because the device may report a lack of space as late as that. With .times
    // = 1 one close fails and later ones work.
    const std::vector<Case> cases = {
        {"stopped after the first chunk", {false}, std::nullopt},
        {"a write that fails halfway",
         {},
         Failure{.call = "AFCFileRefWrite", .status = AFCStatus::NoSpaceLeft, .after = 1, .bytes = 1000}},
        {"the close fails", {}, Failure{.call = "AFCFileRefClose", .status = AFCStatus::NoSpaceLeft, .times = 1}},
    };
    QTemporaryDir local;
    const QByteArray bytes = patternBytes(655360);
    ASSERT_TRUE(writeHostFile(local.path() + "/song.mp3", bytes));
    enum class There { Nothing, File, EmptyFolder };
    // Prepares the target's place and returns whether that worked; with nothing to prepare it
    // returns true, so the caller can assert it for the three kinds alike.
    const auto put = [](const QString& path, There there) {
        if (there == There::File)
            return writeHostFile(path, "the device's song");
        return there == There::EmptyFolder ? QDir().mkpath(path) : true;
    };
    const std::vector<std::pair<There, const char*>> targets = {{There::Nothing, ", a new file"},
                                                                {There::File, ", over a file"},
                                                                {There::EmptyFolder, ", over an empty folder"}};
    // Each way of breaking off meets each kind of target, nine uploads in all, and each gets a
    // fresh phone so that no failure or leftover carries over.
    for (const Case& c : cases) {
        for (const auto& [there, what] : targets) {
            SCOPED_TRACE(std::string(c.name) + what);
            Phone p;
            ASSERT_TRUE(QDir().mkpath(p.media + "/Music"));
            ASSERT_TRUE(put(p.media + "/Music/song.mp3", there));
            Delegate delegate;
            delegate.answers = c.answers;
            p.device->setCopyDelegate(&delegate);
            if (c.failure)
                p.sim->injectFailure(*c.failure);
            EXPECT_FALSE(p.device->uploadFile("Music/song.mp3", local.path() + "/song.mp3"));
            // The listing includes hidden entries, so it also shows that no partial file stays
            // under another name.
            EXPECT_EQ(entriesOf(p.media + "/Music"), there == There::Nothing ? QStringList{} : QStringList{"song.mp3"});
            if (there == There::File) {
                EXPECT_EQ(readHostFile(p.media + "/Music/song.mp3"), "the device's song");
            }
            if (there == There::EmptyFolder) {
                EXPECT_TRUE(QFileInfo(p.media + "/Music/song.mp3").isDir());
            }
        }
    }
    // A whole copy takes the old file's or the empty folder's place, and nothing stays beside it.
    for (const auto& [there, what] : targets) {
        SCOPED_TRACE(std::string("a whole copy") + what);
        Phone p;
        ASSERT_TRUE(QDir().mkpath(p.media + "/Music"));
        ASSERT_TRUE(put(p.media + "/Music/song.mp3", there));
        EXPECT_TRUE(p.device->uploadFile("Music/song.mp3", local.path() + "/song.mp3"));
        // The same three targets without a failure: a file, and also an empty folder of that name,
        // give way to the new song.
        EXPECT_EQ(readHostFile(p.media + "/Music/song.mp3"), bytes);
        EXPECT_EQ(entriesOf(p.media + "/Music"), QStringList{"song.mp3"});
    }
}

TEST(iPhoneDevice, AnUploadFromAFileThatCannotBeReadLeavesTheDeviceFile)
{
    QTemporaryDir local;
    ASSERT_TRUE(QDir().mkpath(local.path() + "/a-folder"));
    // Opening a pipe for reading normally blocks until something writes to it, and nothing does
    // here, so an upload that simply opened its source would hang.
    ASSERT_EQ(::mkfifo(QFile::encodeName(local.path() + "/a-pipe").constData(), 0600), 0);
    for (const char* source : {"missing.mp3", "a-folder", "a-pipe"}) {
        SCOPED_TRACE(source);
        Phone p;
        ASSERT_TRUE(writeHostFile(p.media + "/Music/song.mp3", "the device's song"));
        Delegate delegate;
        p.device->setCopyDelegate(&delegate);
        p.sim->clearJournal();
        EXPECT_FALSE(p.device->uploadFile("Music/song.mp3", local.path() + "/" + source));
        EXPECT_EQ(readHostFile(p.media + "/Music/song.mp3"), "the device's song");
        // The source is judged before the device is touched: no removal, no open, and not even the
        // closing (100, 100) report.
        EXPECT_EQ(p.callsNamed("AFCRemovePath"), 0);
        EXPECT_EQ(p.callsNamed("AFCFileRefOpen"), 0);
        EXPECT_TRUE(delegate.reports.empty());
    }
}

// A copy that fails says why in the devices' and services' logs; a file the device does not have
// is an answer (the loader asks for databases that may be absent) and says nothing.
TEST(iPhoneDevice, FailedCopiesSayWhyAndAbsentFilesSayNothing)
{
    Phone p;
    ASSERT_TRUE(writeHostFile(p.media + "/long.m4a", patternBytes(655360)));
    QTemporaryDir local;
    ASSERT_TRUE(writeHostFile(local.path() + "/new.txt", "new bytes"));
    {
        // Each block captures one logging category in its own scope, so a message from one copy
        // cannot satisfy the check of another.
        testsupport::LogCapture log("tavrel.devices");
        p.sim->injectFailure({.call = "AFCFileRefRead", .status = AFCStatus::NotEnoughData, .after = 1, .bytes = 10});
        EXPECT_FALSE(p.device->downloadFile("/long.m4a", local.path() + "/long.m4a"));
        // One whole chunk had been copied. The 10 bytes named in the injected failure are not
        // counted in the message.
        EXPECT_TRUE(log.has({"the copy of /long.m4a to", local.path() + "/long.m4a", "stopped after 262144 bytes"}))
            << log.text();
    }
    {
        testsupport::LogCapture log("tavrel.services");
        p.sim->injectFailure({.call = "AFCFileRefOpen", .status = AFCStatus::PermissionDenied});
        EXPECT_FALSE(p.device->uploadFile("/new.txt", local.path() + "/new.txt"));
        EXPECT_TRUE(log.has({"AFCFileRefOpen failed", "000A"})) << log.text();
    }
    {
        testsupport::LogCapture log("tavrel.devices");
        // Here the source is absent on the computer, which is an error and is logged, unlike an
        // absent file on the device below.
        EXPECT_FALSE(p.device->uploadFile("/new.txt", local.path() + "/none.txt"));
        EXPECT_TRUE(log.has({"cannot open the file to upload", local.path() + "/none.txt"})) << log.text();
    }
    Phone fresh;   // without the failures above
    // Begun after the phone is bound, so messages from binding are not captured, and it takes in
    // the devices' and the services' categories together.
    testsupport::LogCapture log("tavrel.*");
    const QString absent = "/iTunes_Control/iTunes/MediaLibrary.sqlitedb";
    EXPECT_FALSE(fresh.device->downloadFile(absent, local.path() + "/db"));
    EXPECT_FALSE(fresh.device->contentsOfFileAtPath(absent).has_value());
    EXPECT_FALSE(fresh.device->itemExistsAtPath(absent, nullptr));
    EXPECT_TRUE(log.lines().isEmpty()) << log.text();
}

TEST(iPhoneDevice, AnUploadReplacesALinkAndKeepsAFileItCannotOpen)
{
    Phone p;
    QTemporaryDir local;
    ASSERT_TRUE(writeHostFile(local.path() + "/new.txt", "new bytes"));
    ASSERT_TRUE(writeHostFile(p.media + "/Music/target.txt", "linked file"));
    ASSERT_TRUE(QFile::link("target.txt", p.media + "/Music/link.txt"));
    // The upload takes the link's place and does not follow it; following it would overwrite
    // target.txt, which another path still relies on.
    EXPECT_TRUE(p.device->uploadFile("Music/link.txt", local.path() + "/new.txt"));
    EXPECT_FALSE(QFileInfo(p.media + "/Music/link.txt").isSymLink());
    EXPECT_EQ(readHostFile(p.media + "/Music/link.txt"), "new bytes");
    EXPECT_EQ(readHostFile(p.media + "/Music/target.txt"), "linked file") << "never written through";

    // The open on the device is refused, so the upload ends before the old file has been replaced.
    p.sim->injectFailure({.call = "AFCFileRefOpen", .status = AFCStatus::PermissionDenied});
    EXPECT_FALSE(p.device->uploadFile("Music/target.txt", local.path() + "/new.txt"));
    EXPECT_EQ(readHostFile(p.media + "/Music/target.txt"), "linked file");

    // An upload over a link that is stopped leaves the link.
    ASSERT_TRUE(QFile::link("target.txt", p.media + "/Music/kept.txt"));
    Delegate delegate;
    // "new bytes" is a single chunk of 9 bytes, and the question comes after it. One false
    // therefore stops the upload although the whole content has been handed over, and the link
    // must still be there.
    delegate.answers = {false};
    p.device->setCopyDelegate(&delegate);
    EXPECT_FALSE(p.device->uploadFile("Music/kept.txt", local.path() + "/new.txt"));
    EXPECT_EQ(QFileInfo(p.media + "/Music/kept.txt").symLinkTarget(),
              QFileInfo(p.media + "/Music/target.txt").filePath());
}

TEST(iPhoneDevice, AReadThatFailsHalfwayGivesNothing)
{
    const int size = 600000;
    struct Case {
        const char* name;
        std::function<std::optional<QByteArray>(iPhoneDevice&)> read;
    };
    // Both reads are longer than one chunk, so a failure set to strike after the first read falls
    // inside them.
    const std::vector<Case> cases = {
        {"whole file", [](iPhoneDevice& d) { return d.contentsOfFileAtPath("big.bin"); }},
        {"a range", [](iPhoneDevice& d) { return d.readFileAtPath("big.bin", 1000, 500000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Phone p;
        ASSERT_TRUE(writeHostFile(p.media + "/big.bin", patternBytes(size)));
        // Read once without a failure, so that the empty result below is owed to the injected one.
        ASSERT_TRUE(c.read(*p.device).has_value());
        p.sim->injectFailure({.call = "AFCFileRefRead", .status = AFCStatus::NotEnoughData, .after = 1, .bytes = 10});
        // The bytes already read are dropped and the caller gets no value, so it cannot take a
        // shortened file for a whole one.
        EXPECT_FALSE(c.read(*p.device).has_value());
        EXPECT_EQ(p.sim->openFileCount(), 0);
    }
    Phone p;
    ASSERT_TRUE(writeHostFile(p.media + "/big.bin", patternBytes(size)));
    // A range that passes the end is shortened and is not an error: 100 bytes from offset 599990
    // of 600000 give the last 10.
    EXPECT_EQ(p.device->readFileAtPath("big.bin", 599990, 100), patternBytes(size).mid(599990));
}

// ---- apps -----------------------------------------------------------------------------------

TEST(iPhoneDevice, AppBundlesFollowTheVersionRule)
{
    // Below 8.3 each user app is listed with its whole container, flag false, even the one that
    // shares files. From 8.3 on only apps that share files are listed, rooted at /Documents.
    const AppBundleRecord sharingContainer{"Notes", "com.example.notes", false, "/"};
    const AppBundleRecord plainContainer{"Game", "com.example.game", false, "/"};
    const AppBundleRecord sharingDocuments{"Notes", "com.example.notes", true, "/Documents"};
    struct Case {
        const char* version;
        std::vector<AppBundleRecord> expected;
    };
    // In the device's order (its lookup answers by bundle id).
    for (const Case& c : {Case{"8.2", {plainContainer, sharingContainer}}, Case{"8.3", {sharingDocuments}},
                          Case{"8.3.1", {sharingDocuments}}, Case{"9.0", {sharingDocuments}},
                          Case{"", {plainContainer, sharingContainer}}}) {
        SCOPED_TRACE(c.version);
        Phone p({{"DeviceName", "P"}, {"ProductVersion", c.version}});
        p.addApp("com.example.notes", true, "Notes");
        p.addApp("com.example.game", false, "Game");
        // A system app, which appears in none of the expected lists.
        p.sim->addApp(kId, "com.apple.mobilesafari", {{"ApplicationType", "System"}, {"CFBundleName", "Safari"}});
        EXPECT_EQ(p.device->appBundles(), c.expected);
    }
    // The version is compared as a number made of its leading decimal, so "8.3.1" counts as 8.3.
    // Text without a leading number gives 0.0; an empty version likewise falls on the side below
    // 8.3 in the cases above.
    EXPECT_EQ(iPhoneDevice::leadingDecimal("8.3.1"), 8.3);
    EXPECT_EQ(iPhoneDevice::leadingDecimal("10"), 10.0);
    EXPECT_EQ(iPhoneDevice::leadingDecimal("beta"), 0.0);
}

TEST(iPhoneDevice, AnEmptyAppListIsReadAgainAndAFullOneIsKept)
{
    Phone p({{"DeviceName", "P"}, {"ProductVersion", "12.0"}});
    p.sim->clearJournal();
    // An empty result is not kept, since apps may turn up later; this is the first lookup.
    EXPECT_TRUE(p.device->appBundles().empty());
    p.addApp("com.example.notes", true, "Notes");
    p.sim->addApp(kId, "com.example.nameless", {{"ApplicationType", "User"}, {"UIFileSharingEnabled", true}});
    // The second lookup finds two apps and is kept. The app added afterwards is therefore not in
    // the third answer, and the count of lookups stays at 2.
    const std::vector<AppBundleRecord> apps = p.device->appBundles();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].name, "com.example.nameless") << "an app without a name is shown by its id";
    p.addApp("com.example.later", true, "Later");
    EXPECT_EQ(p.device->appBundles(), apps);
    EXPECT_EQ(p.callsNamed("AMDeviceLookupApplications"), 2);
}

// ---- file services --------------------------------------------------------------------------

TEST(iPhoneDevice, ChangeServiceReusesWhatIsSelected)
{
    Phone p;
    p.addApp("com.example.notes", true);
    p.addApp("com.example.game", false);
    // Taken as the starting count because binding and connecting have already opened the media
    // service.
    const int mediaOpened = p.servicesStarted("com.apple.afc");
    // "/" and "com.apple.afc" both name the media service.
    EXPECT_TRUE(p.device->changeService("/"));
    EXPECT_TRUE(p.device->changeService("com.apple.afc"));
    EXPECT_EQ(p.servicesStarted("com.apple.afc"), mediaOpened) << "the open media service is reused";

    EXPECT_TRUE(p.device->changeService("com.example.notes", true));
    EXPECT_TRUE(p.device->changeService("com.example.notes", false));   // the flag is not compared
    EXPECT_EQ(p.servicesStarted(kHouseArrest), 1);
    EXPECT_TRUE(p.device->changeService("com.example.game"));
    EXPECT_TRUE(p.device->changeService("/"));
    EXPECT_EQ(p.servicesStarted("com.apple.afc"), mediaOpened);
    EXPECT_TRUE(p.device->changeService("com.example.notes", true));
    // The first is for notes, the second for game, the third for notes again, whose service was
    // closed when game took its place. One app service is kept at a time, next to the media
    // service.
    EXPECT_EQ(p.servicesStarted(kHouseArrest), 3);
    // Only the media service and the selected app's stay open.
    EXPECT_EQ(p.sim->openAFCConnectionCount(), 2);

    EXPECT_FALSE(p.device->changeService("com.apple.afc2")) << "not jailbroken";
    EXPECT_FALSE(p.device->changeService(""));
}

TEST(iPhoneDevice, AServiceThatFailsToOpenRunsNothingUntilAChangeSucceeds)
{
    Phone p;
    p.addApp("com.example.notes", true);
    ASSERT_TRUE(writeHostFile(p.media + "/Music/song.mp3", "media bytes"));
    // Limited to the app service by .path, so the media service is not affected.
    p.sim->injectFailure({.call = "AMDeviceStartService", .status = AMDStatus::InvalidService, .path = kHouseArrest});
    EXPECT_FALSE(p.device->changeService("com.example.notes", true));
    int ran = 0;
    // When the service cannot be selected, withService returns false without calling the work;
    // running it on whatever was selected before would send app paths to the wrong place.
    EXPECT_FALSE(p.device->withService("com.example.notes", true, [&] { ++ran; }));
    EXPECT_EQ(ran, 0);

    // The interface's operations stay on the media service meanwhile.
    QTemporaryDir local;
    EXPECT_TRUE(p.device->downloadFile("Music/song.mp3", local.path() + "/song.mp3"));
    EXPECT_EQ(readHostFile(local.path() + "/song.mp3"), "media bytes");
    EXPECT_TRUE(p.device->itemExistsAtPath("Music", nullptr));

    p.sim->clearFailures();
    // With the failure cleared the same call succeeds, so the failed attempt left no lasting
    // state. The path still starts with Documents although the documents flag is true.
    EXPECT_TRUE(p.device->withService("com.example.notes", true, [&] {
        ++ran;
        EXPECT_EQ(p.device->contentsOfFileAtPath("Documents/doc.txt"), QByteArray("in documents"));
    }));
    EXPECT_EQ(ran, 1);
}

TEST(iPhoneDevice, WithServiceRunsTheWorkOnTheNamedServiceAndEverythingElseOnTheMediaArea)
{
    Phone p;
    p.addApp("com.example.notes", true);
    ASSERT_TRUE(writeHostFile(p.media + "/Music/song.mp3", "media bytes"));
    QTemporaryDir local;

    EXPECT_TRUE(p.device->withService("com.example.notes", false, [&] {
        EXPECT_EQ(namesOf(p.device->contentsOfDirectory("/", iMobilePathTypeAll)),
                  (QStringList{"Documents", "top.txt"}));
        EXPECT_TRUE(p.device->isDirectoryAtPath("Documents"));
        // "at the top" is 10 bytes long, so the size comes from the file in the app's container.
        EXPECT_EQ(p.device->getSizeOfItemAtPath("top.txt"), 10u);
        // Nested: the media area, then the app's container again.
        EXPECT_TRUE(p.device->withService("/", false, [&] {
            // The thread that is inside withService may enter it again and call the locked queries
            // without blocking itself. The inner call changes the service for its own work alone.
            EXPECT_TRUE(p.device->itemExistsAtPath("Music/song.mp3", nullptr));
            EXPECT_FALSE(p.device->itemExistsAtPath("top.txt", nullptr));
        }));
        // After the nested call the outer work is on the app's service again.
        EXPECT_TRUE(p.device->itemExistsAtPath("top.txt", nullptr));
    }));
    // The file tree left the device on the app's service; the interface still reads media paths.
    EXPECT_TRUE(p.device->changeService("com.example.notes", false));
    // changeService selects a service for later withService calls; the plain operations outside
    // such work go to the media area whatever is selected.
    EXPECT_TRUE(p.device->downloadFile("/Music/song.mp3", local.path() + "/song.mp3"));
    EXPECT_EQ(readHostFile(local.path() + "/song.mp3"), "media bytes");
    EXPECT_FALSE(p.device->itemExistsAtPath("top.txt", nullptr));
    // ... and the selection is reused by the next piece of work.
    const int vends = p.servicesStarted(kHouseArrest);
    // The app's service selected above is still open, so this work starts no new one.
    EXPECT_TRUE(p.device->withService("com.example.notes", false,
                                      [&] { EXPECT_TRUE(p.device->itemExistsAtPath("top.txt", nullptr)); }));
    EXPECT_EQ(p.servicesStarted(kHouseArrest), vends);
}

TEST(iPhoneDevice, WithServiceHoldsTheAccessLockButNotTheUnlockedQueries)
{
    Phone p;
    p.addApp("com.example.notes", true);
    ASSERT_TRUE(writeHostFile(p.media + "/Music/song.mp3", "media bytes"));
    std::atomic<bool> listed{false}, sized{false};
    // Declared outside the work so that they can be joined after it. Joining lister inside would
    // deadlock: it waits for the lock that the work holds.
    std::thread lister, sizer;
    EXPECT_TRUE(p.device->withService("com.example.notes", true, [&] {
        lister = std::thread([&] {
            // Run on another thread, so it is not part of the work: it waits for the lock and then
            // looks in the media area, where the song is.
            EXPECT_TRUE(p.device->itemExistsAtPath("Music/song.mp3", nullptr));
            listed = true;
        });
        sizer = std::thread([&] {
            // "media bytes" is 11 bytes long; the size query answers from the media area while the
            // app's service is in use.
            EXPECT_EQ(p.device->getSizeOfItemAtPath("Music/song.mp3"), 11u);
            sized = true;
        });
        // The size query runs beside the work; the locked one waits for its end.
        for (int i = 0; i < 500 && !sized; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The loop above waits up to 500 times 10 ms, five seconds, so a size query that needed
        // the lock would fail here and not hang.
        EXPECT_TRUE(sized.load());
        // Gives the lister time to finish if the lock did not hold it back; without the pause the
        // check could pass merely because the thread had not got that far.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(listed.load());
    }));
    lister.join();
    sizer.join();
    EXPECT_TRUE(listed.load());
}

TEST(iPhoneDevice, AppWorkAndMediaCopiesOnSeveralThreadsKeepToTheirServices)
{
    Phone p;
    p.addApp("com.example.notes", true);
    p.addApp("com.example.game", false);
    // Longer than one chunk, so a change of service in the middle of a download would show in the
    // copied bytes.
    const QByteArray song = patternBytes(300000);
    ASSERT_TRUE(writeHostFile(p.media + "/Music/song.mp3", song));
    QTemporaryDir local;
    std::atomic<int> wrong{0};
    // The threads count their failed checks in an atomic, and the main thread asserts the total
    // once after the joins.
    auto check = [&](bool ok) {
        if (!ok)
            ++wrong;
    };
    std::thread browser([&] {
        for (int i = 0; i < 20; ++i) {
            const bool documents = i % 2 == 0;
            // Even rounds use notes and odd rounds game, so each round has to replace the app
            // service of the one before while the other threads use the media area.
            check(p.device->withService(documents ? "com.example.notes" : "com.example.game", documents, [&] {
                const QString folder = documents ? "/Documents" : "/";
                const QStringList names = namesOf(p.device->contentsOfDirectory(folder, iMobilePathTypeAll));
                check(names == (documents ? QStringList{"doc.txt"} : QStringList{"Documents", "top.txt"}));
                // Music exists in the media area alone; seeing it here would mean the work had
                // slipped onto the wrong service.
                check(!p.device->itemExistsAtPath("Music", nullptr));
            }));
        }
    });
    std::thread loader([&] {
        for (int i = 0; i < 20; ++i) {
            const QString target = local.path() + QString("/song-%1.mp3").arg(i);
            // Each round writes a file of its own, so the comparison cannot be met by the bytes of
            // an earlier download.
            check(p.device->downloadFile("Music/song.mp3", target));
            check(readHostFile(target) == song);
        }
    });
    // The size query does not wait for the lock, so it runs against both other threads and must
    // still get 300000 each time.
    std::thread summary([&] {
        for (int i = 0; i < 200; ++i)
            check(p.device->getSizeOfItemAtPath("Music/song.mp3") == 300000u);
    });
    // Joined before the phone and the temporary folder go out of scope, since the threads use both
    // by reference.
    browser.join();
    loader.join();
    summary.join();
    EXPECT_EQ(wrong.load(), 0);
}
