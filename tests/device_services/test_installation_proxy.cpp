// The app installation service: browsing and lookups, and the operations that run until the
// device says they are complete.

#include "ScriptedDevice.h"

#include "device_services/AMInstallationProxy.h"

namespace {

using dstest::ScriptedDevice;

// The fixture offers the service under this name and the first test removes it by the same name,
// so both must stay one constant.
const QString kProxy = "com.apple.mobile.installation_proxy";
// The smallest reply that ends an operation well. It carries no payload, so it suits operations
// that answer only true or false.
const QVariantMap kComplete{{"Status", "Complete"}};

// Puts the callbacks into one list, so a single comparison checks both which calls came and in
// what order. The argument of operationContinues is dropped: a test sees that it was called, not
// with what.
class RecordingDelegate : public AMServiceDelegate {
public:
    // A QVariant that holds no map turns into an empty map here, so a wrong argument shows up as
    // "started " without a command instead of stopping the test.
    void operationStarted(const QVariant& r) override { log << "started " + r.toMap().value("Command").toString(); }
    void operationContinues(const QVariant&) override { log << "continues"; }
    void operationCompleted(const QVariant& r) override { log << "completed " + r.toMap().value("Command").toString(); }
    QStringList log;
};

// The two keys are the ones read back through bundleid() and appname(), which is how the tests
// tell records apart.
QVariantMap app(const QString& id, const QString& name)
{
    return {{"CFBundleIdentifier", id}, {"CFBundleDisplayName", name}};
}

struct ProxyDevice : ScriptedDevice {
    ProxyDevice() : ScriptedDevice(kProxy) {}
    // Passes a null from the factory on to the test, which lets a test check for the refusal. The
    // reply timeout is therefore set only on a proxy that exists.
    std::unique_ptr<AMInstallationProxy> make(AMServiceDelegate* delegate = nullptr)
    {
        auto proxy = device().newAMInstallationProxyWithDelegate(delegate);
        if (proxy)
            proxy->setReplyTimeout(2000);
        return proxy;
    }
};

// An app without a bundle id shows as "?", so it keeps its place and spoils the comparison instead
// of dropping out unnoticed.
QStringList ids(const std::vector<AMApplication>& apps)
{
    QStringList out;
    for (const AMApplication& a : apps)
        out << a.bundleid().value_or("?");
    return out;
}

}   // namespace

TEST(InstallationProxy, TheFactorySetsTheDelegateAndAnswersNothingWithoutTheService)
{
    ProxyDevice d;
    RecordingDelegate delegate;
    auto proxy = d.make(&delegate);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->delegate(), &delegate);
    // The proxy is still held at this point, yet the device itself must no longer count as
    // connected: the service outlives the device session it was started from.
    EXPECT_FALSE(d.sim().isConnected("dev1"));
    // Destroying the proxy is what has to close its connection, so the check on the peer means
    // something only after this reset.
    proxy.reset();
    EXPECT_TRUE(d.peer->clientClosed());

    // The same device gave a proxy a moment ago. Now the factory must answer null, not a proxy
    // that would fail at its first request.
    d.sim().removeService("dev1", kProxy);
    EXPECT_EQ(d.make(), nullptr);
}

// The status of the first reply keeps the browse reading. The "Complete" reply ends it but brings
// a list as well, so that list must be gathered before stopping. Of the three entries sent, the
// plain text is passed over and two apps remain.
TEST(InstallationProxy, BrowsingGathersEveryBatchWithoutTrustingTheTotal)
{
    ProxyDevice d;
    // The claimed total is far beyond what could be reserved.
    d.on("Browse", {QVariantMap{{"Status", "BrowsingApplications"},
                                {"Total", qlonglong(1) << 60},
                                {"CurrentList", QVariantList{app("com.example.a", "A"), "not a record"}}},
                    QVariantMap{{"Status", "Complete"}, {"CurrentList", QVariantList{app("com.example.b", "B")}}}});
    RecordingDelegate delegate;
    auto proxy = d.make(&delegate);
    const std::optional<std::vector<AMApplication>> apps = proxy->browse();
    ASSERT_TRUE(apps);
    EXPECT_EQ(ids(*apps), (QStringList{"com.example.a", "com.example.b"}));
    // One "continues" comes for each reply, the completing one included: two replies give two of
    // them before "completed".
    EXPECT_EQ(delegate.log, (QStringList{"started Browse", "continues", "continues", "completed Browse"}));
    // A single request brings all batches; nothing is sent between them. Browsing without
    // arguments asks for applications of type "Any".
    EXPECT_EQ(d.sent(),
              (std::vector<QVariant>{
                  QVariantMap{{"Command", "Browse"}, {"ClientOptions", QVariantMap{{"ApplicationType", "Any"}}}}}));
}

TEST(InstallationProxy, AFilterKeepsWhatItAccepts)
{
    ProxyDevice d;
    d.on("Browse", {QVariantMap{{"Status", "Complete"},
                                {"CurrentList", QVariantList{app("com.example.a", "A"), app("com.example.b", "B")}}}});
    auto proxy = d.make();
    // The filter runs on this side: it is given parsed applications, and a record stays when the
    // answer is true.
    const auto apps = proxy->browseFiltered([](const AMApplication& a) { return a.appname() == QString("B"); });
    ASSERT_TRUE(apps);
    EXPECT_EQ(ids(*apps), QStringList{"com.example.b"});
}

// A failed browse must answer nullopt and not the apps read so far. In "no complete" one app has
// already arrived when the connection ends, and it must not be returned.
TEST(InstallationProxy, ABrowseThatFailsOrStopsShortAnswersNothing)
{
    struct Case {
        const char* name;
        std::vector<QVariant> replies;
        bool close;   // the device closes the connection after them
        QStringList delegate;
        std::optional<QString> error;
    };
    const QVariantMap browsing{{"Status", "BrowsingApplications"}, {"CurrentList", QVariantList{app("a", "A")}}};
    const std::vector<Case> cases = {
        {"error",
         {QVariantMap{{"Error", "BrowseFailed"}}},
         false,
         {"started Browse", "continues", "completed Browse"},
         QString("BrowseFailed")},
        {"no complete",
         {browsing},
         true,
         {"started Browse", "continues", "completed Browse"},
         QString("Can't receive reply size")},
        {"no dictionary",
         {QVariantList{"x"}},
         false,
         {"started Browse", "continues", "completed Browse"},
         QString("Reply is not a dictionary")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyDevice d;
        d.on("Browse", c.replies);
        RecordingDelegate delegate;
        auto proxy = d.make(&delegate);
        // Without the close, the case whose only reply says "BrowsingApplications" would wait for
        // a second one until the timeout. With it, the next read finds the end of the connection
        // and gives the expected error.
        if (c.close)
            d.peer->closeWhenDrained();
        EXPECT_EQ(proxy->browse(), std::nullopt);
        // "completed" is reported in these failures too, so a delegate must not take it for
        // success; the result and lasterror() tell that.
        EXPECT_EQ(delegate.log, c.delegate);
        EXPECT_EQ(proxy->lasterror(), c.error);
    }
    // A request that cannot be sent.
    ProxyDevice d;
    RecordingDelegate delegate;
    auto proxy = d.make(&delegate);
    d.peer->failSendsAfter(0);
    EXPECT_EQ(proxy->browse(), std::nullopt);
    // The delegate hears of the start before the request goes out. When sending fails, neither
    // "continues" nor "completed" follows.
    EXPECT_EQ(delegate.log, QStringList{"started Browse"});
}

// The result is keyed by bundle id. The entry "junk" holds a number and no record, so it is left
// out and the size is 1, not 2.
TEST(InstallationProxy, ALookupAnswersTheRecordsByBundleId)
{
    ProxyDevice d;
    d.on("Lookup",
         {QVariantMap{{"Status", "Complete"},
                      {"LookupResult", QVariantMap{{"com.example.a", app("com.example.a", "A")}, {"junk", 3}}}}});
    // Scripts for the same command are used up in order, one per request: the first lookup gets
    // the record, the second gets this error.
    d.on("Lookup", {QVariantMap{{"Error", "LookupFailed"}}});
    RecordingDelegate delegate;
    auto proxy = d.make(&delegate);
    const auto found = proxy->lookupType(QString("User"), "CFBundleDisplayName");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->at("com.example.a").appname(), QString("A"));
    EXPECT_EQ(delegate.log, (QStringList{"started Lookup", "continues", "completed Lookup"}));

    // No type given means "Any" in the request, as the second expected message below shows.
    EXPECT_EQ(proxy->lookupType(std::nullopt, "CFBundleName"), std::nullopt);
    EXPECT_EQ(proxy->lasterror(), QString("LookupFailed"));
    EXPECT_EQ(d.sent(),
              (std::vector<QVariant>{QVariantMap{{"Command", "Lookup"},
                                                 {"ClientOptions", QVariantMap{{"ApplicationType", "User"},
                                                                               {"Attribute", "CFBundleDisplayName"}}}},
                                     QVariantMap{{"Command", "Lookup"},
                                                 {"ClientOptions", QVariantMap{{"ApplicationType", "Any"},
                                                                               {"Attribute", "CFBundleName"}}}}}));
}

TEST(InstallationProxy, ArchivingAsksForWhatTheFlagsSay)
{
    struct Case {
        // The container alone asks for "DocumentsOnly", the payload alone for "ApplicationOnly",
        // both for "All"; with neither there is nothing to archive and the call fails. The
        // uninstall flag goes out inverted: true becomes SkipUninstall false.
        bool container, payload, uninstall;
        std::optional<QVariantMap> options;   // nullopt: nothing is sent
    };
    const std::vector<Case> cases = {
        {false, false, false, std::nullopt},
        {false, false, true, std::nullopt},
        {true, false, true, QVariantMap{{"ArchiveType", "DocumentsOnly"}, {"SkipUninstall", false}}},
        {true, false, false, QVariantMap{{"ArchiveType", "DocumentsOnly"}, {"SkipUninstall", true}}},
        {false, true, false, QVariantMap{{"ArchiveType", "ApplicationOnly"}, {"SkipUninstall", true}}},
        {true, true, true, QVariantMap{{"ArchiveType", "All"}, {"SkipUninstall", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.container << c.payload << c.uninstall);
        ProxyDevice d;
        // Scripted for the refused cases as well, so that a request sent by mistake would be
        // answered and then show up in sent().
        d.on("Archive", {kComplete});
        auto proxy = d.make();
        EXPECT_EQ(proxy->archive("com.example.a", c.container, c.payload, c.uninstall), c.options.has_value());
        if (c.options) {
            EXPECT_EQ(d.sent(), (std::vector<QVariant>{QVariantMap{{"Command", "Archive"},
                                                                   {"ApplicationIdentifier", "com.example.a"},
                                                                   {"ClientOptions", *c.options}}}));
        } else {
            EXPECT_TRUE(d.sent().empty());
            EXPECT_TRUE(proxy->lasterror().has_value());
        }
    }
}

TEST(InstallationProxy, OperationsRunUntilTheDeviceIsDone)
{
    // Install and upgrade carry these options; restore and removing an archive send no
    // ClientOptions at all.
    const QVariantMap developer{{"PackageType", "Developer"}};
    struct Case {
        const char* name;
        std::function<bool(AMInstallationProxy&)> run;
        QVariantMap request;
    };
    const std::vector<Case> cases = {
        {"install",
         [](AMInstallationProxy& p) { return p.install("/PublicStaging/app.ipa"); },
         {{"Command", "Install"}, {"PackagePath", "/PublicStaging/app.ipa"}, {"ClientOptions", developer}}},
        {"upgrade",
         [](AMInstallationProxy& p) { return p.upgrade("com.example.a", "/PublicStaging/app.ipa"); },
         {{"Command", "Upgrade"},
          {"PackagePath", "/PublicStaging/app.ipa"},
          {"ApplicationIdentifier", "com.example.a"},
          {"ClientOptions", developer}}},
        {"restore",
         [](AMInstallationProxy& p) { return p.restore("com.example.a"); },
         {{"Command", "Restore"}, {"ApplicationIdentifier", "com.example.a"}}},
        {"remove archive",
         [](AMInstallationProxy& p) { return p.removeArchive("com.example.a"); },
         {{"Command", "RemoveArchive"}, {"ApplicationIdentifier", "com.example.a"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyDevice d;
        const QString command = c.request.value("Command").toString();
        // Two scripts for two runs. In the first, a progress reply must not end the operation and
        // "Complete" makes it true; in the second, the error after the progress makes it false.
        d.on(command, {QVariantMap{{"Status", "CreatingStagingDirectory"}, {"PercentComplete", 5}}, kComplete});
        d.on(command,
             {QVariantMap{{"Status", "CreatingStagingDirectory"}}, QVariantMap{{"Error", "APIInternalError"}}});
        RecordingDelegate delegate;
        auto proxy = d.make(&delegate);
        EXPECT_TRUE(c.run(*proxy));
        // The second run goes over the same proxy, so the first one must have read its replies to
        // the end, or this run would start with a leftover.
        EXPECT_FALSE(c.run(*proxy));
        EXPECT_EQ(proxy->lasterror(), QString("APIInternalError"));
        EXPECT_EQ(d.sent(), (std::vector<QVariant>{c.request, c.request}));
        EXPECT_EQ(delegate.log, (QStringList{"started " + command, "continues", "continues", "completed " + command,
                                             "started " + command, "continues", "continues", "completed " + command}));
    }
}

TEST(InstallationProxy, ArchivedApps)
{
    ProxyDevice d;
    const QVariantMap archives{{"com.example.a", QVariantMap{{"CFBundleVersion", "1"}}},
                               {"com.example.b", QVariantMap{}}};
    d.on("LookupArchives", {QVariantMap{{"Status", "Complete"}, {"LookupResult", archives}}});
    d.on("LookupArchives", {QVariantMap{{"Status", "Complete"}, {"LookupResult", archives}}});
    d.on("LookupArchives", {QVariantMap{{"Error", "NoArchives"}}});
    d.on("LookupArchives", {QVariantMap{{"Status", "Complete"}}});
    auto proxy = d.make();
    EXPECT_EQ(proxy->archivedAppInfo(), archives);
    // The ids are the keys of the result, and a QVariantMap keeps them sorted. An archive whose
    // details are empty still counts.
    EXPECT_EQ(proxy->archivedAppBundleIds(), (QStringList{"com.example.a", "com.example.b"}));
    EXPECT_EQ(proxy->archivedAppInfo(), std::nullopt);
    EXPECT_EQ(proxy->lasterror(), QString("NoArchives"));
    // A reply that says "Complete" but has no LookupResult is a failure, not an empty list of
    // archives.
    EXPECT_EQ(proxy->archivedAppBundleIds(), std::nullopt);
    EXPECT_EQ(proxy->lasterror(), QString("Reply has no LookupResult"));
    EXPECT_EQ(d.sent().front(), QVariant(QVariantMap{{"Command", "LookupArchives"}}));
}

TEST(InstallationProxy, AReplyThatHoldsNothingIsAFailureWithItsReason)
{
    // Each entry reduces its operation to true or false, so calls that answer an optional and
    // calls that answer a bool fit one table.
    const std::vector<std::pair<const char*, std::function<bool(AMInstallationProxy&)>>> operations = {
        {"browse", [](AMInstallationProxy& p) { return p.browse().has_value(); }},
        {"lookup", [](AMInstallationProxy& p) { return p.lookupType(std::nullopt, "CFBundleName").has_value(); }},
        {"install", [](AMInstallationProxy& p) { return p.install("/PublicStaging/app.ipa"); }},
        {"archives", [](AMInstallationProxy& p) { return p.archivedAppInfo().has_value(); }},
    };
    for (const auto& [name, run] : operations) {
        SCOPED_TRACE(name);
        ProxyDevice d;
        // Four zero bytes are a frame that announces a length of zero, with no body after it. They
        // are queued raw, in answer to whichever request comes, so one handler serves the whole
        // table.
        d.peer->setFrameHandler([](ScriptedServicePeer& p, const QVariant&) { p.queueBytes(QByteArray(4, '\0')); });
        auto proxy = d.make();
        // Shorter than the timeout make() has set, so an operation that read on after the empty
        // frame would give up soon and fail the check on the error text.
        proxy->setReplyTimeout(200);
        EXPECT_FALSE(run(*proxy));
        EXPECT_EQ(proxy->lasterror(), QString("The device sent an empty reply"));
    }
}
