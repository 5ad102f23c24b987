// Installed apps: the lookup and what it asks for, the app record, and the connection into one
// app's container or documents.

#include "DeviceServicesTestSupport.h"

#include "device_services/AFCApplicationDirectory.h"
#include "device_services/AMApplication.h"

#include <QFileInfo>

namespace {

using dstest::writeHostFile;
using Failure = SimulatedFramework::Failure;

// Order counts here: asking() turns these names into a list that the tests compare as a whole, so
// two swapped names fail a test just as a missing one does.
const QStringList kTwelve = {"CFBundleIdentifier",  "ApplicationDSID",  "ApplicationType", "CFBundleExecutable",
                             "CFBundleDisplayName", "CFBundleIconFile", "CFBundleName",    "CFBundleShortVersionString",
                             "CFBundleVersion",     "MinimumOSVersion", "UIDeviceFamily",  "UIFileSharingEnabled"};

// The options of every app lookup made so far.
QList<QVariant> lookupOptions(const SimulatedFramework& sim)
{
    // The journal is read in call order, so the result can be compared with the lookups in the
    // order a test made them.
    QList<QVariant> options;
    for (const auto& call : sim.journal()) {
        if (call.name == "AMDeviceLookupApplications")
            options.append(call.detail);
    }
    return options;
}

// The value is built as a QVariantList because a variant holding a QStringList has another type
// and would not compare equal to it, even with the same names.
QVariantMap asking(const QStringList& names)
{
    QVariantList list;
    for (const QString& n : names)
        list.append(n);
    return {{"ReturnAttributes", list}};
}

// A device with one app the user installed (with file sharing) and one of the system.
dstest::Attached phoneWithApps(QString* userContainer = nullptr)
{
    auto a = dstest::attachedDevice();
    const QString container =
        a.sim->addApp("dev1", "com.example.notes",
                      {{"ApplicationType", "User"}, {"CFBundleDisplayName", "Notes"}, {"UIFileSharingEnabled", true}});
    // This app has neither a display name nor the file sharing key, which the name fallback and
    // the refused documents case further down depend on.
    a.sim->addApp("dev1", "com.apple.mobilesafari", {{"ApplicationType", "System"}, {"CFBundleName", "Safari"}});
    if (userContainer)
        *userContainer = container;
    // Cleared last, so that the journal a test reads starts with the calls the test itself causes.
    a.sim->clearJournal();
    return a;
}

}   // namespace

// Listing filters by application type while the search by id does not: of the two installed apps
// the list holds one, yet the system app is still found by its id.
TEST(AMDeviceApps, TheLookupListsUserAppsAndFindsAnyAppById)
{
    auto a = phoneWithApps();
    const std::optional<std::vector<AMApplication>> apps = a.device->installedApplications();
    ASSERT_TRUE(apps);
    ASSERT_EQ(apps->size(), 1u);
    EXPECT_EQ(apps->at(0).bundleid(), QString("com.example.notes"));
    EXPECT_EQ(apps->at(0).appname(), QString("Notes"));
    EXPECT_TRUE(apps->at(0).fileSharingEnabled());
    // A lookup opens its own connection and session and closes them in reverse order. This check
    // has to come before the searches by id, whose calls would add to the journal.
    EXPECT_EQ(a.sim->journalNames(),
              (QStringList{"AMDeviceConnect", "AMDeviceStartSession", "AMDeviceLookupApplications",
                           "AMDeviceStopSession", "AMDeviceDisconnect"}));

    const std::optional<AMApplication> safari = a.device->installedApplicationWithId("com.apple.mobilesafari");
    ASSERT_TRUE(safari);
    EXPECT_EQ(safari->appname(), QString("Safari"));
    // An unknown id gives the same empty optional as a failed lookup does, so the answer by itself
    // does not tell the two apart.
    EXPECT_EQ(a.device->installedApplicationWithId("com.example.none"), std::nullopt);
    EXPECT_FALSE(a.sim->isConnected("dev1"));
}

// Three lookups run in a row: with the defaults, with two names set, and after the setting is
// taken back. The last one goes through the search by id, which shows that both kinds of lookup
// send the same options.
TEST(AMDeviceApps, TheLookupAsksForTheTwelveNamesOrForWhatWasSet)
{
    auto a = phoneWithApps();
    EXPECT_EQ(a.device->defaultReturnAttributes(), asking(kTwelve));
    a.device->installedApplications();
    a.device->setApplicationAttributes(QStringList{"CFBundleIdentifier", "ApplicationType"});
    a.device->installedApplications();
    // Passing nullopt removes the override, so the next lookup asks for the twelve names again.
    a.device->setApplicationAttributes(std::nullopt);
    a.device->installedApplicationWithId("com.example.notes");
    EXPECT_EQ(lookupOptions(*a.sim),
              (QList<QVariant>{asking(kTwelve), asking({"CFBundleIdentifier", "ApplicationType"}), asking(kTwelve)}));
}

TEST(AMDeviceApps, ALookupThatFailsAnswersNothing)
{
    struct Case {
        const char* failing;
        // A failed connect leaves its text, with the status in hex. After a failed session start
        // or lookup there is nothing left to read, so callers must go by the empty optional and
        // not by lasterror().
        std::optional<QString> lasterror;   // what the closing calls leave
    };
    const std::vector<Case> cases = {
        {"AMDeviceConnect", QString("AMDeviceConnect failed: e8000001")},
        {"AMDeviceStartSession", std::nullopt},
        {"AMDeviceLookupApplications", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        // A new device for each case keeps an injected failure out of the cases after it.
        auto a = phoneWithApps();
        // One injection has to serve both lookups below. The status needs the cast because
        // 0xe8000001 is above the int32_t maximum.
        a.sim->injectFailure({.call = c.failing, .status = static_cast<int32_t>(0xe8000001u)});
        EXPECT_EQ(a.device->installedApplications(), std::nullopt);
        EXPECT_EQ(a.device->installedApplicationWithId("com.example.notes"), std::nullopt);
        EXPECT_EQ(a.device->lasterror(), c.lasterror);
        EXPECT_FALSE(a.sim->isConnected("dev1"));
        EXPECT_FALSE(a.sim->isInSession("dev1"));
    }
}

// The order is CFBundleDisplayName, CFBundleName, CFBundleExecutable. An entry that is empty or
// not text counts as absent, so a display name of 5 falls through to "Exe".
TEST(AMApplication, TheDisplayNameFallsBackInOrder)
{
    struct Case {
        const char* name;
        QVariantMap info;
        std::optional<QString> appname;
    };
    const std::vector<Case> cases = {
        {"the display name", {{"CFBundleDisplayName", "Shown"}, {"CFBundleName", "Bundle"}}, QString("Shown")},
        {"an empty display name", {{"CFBundleDisplayName", ""}, {"CFBundleName", "Bundle"}}, QString("Bundle")},
        {"no display name", {{"CFBundleName", "Bundle"}, {"CFBundleExecutable", "Exe"}}, QString("Bundle")},
        {"only the executable", {{"CFBundleDisplayName", ""}, {"CFBundleExecutable", "Exe"}}, QString("Exe")},
        {"a display name that is no text", {{"CFBundleDisplayName", 5}, {"CFBundleExecutable", "Exe"}}, QString("Exe")},
        {"none of them", {{"CFBundleIdentifier", "com.example.x"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AMApplication app(c.info);
        EXPECT_EQ(app.appname(), c.appname);
        // The "appname" key gives the computed name. With no name at all it gives a variant
        // holding nullptr, which is valid, rather than an empty QVariant.
        EXPECT_EQ(app.valueForKey("appname"), c.appname ? QVariant(*c.appname) : QVariant::fromValue(nullptr));
    }
}

TEST(AMApplication, ValuesFlagsAndText)
{
    const AMApplication app({{"CFBundleIdentifier", "com.example.notes"},
                             {"CFBundleDisplayName", ""},
                             {"CFBundleName", "Notes"},
                             {"Container", "/private/var/mobile/Containers/Data/Application/X"},
                             {"SignerIdentity", "Apple iPhone OS Application Signing"},
                             {"UIFileSharingEnabled", "YES"}});
    EXPECT_EQ(app.appdir(), QString("/private/var/mobile/Containers/Data/Application/X"));
    EXPECT_TRUE(app.isFromAppStore());
    EXPECT_TRUE(app.fileSharingEnabled());
    EXPECT_EQ(app.valueForKey("appname"), QVariant("Notes"));   // the fallback, not the raw entry
    EXPECT_EQ(app.valueForKey("bundleid"), QVariant("com.example.notes"));
    // A raw key returns the entry as stored, even the empty text that the name fallback skipped.
    EXPECT_EQ(app.valueForKey("CFBundleDisplayName"), QVariant(""));
    const QVariant missing = app.valueForKey("CFBundleVersion");
    EXPECT_TRUE(missing.isValid());   // the null object, not nothing
    EXPECT_EQ(missing.typeId(), QMetaType::Nullptr);
    EXPECT_EQ(app.description(), "<AMApplication name=Notes id=com.example.notes>");
    // A record without any entries can still be described; each absent part is written as (null).
    EXPECT_EQ(AMApplication({}).description(), "<AMApplication name=(null) id=(null)>");

    struct Sharing {
        QVariant value;
        bool enabled;
    };
    // Numbers count as true when they are not zero, with no rounding first, so 0.5 enables
    // sharing. For text, "YES", "yes", "true" and " 1" enable it, the last showing that a leading
    // blank is skipped, while "NO", "0" and empty or blank text do not.
    for (const Sharing& s :
         {Sharing{QVariant(), false}, Sharing{true, true}, Sharing{false, false}, Sharing{1, true}, Sharing{0, false},
          Sharing{0.5, true}, Sharing{0.0, false}, Sharing{"NO", false}, Sharing{"true", true}, Sharing{"yes", true},
          Sharing{" 1", true}, Sharing{"0", false}, Sharing{"", false}, Sharing{"  ", false}}) {
        SCOPED_TRACE(s.value.toString().toStdString());
        QVariantMap info{{"CFBundleIdentifier", "x"}};
        // The invalid variant stands for a record without the key, so nothing is inserted for it.
        if (s.value.isValid())
            info.insert("UIFileSharingEnabled", s.value);
        EXPECT_EQ(AMApplication(info).fileSharingEnabled(), s.enabled);
    }
    EXPECT_FALSE(AMApplication({{"CFBundleName", "x"}}).isFromAppStore());
}

// Order and equality use different fields. "notes" and "Notes" compare as 0 but are unequal, since
// their ids are "a" and "b"; "notes" and "Maps" share id "a" and are equal although they sort
// apart. Code must not take compare() == 0 to mean the same app.
TEST(AMApplication, RecordsOrderByNameWithoutCaseAndAreEqualByBundleId)
{
    const AMApplication lower({{"CFBundleIdentifier", "a"}, {"CFBundleDisplayName", "notes"}});
    const AMApplication upper({{"CFBundleIdentifier", "b"}, {"CFBundleDisplayName", "Notes"}});
    const AMApplication maps({{"CFBundleIdentifier", "a"}, {"CFBundleDisplayName", "Maps"}});
    const AMApplication nameless({{"CFBundleIdentifier", "c"}});
    EXPECT_EQ(lower.compare(upper), 0);
    EXPECT_GT(lower.compare(maps), 0);
    EXPECT_LT(maps.compare(upper), 0);
    // A record without a name sorts before the named ones.
    EXPECT_LT(nameless.compare(maps), 0);
    EXPECT_FALSE(lower == upper);
    EXPECT_TRUE(lower == maps);
    // Equal records must hash alike for QHash and QSet to work, so the hash cannot depend on the
    // name.
    EXPECT_EQ(qHash(lower), qHash(maps));
}

// ---- app containers ----

TEST(AFCApplicationDirectory, TheVendedAreaIsWhereTheFileServiceWorks)
{
    struct Case {
        const char* name;
        bool documents;
        QString made;   // a folder made through the service, inside the container
    };
    // Both areas start at the container: the documents are its "/Documents".
    for (const Case& c :
         {Case{"documents", true, "/Documents/NewFolder"}, Case{"the container", false, "/NewFolder"}}) {
        SCOPED_TRACE(c.name);
        QString container;
        auto a = phoneWithApps(&container);
        writeHostFile(container + "/Library/pref.plist", "p");
        std::unique_ptr<AFCApplicationDirectory> app =
            a.device->newAFCApplicationDirectory("com.example.notes", c.documents);
        ASSERT_TRUE(app);
        EXPECT_EQ(app->bundleId(), "com.example.notes");
        // The app allows file sharing in both cases, so the false for the container shows that
        // this reports which area was asked for, not the app's own setting.
        EXPECT_EQ(app->fileSharingEnabled(), c.documents);
        EXPECT_TRUE(app->mkdir(c.made));
        EXPECT_TRUE(QFileInfo(container + c.made).isDir());
        EXPECT_TRUE(app->directoryContents("/")->contains("Documents"));
        // The device connection is already given up while the directory is still in use; the
        // service connection lives on without it.
        EXPECT_FALSE(a.sim->isConnected("dev1"));
        const auto records = a.sim->serviceConnections("dev1");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].name, "com.apple.mobile.house_arrest");
        // Destroying the directory is what closes its service connection. The records are fetched
        // again afterwards because the earlier copy shows the state before the reset.
        app.reset();
        EXPECT_TRUE(a.sim->serviceConnections("dev1")[0].closed);
    }
    // Without the flag: the container.
    QString container;
    auto a = phoneWithApps(&container);
    std::unique_ptr<AFCApplicationDirectory> app = a.device->newAFCApplicationDirectory("com.example.notes");
    ASSERT_TRUE(app);
    EXPECT_TRUE(app->mkdir("/Made"));
    EXPECT_TRUE(QFileInfo(container + "/Made").isDir());
}

TEST(AFCApplicationDirectory, ARefusedOrSilentVendGivesNothingAndClosesItsConnection)
{
    struct Case {
        const char* name;
        QString bundleId;
        bool documents;
        std::function<void(dstest::Attached&)> arrange;
        int fileServiceOpens = 0;   // tried only after a vend the device granted
    };
    // The cases follow the steps of opening: the vend is refused, its reply is unusable or absent,
    // and last the vend succeeds but the file service fails.
    const std::vector<Case> cases = {
        {"an unknown app", "com.example.none", false, [](dstest::Attached&) {}},
        {"documents of an app without file sharing", "com.apple.mobilesafari", true, [](dstest::Attached&) {}},
        {"a reply that is no dictionary", "com.example.notes", false,
         [](dstest::Attached& a) {
             auto peer = a.sim->addScriptedService("dev1", "com.apple.mobile.house_arrest");
             // The reply does contain the word "Complete", but inside a list, so it must not be
             // taken for a granted vend.
             peer->setFrameHandler(
                 [](ScriptedServicePeer& p, const QVariant&) { p.queueFrame(QVariantList{"Complete"}); });
         }},
        {"no reply", "com.example.notes", false,
         [](dstest::Attached& a) {
             // Nothing was queued, so the peer closes without having sent an answer.
             a.sim->addScriptedService("dev1", "com.apple.mobile.house_arrest")->closeWhenDrained();
         }},
        {"the file service does not open", "com.example.notes", false,
         [](dstest::Attached& a) {
             a.sim->injectFailure({.call = "AFCConnectionOpen", .status = AFCStatus::NotConnected});
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = phoneWithApps();
        c.arrange(a);
        EXPECT_EQ(a.device->newAFCApplicationDirectory(c.bundleId, c.documents), nullptr);
        const auto records = a.sim->serviceConnections("dev1");
        // Even a refused vend has opened one service connection by then, and the caller gets no
        // object that could close it, so the failing call has to do so itself.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0].closed);
        EXPECT_EQ(a.sim->openAFCConnectionCount(), 0);
        EXPECT_FALSE(a.sim->isConnected("dev1"));
        // A count of 0 shows that the file service was not tried on a connection whose vend had
        // failed; the last case expects the one attempt that was made to fail.
        EXPECT_EQ(a.sim->callCount("AFCConnectionOpen"), c.fileServiceOpens);
    }
}
