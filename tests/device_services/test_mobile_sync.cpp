// The record sync service: its session messages and their failures, and the whole exchanges
// that read notes, contacts and bookmarks and send notes and bookmarks.

#include "ScriptedDevice.h"

#include "device_services/AMMobileSync.h"

#include <QLocale>
#include <QRegularExpression>

#include <cmath>

namespace {

using dstest::ScriptedDevice;

const QString kSync = "com.apple.mobilesync";
const QString kNotes = "com.apple.Notes";
// Fills the place of a parameter that has no value: at the end of the start message, for missing
// actions, in the request to clear records. From the device, in a remapping answer, it means that
// no identifiers changed.
const QString kEmpty = "___EmptyParameterString___";

QVariantList message(std::initializer_list<QVariant> items) { return QVariantList(items); }

// The device's agreement to a session. start() takes the sync type from the fifth item, after the
// two anchors.
QVariantList started(const QString& dataClass, const QVariant& syncType = "SDSyncTypeFast")
{
    return {"SDMessageSyncDataClassWithComputer", dataClass, "device-anchor", "computer-anchor", syncType};
}

// A batch of records from the device; more > 0 says that more batches follow.
QVariantList batch(const QString& dataClass, const QVariantMap& records, int more)
{
    // The fourth item decides whether reading goes on; receiveChanges() turns it into its "last"
    // answer.
    return {"SDMessageProcessChanges", dataClass, records, more};
}

QVariantList finished(const QString& dataClass) { return {"SDMessageDeviceFinishedSession", dataClass}; }

// A device offering the record sync service at the version given.
struct SyncDevice : ScriptedDevice {
    // The factory goes through the whole version exchange, so both sides of it must be scripted
    // before make() is called. The defaults are a version the client accepts.
    explicit SyncDevice(int major = 300, int minor = 100) : ScriptedDevice(kSync)
    {
        // The device speaks first, so this frame is queued and not tied to a request. The client's
        // answer has the same message name, which is what the next script waits for.
        peer->queueFrame(message({"DLMessageVersionExchange", major, minor}));
        on("DLMessageVersionExchange", {message({"DLMessageDeviceReady"})});
    }
    // A refused version gives null, so the timeout is set only on a service that exists. The
    // exchange itself is over by then and does not use it.
    std::unique_ptr<AMMobileSync> make()
    {
        std::unique_ptr<AMMobileSync> sync = device().newAMMobileSync();
        if (sync)
            sync->setReplyTimeout(2000);
        return sync;
    }
    // The requests after the version answer.
    std::vector<QVariant> requests() const { return sent(1); }
    QStringList requestNames() const { return sentNames(1); }
};

// A session of the data class opened on a made service.
std::unique_ptr<AMMobileSync> inSession(SyncDevice& d, const QString& dataClass = kNotes)
{
    d.on("SDMessageSyncDataClassWithDevice", {started(dataClass)});
    std::unique_ptr<AMMobileSync> sync = d.make();
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The && keeps a
    // null service from being used here; callers still get what make() gave.
    EXPECT_TRUE(sync && sync->start(dataClass, std::nullopt, std::nullopt, 106, nullptr));
    return sync;
}

// One list for the callbacks, so that the tests of sending notes can compare the whole order, such
// as a "prepare" with no "update" after it.
class RecordingSyncDelegate : public AMMobileSyncDelegate {
public:
    void beforeSyncing() override { log << "before"; }
    void startSyncing() override { log << "start"; }
    void prepareOneSyncing() override { log << "prepare"; }
    void updateOneSyncing() override { log << "update"; }
    void finishSyncing() override { log << "finish"; }
    QStringList log;
};

}   // namespace

TEST(MobileSync, TheVersionExchangeOffers300_100)
{
    {
        SyncDevice d(300, 100);
        auto sync = d.make();
        ASSERT_TRUE(sync);
        // This looks at sent() and not requests(), which leaves out the version answer.
        EXPECT_EQ(d.sent(), (std::vector<QVariant>{message({"DLMessageVersionExchange", "DLVersionsOk", 300, 100})}));
        // Direction 0 holds until the device says it is ready to receive;
        // readyToSendChangesFromComputer() then turns it to 1.
        EXPECT_EQ(sync->direction(), 0);
        EXPECT_FALSE(sync->disconnected());
        EXPECT_EQ(sync->dataClass(), std::nullopt);
    }
    // One minor version above the accepted one is already refused. The client sends no answer at
    // all, closes the connection and the factory gives null.
    SyncDevice newer(300, 101);
    EXPECT_EQ(newer.make(), nullptr);
    EXPECT_TRUE(newer.sent().empty());
    EXPECT_TRUE(newer.peer->clientClosed());
}

TEST(MobileSync, TheStartMessageAndWhatTheDeviceAnswers)
{
    // The words for fast, slow and reset give 0, 1 and 2. An unknown word fails the start, while a
    // missing one lets it succeed and leaves the caller's value alone. Refusal, cancellation and
    // replies of another shape each have their own error.
    struct Case {
        const char* name;
        QVariant reply;
        bool ok;
        std::optional<QString> error;
        int32_t syncType;   // -1: left as it was
    };
    const std::vector<Case> cases = {
        {"fast", started(kNotes, "SDSyncTypeFast"), true, std::nullopt, 0},
        {"slow", started(kNotes, "SDSyncTypeSlow"), true, std::nullopt, 1},
        {"reset", started(kNotes, "SDSyncTypeReset"), true, std::nullopt, 2},
        {"unknown type", started(kNotes, "SDSyncTypeSometimes"), false, QString("Unknown sync type"), -1},
        {"no type", message({"SDMessageSyncDataClassWithComputer", kNotes}), true, std::nullopt, -1},
        {"refused", message({"SDMessageRefuseToSyncDataClassWithComputer", kNotes, "busy"}), false,
         QString("MobileSync Refused"), -1},
        {"cancelled", message({"SDMessageCancelSession", kNotes, "busy"}), false, QString("MobileSync Cancelled"), -1},
        {"empty array", QVariantList{}, false, QString("unexpected format!"), -1},
        {"dictionary", QVariantMap{{"Status", "Complete"}}, false, QString("unexpected format!"), -1},
        {"another message", message({"DLMessageDisconnect", "bye"}), false, QString("unexpected format!"), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncDevice d;
        d.on("SDMessageSyncDataClassWithDevice", {c.reply});
        auto sync = d.make();
        ASSERT_TRUE(sync);
        // No sync type has this value, so it shows whether start() wrote anything.
        int32_t type = -1;
        EXPECT_EQ(sync->start(kNotes, std::nullopt, std::nullopt, 106, &type), c.ok);
        EXPECT_EQ(sync->lasterror(), c.error);
        EXPECT_EQ(type, c.syncType);
        // The data class is what marks an open session: it is kept only after a successful start,
        // and the later calls refuse to work without it.
        EXPECT_EQ(sync->dataClass(), c.ok ? std::optional<QString>(kNotes) : std::nullopt);
        // Missing anchors go out as "---". The request is the same in all cases, since only the
        // reply differs.
        EXPECT_EQ(d.requests(), (std::vector<QVariant>{
                                    message({"SDMessageSyncDataClassWithDevice", kNotes, "---", "---", 106, kEmpty})}));
    }
}

TEST(MobileSync, AStartThatCannotBeSentOrGetsNoReplyNamesTheDataClass)
{
    {
        SyncDevice d;
        auto sync = d.make();
        // The start request still reaches the device, as the check on requests() shows, so it is
        // the reading of the reply that fails and gives its own error.
        d.peer->closeWhenDrained();
        EXPECT_FALSE(sync->start(kNotes, QString("a1"), QString("a2"), 106, nullptr));
        EXPECT_EQ(sync->lasterror(), QString("Failed to read reply for com.apple.Notes"));
        EXPECT_EQ(d.requests(), (std::vector<QVariant>{
                                    message({"SDMessageSyncDataClassWithDevice", kNotes, "a1", "a2", 106, kEmpty})}));
    }
    SyncDevice d;
    auto sync = d.make();
    // The version answer has been sent already. Setting the limit to the number received so far
    // makes the very next send, the start message, the first to fail.
    d.peer->failSendsAfter(d.peer->received().size());
    EXPECT_FALSE(sync->start(kNotes, std::nullopt, std::nullopt, 106, nullptr));
    EXPECT_EQ(sync->lasterror(), QString("Failed to start com.apple.Notes"));
}

TEST(MobileSync, WholeExchangesSendNowAsTheComputerAnchorInOneFixedForm)
{
    // Digits of another script would show a form that follows the locale.
    const QLocale before;
    // The default is global to the process, so the locale saved above has to be put back.
    QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));
    SyncDevice d;
    // A refusal is enough here: only the start message is examined, and the exchange ends right
    // after it.
    d.on("SDMessageSyncDataClassWithDevice", {message({"SDMessageRefuseToSyncDataClassWithComputer", kNotes})});
    auto sync = d.make();
    EXPECT_FALSE(sync->allNotesWithHandler(nullptr));
    // Restored before the assertions, because a failed ASSERT leaves the test at once and the
    // later tests would run with this locale.
    QLocale::setDefault(before);

    ASSERT_EQ(d.requests().size(), 1u);
    const QVariantList start = d.requests().at(0).toList();
    ASSERT_EQ(start.size(), 6);
    EXPECT_EQ(start.at(2), QVariant("---"));
    // The form is like 2024-01-31T09:05:00+0100. Without the option for Unicode properties, \d
    // matches only the digits 0 to 9, so digits of another script fail the match.
    EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}$)")
                    .match(start.at(3).toString(), 0, QRegularExpression::NormalMatch)
                    .hasMatch())
        << start.at(3).toString().toStdString();
    EXPECT_EQ(start.at(4), QVariant(106));
}

// The first batch says that more follow, so its acknowledgement brings the second, which says 0.
// That one is acknowledged as well, and only then is the session finished.
TEST(MobileSync, AllRecordsOfADataClassComeBatchByBatch)
{
    for (const QString& dataClass :
         {QString("com.apple.Notes"), QString("com.apple.Contacts"), QString("com.apple.Bookmarks")}) {
        SCOPED_TRACE(dataClass.toStdString());
        SyncDevice d;
        d.on("SDMessageSyncDataClassWithDevice", {started(dataClass)});
        d.on("SDMessageGetAllRecordsFromDevice", {batch(dataClass, {{"1", "first"}}, 1)});
        // Only the first acknowledgement has an answer scripted. The second gets none, so a reader
        // must not wait for one after the last batch.
        d.on("SDMessageAcknowledgeChangesFromDevice", {batch(dataClass, {{"2", "second"}}, 0)});
        d.on("SDMessageFinishSessionOnDevice", {finished(dataClass)});
        auto sync = d.make();
        QVariantList seen;
        // The handler is given the records alone, without the message around them, one call for
        // each batch.
        const auto handler = [&](const QVariant& records) { seen << records; };
        const bool ok = dataClass == kNotes                 ? sync->allNotesWithHandler(handler)
                        : dataClass == "com.apple.Contacts" ? sync->allContactsWithHandler(handler)
                                                            : sync->allBookmarksWithHandler(handler);
        EXPECT_TRUE(ok);
        EXPECT_EQ(seen, (QVariantList{QVariantMap{{"1", "first"}}, QVariantMap{{"2", "second"}}}));
        EXPECT_EQ(d.requests().at(1), QVariant(message({"SDMessageGetAllRecordsFromDevice", dataClass})));
        EXPECT_EQ(d.requestNames(),
                  (QStringList{"SDMessageSyncDataClassWithDevice", "SDMessageGetAllRecordsFromDevice",
                               "SDMessageAcknowledgeChangesFromDevice", "SDMessageAcknowledgeChangesFromDevice",
                               "SDMessageFinishSessionOnDevice"}));
        // A finished session gives up its data class, which leaves the service free for another
        // start.
        EXPECT_EQ(sync->dataClass(), std::nullopt);
    }
}

TEST(MobileSync, ARefusedStartAnswersAtOnceWithoutWaitingForRecords)
{
    using Reader = bool (AMMobileSync::*)(const AMMobileSync::RecordsHandler&);
    // The three readers share one signature, so pointers to them fit a table and the same checks
    // run on each.
    const std::vector<std::pair<const char*, Reader>> readers = {
        {"com.apple.Notes", &AMMobileSync::allNotesWithHandler},
        {"com.apple.Contacts", &AMMobileSync::allContactsWithHandler},
        {"com.apple.Bookmarks", &AMMobileSync::allBookmarksWithHandler},
    };
    for (const auto& [dataClass, read] : readers) {
        SCOPED_TRACE(dataClass);
        SyncDevice d;
        // A batch waits behind the refusal: a reader that went on would take it.
        d.on("SDMessageSyncDataClassWithDevice",
             {message({"SDMessageRefuseToSyncDataClassWithComputer", dataClass}), batch(dataClass, {{"1", "x"}}, 0)});
        auto sync = d.make();
        int batches = 0;
        EXPECT_FALSE(((*sync).*read)([&](const QVariant&) { ++batches; }));
        EXPECT_EQ(batches, 0);
        // The waiting batch is still unread, which proves that the reader stopped at the refusal
        // and did not merely drop the records.
        EXPECT_GT(d.peer->pendingBytes(), 0u);
        // No finish message follows, because a refused start opened no session.
        EXPECT_EQ(d.requestNames(), QStringList{"SDMessageSyncDataClassWithDevice"});
        EXPECT_EQ(sync->lasterror(), QString("MobileSync Refused"));
    }
}

TEST(MobileSync, ADeviceThatCancelsOrStopsSendingEndsTheRecordsWithItsReason)
{
    struct Case {
        const char* name;
        // An empty list means that the device stays silent after the request.
        std::vector<QVariant> afterRequest;
        QString error;
    };
    const std::vector<Case> cases = {
        {"cancel", {message({"SDMessageCancelSession", kNotes, "why"})}, "Device cancelled: why"},
        {"cancel without a reason",
         {message({"SDMessageCancelSession", kNotes})},
         "Device cancelled: (no reason given)"},
        {"nothing", {}, "Failed to receive sync changes"},
        {"no array", {QVariantMap{{"1", "x"}}}, "unexpected format!"},
        // A goodbye is no batch: the records it leaves out are not all of them.
        {"disconnect", {message({"DLMessageDisconnect", "going away"})}, "Device disconnected: going away"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncDevice d;
        d.on("SDMessageSyncDataClassWithDevice", {started(kNotes)});
        d.on("SDMessageGetAllRecordsFromDevice", c.afterRequest);
        d.on("SDMessageFinishSessionOnDevice", {finished(kNotes)});
        auto sync = d.make();
        // The silent case waits out the whole timeout, so it is kept short here.
        sync->setReplyTimeout(100);
        int batches = 0;
        EXPECT_FALSE(sync->allNotesWithHandler([&](const QVariant&) { ++batches; }));
        EXPECT_EQ(batches, 0);
        // The session is finished after the failure, and that finish succeeds, but it must not
        // wipe out the reason noted before it.
        EXPECT_EQ(sync->lasterror(), c.error);
        EXPECT_EQ(d.requestNames().last(), "SDMessageFinishSessionOnDevice");
    }
}

// The batch is the last one when the fourth item counts as zero or less, or is absent: "2" and
// true say that more follow, -3 and NaN do not. The fifth item counts as actions only if it is a
// dictionary, so the "x" beside -3 gives none.
TEST(MobileSync, TheLastBatchIsTheOneThatSaysNoMoreFollow)
{
    struct Case {
        const char* name;
        QVariantList reply;
        bool last;
        bool hasRecords;
        std::optional<QVariantMap> actions;
    };
    const QVariantMap actions{{"SyncDeviceLinkEntityNamesKey", QVariantList{"x"}}};
    const std::vector<Case> cases = {
        {"0", {"SDMessageProcessChanges", kNotes, QVariantMap{}, 0}, true, true, std::nullopt},
        {"1", {"SDMessageProcessChanges", kNotes, QVariantMap{}, 1, actions}, false, true, actions},
        {"negative", {"SDMessageProcessChanges", kNotes, QVariantMap{}, -3, "x"}, true, true, std::nullopt},
        {"text 2", {"SDMessageProcessChanges", kNotes, QVariantMap{}, "2"}, false, true, std::nullopt},
        {"true", {"SDMessageProcessChanges", kNotes, QVariantMap{}, true}, false, true, std::nullopt},
        // Counts beyond 64 bits still say that more follow, and a NaN says nothing does.
        {"huge real", {"SDMessageProcessChanges", kNotes, QVariantMap{}, 1e300}, false, true, std::nullopt},
        {"huge text",
         {"SDMessageProcessChanges", kNotes, QVariantMap{}, "99999999999999999999"},
         false,
         true,
         std::nullopt},
        {"very negative real", {"SDMessageProcessChanges", kNotes, QVariantMap{}, -1e300}, true, true, std::nullopt},
        {"nan", {"SDMessageProcessChanges", kNotes, QVariantMap{}, std::nan("")}, true, true, std::nullopt},
        {"missing", {"SDMessageProcessChanges", kNotes, QVariantMap{}}, true, true, std::nullopt},
        {"no records", {"SDMessageProcessChanges"}, true, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncDevice d;
        auto sync = d.make();
        // No session is opened: receiveChanges() only reads the next message, so a queued frame is
        // all it needs.
        d.peer->queueFrame(c.reply);
        // The outputs start with wrong values, the opposite of the expected flag and a stale
        // dictionary, so a call that leaves one of them untouched fails the checks.
        bool last = !c.last;
        QString type;
        std::optional<QVariantMap> more = QVariantMap{{"stale", 1}};
        const std::optional<QVariant> records = sync->receiveChanges(&last, &type, &more);
        ASSERT_TRUE(records);
        // Two levels of absence are told apart: the optional is empty when reading failed, while
        // an invalid QVariant inside it means that a message came without records.
        EXPECT_EQ(records->isValid(), c.hasRecords);
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(type, "SDMessageProcessChanges");
        EXPECT_EQ(more, c.actions);
    }
}

// Walks through the states in order: no session, a session with direction 0, then direction 1
// after the device's readiness. Each call is tried too early first and must refuse with its own
// error.
TEST(MobileSync, RecordsGoToTheDeviceOnlyOnceItIsReady)
{
    SyncDevice d;
    auto sync = d.make();
    const QVariantMap records{{"note-1", QVariantMap{{"subject", "s"}}}};

    // No session yet.
    EXPECT_FALSE(sync->sendChangesToDevice(records, true, std::nullopt));
    EXPECT_EQ(sync->lasterror(), QString("Invalid arguments"));
    EXPECT_FALSE(sync->readyToSendChangesFromComputer());
    EXPECT_EQ(sync->lasterror(), QString("Data class was not specified!"));
    EXPECT_FALSE(sync->getChangesFromDevice());
    EXPECT_FALSE(sync->acknowledgeDeviceChanges());
    // The calls refused so far must not have put anything on the wire.
    EXPECT_TRUE(d.requests().empty());

    d.on("SDMessageSyncDataClassWithDevice", {started(kNotes)});
    ASSERT_TRUE(sync->start(kNotes, std::nullopt, std::nullopt, 106, nullptr));
    // The count is taken after the start, so that the comparison below shows that the calls made
    // in the wrong direction sent nothing.
    const size_t afterStart = d.requests().size();
    EXPECT_FALSE(sync->sendChangesToDevice(records, true, std::nullopt));
    EXPECT_EQ(sync->lasterror(), QString("Wrong direction"));
    EXPECT_FALSE(sync->remapIdentifier());
    EXPECT_EQ(sync->lasterror(), QString("Wrong direction to remap identifier"));
    EXPECT_EQ(d.requests().size(), afterStart);

    // Readiness answers no particular request in this step, so the frame is queued directly.
    d.peer->queueFrame(message({"SDMessageDeviceReadyToReceiveChanges", kNotes}));
    ASSERT_TRUE(sync->readyToSendChangesFromComputer());
    EXPECT_EQ(sync->direction(), 1);
    // On reading the readiness, the computer replies with a ping that names the data class.
    EXPECT_EQ(d.requests().back(), QVariant(message({"DLMessagePing", kNotes})));
    // Readiness can be taken only once per session: the direction is already 1, so a second call
    // refuses.
    EXPECT_FALSE(sync->readyToSendChangesFromComputer());
    EXPECT_EQ(sync->lasterror(), QString("Wrong direction!"));

    // The direction is right now, but the records must be a dictionary; a list that holds one is
    // refused.
    EXPECT_FALSE(sync->sendChangesToDevice(QVariantList{records}, true, std::nullopt));
    EXPECT_EQ(sync->lasterror(), QString("Invalid arguments"));
    const QVariantMap actions = AMMobileSync::buildActions(false, {"com.apple.notes.Note"});
    ASSERT_TRUE(sync->sendChangesToDevice(records, true, std::nullopt));
    ASSERT_TRUE(sync->sendChangesToDevice(records, false, actions));
    const std::vector<QVariant> sent = d.requests();
    // The argument says whether the records are the last, while the message says whether more
    // follow, so the value is inverted: true goes out as false, and false as true in the message
    // after it. Without actions, the placeholder text takes the fifth place.
    EXPECT_EQ(sent.at(sent.size() - 2), QVariant(message({"SDMessageProcessChanges", kNotes, records, false, kEmpty})));
    EXPECT_EQ(sent.back(), QVariant(message({"SDMessageProcessChanges", kNotes, records, true, actions})));
    EXPECT_EQ(actions, (QVariantMap{{"SyncDeviceLinkEntityNamesKey", QVariantList{"com.apple.notes.Note"}},
                                    {"SyncDeviceLinkAllRecordsOfPulledEntityTypeSentKey", false}}));
}

// The same reply is tried on both calls. A remapping answer is no readiness, and an answer of
// another kind is an error for both. A cancellation passes the device's reason on from either
// call.
TEST(MobileSync, ReadinessAndRemappingTellTheDevicesAnswerApart)
{
    struct Case {
        const char* name;
        QVariant reply;
        std::optional<QString> readyError;
        // An empty dictionary and nullopt differ: the first is a success in which no identifier
        // changed, the second a failure.
        std::optional<QVariantMap> remapped;
        std::optional<QString> remapError;
    };
    const QVariantMap ids{{"computer-1", "device-9"}};
    const std::vector<Case> cases = {
        {"remapped", message({"SDMessageRemapRecordIdentifiers", kNotes, ids}), QString("Device not ready for sync"),
         ids, std::nullopt},
        {"nothing remapped", message({"SDMessageRemapRecordIdentifiers", kNotes, kEmpty}),
         QString("Device not ready for sync"), QVariantMap{}, std::nullopt},
        {"cancel", message({"SDMessageCancelSession", kNotes, "why"}), QString("Device cancelled: why"), std::nullopt,
         QString("Device cancelled: why")},
        {"other", message({"SDMessageProcessChanges", kNotes}), QString("Device not ready for sync"), std::nullopt,
         QString("Error occurred for remapIdentifier")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            SyncDevice d;
            auto sync = inSession(d);
            d.peer->queueFrame(c.reply);
            EXPECT_FALSE(sync->readyToSendChangesFromComputer());
            EXPECT_EQ(sync->lasterror(), c.readyError);
            // A failed readiness must leave the direction alone, so that sending stays refused.
            EXPECT_EQ(sync->direction(), 0);
        }
        SyncDevice d;
        auto sync = inSession(d);
        d.peer->queueFrame(message({"SDMessageDeviceReadyToReceiveChanges", kNotes}));
        // Remapping is refused while the direction is 0, so readiness has to come first. Only then
        // is the reply under test queued, or it would be read as the readiness.
        ASSERT_TRUE(sync->readyToSendChangesFromComputer());
        d.peer->queueFrame(c.reply);
        EXPECT_EQ(sync->remapIdentifier(), c.remapped);
        EXPECT_EQ(sync->lasterror(), c.remapError);
    }
}

TEST(MobileSync, FinishCancelAndDisconnect)
{
    {
        SyncDevice d;
        auto sync = d.make();
        // Without a session, finishing, cancelling and clearing have no data class to name, so
        // they refuse and send nothing.
        EXPECT_FALSE(sync->finish());
        EXPECT_FALSE(sync->cancel(QString("why")));
        EXPECT_EQ(sync->lasterror(), QString("Invalid arguments"));
        EXPECT_FALSE(sync->clearAllRecordsOnDevice());
        EXPECT_TRUE(d.requests().empty());

        EXPECT_TRUE(sync->disconnect());
        EXPECT_TRUE(sync->disconnected());
        // The goodbye is said once: a second disconnect answers false, and the destructor run by
        // the reset below must not send another, though it still closes the connection.
        EXPECT_FALSE(sync->disconnect());
        sync.reset();
        EXPECT_EQ(d.requests(),
                  (std::vector<QVariant>{message({"DLMessageDisconnect", "So long and thanks for all the fish"})}));
        EXPECT_TRUE(d.peer->clientClosed());
    }
    {
        // Letting it go says goodbye once.
        SyncDevice d;
        d.make().reset();
        EXPECT_EQ(d.requestNames(), QStringList{"DLMessageDisconnect"});
    }
    {
        SyncDevice d;
        auto sync = inSession(d);
        // A cancellation needs a reason. The refused call leaves the session open, which is why
        // the next one can still succeed.
        EXPECT_FALSE(sync->cancel(std::nullopt));
        EXPECT_EQ(sync->lasterror(), QString("Invalid arguments"));
        EXPECT_TRUE(sync->cancel(QString("why")));
        EXPECT_EQ(d.requests().back(), QVariant(message({"SDMessageCancelSession", kNotes, "why"})));
        // Cancelling ends the session on this side without waiting for an answer; none is
        // scripted.
        EXPECT_EQ(sync->dataClass(), std::nullopt);
    }
    // In the second case the readiness is still on its way when finish() is called; it must be
    // read past until the real answer comes. An empty array or a message of another kind is a
    // failure.
    struct Case {
        const char* name;
        std::vector<QVariant> replies;
        bool ok;
        std::optional<QString> error;
    };
    const std::vector<Case> cases = {
        {"finished", {finished(kNotes)}, true, std::nullopt},
        {"finished after the device said it is ready",
         {message({"SDMessageDeviceReadyToReceiveChanges", kNotes}), finished(kNotes)},
         true,
         std::nullopt},
        {"empty", {QVariantList{}}, false, QString("Failed read finish reply")},
        {"cancel", {message({"SDMessageCancelSession", kNotes, "why"})}, false, QString("Device cancelled: why")},
        {"other", {message({"SDMessageProcessChanges", kNotes})}, false, QString("Device did not finish the session")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncDevice d;
        auto sync = inSession(d);
        d.on("SDMessageFinishSessionOnDevice", c.replies);
        EXPECT_EQ(sync->finish(), c.ok);
        EXPECT_EQ(sync->lasterror(), c.error);
        EXPECT_EQ(d.requests().back(), QVariant(message({"SDMessageFinishSessionOnDevice", kNotes})));
        // Only a confirmed finish ends the session; after a failed one the data class is still
        // set.
        EXPECT_EQ(sync->dataClass().has_value(), !c.ok);
    }
}

// Only the device's announcement that it will clear the records counts as success. The errors for
// other answers name the data class, so they can be told from those of other sessions.
TEST(MobileSync, ClearingAllRecords)
{
    struct Case {
        const char* name;
        QVariant reply;
        bool ok;
        std::optional<QString> error;
    };
    const std::vector<Case> cases = {
        {"will clear", message({"SDMessageDeviceWillClearAllRecords", kNotes}), true, std::nullopt},
        {"cancel", message({"SDMessageCancelSession", kNotes, "why"}), false, QString("Device cancelled: why")},
        {"other", message({"SDMessageProcessChanges"}), false,
         QString("Device did not clear all records (com.apple.Notes)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncDevice d;
        auto sync = inSession(d);
        d.on("SDMessageClearAllRecordsOnDevice", {c.reply});
        EXPECT_EQ(sync->clearAllRecordsOnDevice(), c.ok);
        EXPECT_EQ(sync->lasterror(), c.error);
        EXPECT_EQ(d.requests().back(), QVariant(message({"SDMessageClearAllRecordsOnDevice", kNotes, kEmpty})));
    }
    SyncDevice d;
    auto sync = inSession(d);
    // The session is already open, so it is the reply to the clear request that cannot be read,
    // which has an error text of its own.
    d.peer->closeWhenDrained();
    EXPECT_FALSE(sync->clearAllRecordsOnDevice());
    EXPECT_EQ(sync->lasterror(), QString("Failed to get reply for clear all records (com.apple.Notes) on device"));
}

TEST(MobileSync, AllNotesAreCollectedFromEveryBatch)
{
    SyncDevice d;
    d.on("SDMessageSyncDataClassWithDevice", {started(kNotes)});
    d.on("SDMessageGetAllRecordsFromDevice", {batch(kNotes, {{"1", "a"}, {"2", "b"}}, 1)});
    d.on("SDMessageAcknowledgeChangesFromDevice", {batch(kNotes, {{"3", "c"}}, 0)});
    d.on("SDMessageFinishSessionOnDevice", {finished(kNotes)});
    auto sync = d.make();
    // The records of both batches end up in one dictionary.
    EXPECT_EQ(sync->allNotes(), (QVariantMap{{"1", "a"}, {"2", "b"}, {"3", "c"}}));

    // Batches that stop before the last give no notes.
    SyncDevice cut;
    cut.on("SDMessageSyncDataClassWithDevice", {started(kNotes)});
    cut.on("SDMessageGetAllRecordsFromDevice", {batch(kNotes, {{"1", "a"}}, 1)});
    // The cancellation comes in answer to the first acknowledgement, when one note has already
    // been received.
    cut.on("SDMessageAcknowledgeChangesFromDevice", {message({"SDMessageCancelSession", kNotes, "why"})});
    cut.on("SDMessageFinishSessionOnDevice", {finished(kNotes)});
    auto partial = cut.make();
    // The note that did arrive is not returned, so a caller cannot mistake part of the notes for
    // all of them.
    EXPECT_EQ(partial->allNotes(), std::nullopt);
    EXPECT_EQ(partial->lasterror(), QString("Device cancelled: why"));
}

// After the start, the changes are pulled and acknowledged, and the device's readiness is read.
// Then each round asks whether to go on, takes a record, sends it and reads the remapping answer,
// until the record marked as last has gone out.
TEST(MobileSync, AddingNotesPullsTheChangesThenSendsEachRecordUntilTheLast)
{
    const QVariantMap first{{"n1", QVariantMap{{"subject", "one"}}}};
    const QVariantMap second{{"n2", QVariantMap{{"subject", "two"}}}};
    const QVariantMap actions = AMMobileSync::buildActions(true, {"com.apple.notes.Note"});
    struct Case {
        const char* name;
        std::vector<QVariantMap> records;   // what the record source gives, in order
        // The first question comes before the readiness is announced to the delegate, the next
        // ones before each record. So {true, true, false} lets exactly one record through.
        std::vector<bool> goOn;             // the answers of shouldContinue, in order (then YES)
        QVariant remapReply;
        bool ok;
        int processed;   // records sent
        QStringList delegate;
    };
    // The mark belongs to the record source and not to the device: the record sent is compared
    // with the unmarked one below, so it has to be taken out first.
    QVariantMap lastOne = second;
    lastOne.insert("IsLastRecord", true);
    const QVariant remapped = message({"SDMessageRemapRecordIdentifiers", kNotes, QVariantMap{{"n1", "d1"}}});
    // The delegate hears "prepare" before the record is taken, so a source that runs dry or gives
    // an empty record leaves a "prepare" without an "update". Both are failures, since the last
    // record never came. When the remapping fails, "update" has still been reported, as the record
    // had already gone out.
    const std::vector<Case> cases = {
        {"all sent",
         {first, lastOne},
         {},
         remapped,
         true,
         2,
         {"before", "start", "prepare", "update", "prepare", "update", "finish"}},
        {"stopped before ready", {first, lastOne}, {false}, remapped, false, 0, {"before", "finish"}},
        {"stopped before sending", {first, lastOne}, {true, false}, remapped, false, 0, {"before", "start", "finish"}},
        {"stopped after the first",
         {first, lastOne},
         {true, true, false},
         remapped,
         false,
         1,
         {"before", "start", "prepare", "update", "finish"}},
        {"records run out",
         {first},
         {},
         remapped,
         false,
         1,
         {"before", "start", "prepare", "update", "prepare", "finish"}},
        {"an empty record before the last",
         {first, QVariantMap{}, lastOne},
         {},
         remapped,
         false,
         1,
         {"before", "start", "prepare", "update", "prepare", "finish"}},
        {"not remapped",
         {first, lastOne},
         {},
         message({"SDMessageCancelSession", kNotes, "why"}),
         false,
         1,
         {"before", "start", "prepare", "update", "finish"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncDevice d;
        d.on("SDMessageSyncDataClassWithDevice", {started(kNotes)});
        d.on("SDMessageGetChangesFromDevice", {batch(kNotes, {{"old", "x"}}, 0)});
        // Pulling the one batch of changes is acknowledged, and the device answers that with its
        // readiness.
        d.on("SDMessageAcknowledgeChangesFromDevice", {message({"SDMessageDeviceReadyToReceiveChanges", kNotes})});
        d.on("SDMessageProcessChanges", {c.remapReply});
        // Scripted twice because each record sent gets its own remapping answer.
        d.on("SDMessageProcessChanges", {c.remapReply});
        d.on("SDMessageFinishSessionOnDevice", {finished(kNotes)});
        auto sync = d.make();
        RecordingSyncDelegate delegate;
        sync->setSyncDelegate(&delegate);
        size_t taken = 0, asked = 0;
        const bool ok = sync->addNotesWithRecordBlock(
            [&]() -> std::optional<QVariantMap> {
                // Once the list is used up the source gives nullopt, which is how "records run
                // out" comes about.
                return taken < c.records.size() ? std::optional<QVariantMap>(c.records[taken++]) : std::nullopt;
            },
            [&] { return asked < c.goOn.size() ? c.goOn[asked++] : true; });
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(delegate.log, c.delegate);
        std::vector<QVariant> processed;
        for (const QVariant& r : d.requests()) {
            if (dstest::requestName(r) == "SDMessageProcessChanges")
                processed.push_back(r);
        }
        ASSERT_EQ(processed.size(), static_cast<size_t>(c.processed));
        if (c.processed >= 1) {
            // The first record is not marked as last, so its message says that more follow; the
            // second says false.
            EXPECT_EQ(processed[0], QVariant(message({"SDMessageProcessChanges", kNotes, first, true, actions})));
        }
        if (c.processed >= 2) {
            EXPECT_EQ(processed[1], QVariant(message({"SDMessageProcessChanges", kNotes, second, false, actions})));
        }
        // However the exchange ends, by success, by a stop or by a failure, the open session is
        // finished.
        EXPECT_EQ(d.requestNames().last(), "SDMessageFinishSessionOnDevice");
        if (c.ok) {
            EXPECT_EQ(sync->dataClass(), std::nullopt);
        }
    }
}

TEST(MobileSync, AddingNotesSendsNothingWhenTheChangesDoNotArrive)
{
    SyncDevice d;
    d.on("SDMessageSyncDataClassWithDevice", {started(kNotes)});
    // The cancellation takes the place of the changes, so the exchange must end before any
    // acknowledgement, and finish the session.
    d.on("SDMessageGetChangesFromDevice", {message({"SDMessageCancelSession", kNotes, "why"})});
    d.on("SDMessageFinishSessionOnDevice", {finished(kNotes)});
    auto sync = d.make();
    int taken = 0;
    EXPECT_FALSE(sync->addNotesWithRecordBlock(
        [&]() -> std::optional<QVariantMap> {
            ++taken;
            return QVariantMap{{"n", 1}, {"IsLastRecord", true}};
        },
        nullptr));
    // The record source must not be touched when the exchange ends early, since a record taken
    // from it would be lost to the caller.
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(sync->lasterror(), QString("Device cancelled: why"));
    EXPECT_EQ(d.requestNames(), (QStringList{"SDMessageSyncDataClassWithDevice", "SDMessageGetChangesFromDevice",
                                             "SDMessageFinishSessionOnDevice"}));
}

// Each case breaks the exchange one step later than the one before, so the lists of requests show
// how far it went. A session that was opened is finished; a refused one is not.
TEST(MobileSync, AddingBookmarks)
{
    const QVariantMap bookmarks{{"b1", QVariantMap{{"url", "https://example.org"}}}};
    struct Case {
        const char* name;
        QVariant startReply;
        QVariant changes;                 // the device's one batch of changes
        std::vector<QVariant> afterAck;   // the device's readiness
        QVariant remapReply;
        bool ok;
        // The last case answers true and sets an error as well: the bookmarks had gone out and
        // only the remapping answer was missing. So an error alone does not mean that nothing was
        // sent.
        std::optional<QString> error;
        QStringList requests;
    };
    const QVariant ready = message({"SDMessageDeviceReadyToReceiveChanges", "com.apple.Bookmarks"});
    const QVariant remapped = message({"SDMessageRemapRecordIdentifiers", "com.apple.Bookmarks", kEmpty});
    const QStringList all = {"SDMessageSyncDataClassWithDevice",
                             "SDMessageGetChangesFromDevice",
                             "SDMessageAcknowledgeChangesFromDevice",
                             "DLMessagePing",
                             "SDMessageProcessChanges",
                             "SDMessageFinishSessionOnDevice"};
    const QVariant changes = batch("com.apple.Bookmarks", {}, 0);
    const std::vector<Case> cases = {
        {"sent", started("com.apple.Bookmarks"), changes, {ready}, remapped, true, std::nullopt, all},
        {"start refused",
         message({"SDMessageRefuseToSyncDataClassWithComputer"}),
         changes,
         {ready},
         remapped,
         false,
         QString("failed to start bookmark sync!"),
         {"SDMessageSyncDataClassWithDevice"}},
        {"changes cut short",
         started("com.apple.Bookmarks"),
         message({"SDMessageCancelSession", "x", "why"}),
         {ready},
         remapped,
         false,
         QString("can't be ready for syncing"),
         {"SDMessageSyncDataClassWithDevice", "SDMessageGetChangesFromDevice", "SDMessageFinishSessionOnDevice"}},
        {"not ready",
         started("com.apple.Bookmarks"),
         changes,
         {message({"SDMessageProcessChanges"})},
         remapped,
         false,
         QString("can't be ready for syncing"),
         {"SDMessageSyncDataClassWithDevice", "SDMessageGetChangesFromDevice", "SDMessageAcknowledgeChangesFromDevice",
          "SDMessageFinishSessionOnDevice"}},
        {"not remapped",
         started("com.apple.Bookmarks"),
         changes,
         {ready},
         message({"SDMessageProcessChanges"}),
         true,
         QString("failed to receive remapped identifier from device"),
         all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncDevice d;
        d.on("SDMessageSyncDataClassWithDevice", {c.startReply});
        d.on("SDMessageGetChangesFromDevice", {c.changes});
        d.on("SDMessageAcknowledgeChangesFromDevice", c.afterAck);
        d.on("SDMessageProcessChanges", {c.remapReply});
        d.on("SDMessageFinishSessionOnDevice", {finished("com.apple.Bookmarks")});
        auto sync = d.make();
        // Filled with stale values, so that a success has to reset it to an empty error and a
        // failure has to replace every field.
        SyncError error{"stale", 5, "stale"};
        EXPECT_EQ(sync->addBookmarks(bookmarks, &error), c.ok);
        EXPECT_EQ(error, c.error ? AMMobileSync::errorWithReason(*c.error) : SyncError());
        EXPECT_EQ(d.requestNames(), c.requests);
        if (c.requests.contains("SDMessageProcessChanges")) {
            // requests() leaves out the version answer, so the start is at 0 and the records at 4,
            // after the changes request, its acknowledgement and the ping.
            EXPECT_EQ(d.requests().at(4),
                      QVariant(message({"SDMessageProcessChanges", "com.apple.Bookmarks", bookmarks, true, kEmpty})));
        }
        // Without a place for the error the answer is the same.
        EXPECT_EQ(sync->lasterror(), c.error);
    }
}

TEST(MobileSync, ErrorsContactsAndIdentifiers)
{
    // Only the description varies; the domain and the code are the same for errors made this way.
    const SyncError e = AMMobileSync::errorWithReason("it broke");
    EXPECT_EQ(e.domain, "KVAccess");
    EXPECT_EQ(e.code, -1);
    EXPECT_EQ(e.localizedDescription, "it broke");

    SyncDevice d;
    auto sync = d.make();
    SyncError error;
    // Adding contacts answers false and fills the error without sending a message, not even a
    // start.
    EXPECT_FALSE(sync->addContacts(QVariantMap{{"c1", "x"}}, &error, nullptr));
    EXPECT_EQ(error.domain, "KVAccess");
    EXPECT_FALSE(error.localizedDescription.isEmpty());
    EXPECT_TRUE(d.requests().empty());

    const QString a = AMMobileSync::guid(), b = AMMobileSync::guid();
    EXPECT_NE(a, b);
    // Uppercase and without braces, unlike the text QUuid gives by default, so a plain conversion
    // would not match.
    EXPECT_TRUE(
        QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$").match(a).hasMatch())
        << a.toStdString();
}

TEST(MobileSync, AStopBeforeSendingFinishesTheSessionAndLeavesNothingUnread)
{
    SyncDevice d;
    d.on("SDMessageSyncDataClassWithDevice", {started(kNotes)});
    d.on("SDMessageGetChangesFromDevice", {batch(kNotes, {{"old", "x"}}, 0)});
    // Having the last acknowledgement, the device says it is ready without being asked.
    d.on("SDMessageAcknowledgeChangesFromDevice", {message({"SDMessageDeviceReadyToReceiveChanges", kNotes})});
    d.on("SDMessageFinishSessionOnDevice", {finished(kNotes)});
    auto sync = d.make();
    int taken = 0;
    EXPECT_FALSE(sync->addNotesWithRecordBlock(
        [&]() -> std::optional<QVariantMap> {
            ++taken;
            return QVariantMap{{"n", 1}, {"IsLastRecord", true}};
        },
        [] { return false; }));
    EXPECT_EQ(taken, 0);
    // The stop comes from this side, yet the session must be closed in the regular way, or the
    // next start would meet an open one.
    EXPECT_EQ(sync->dataClass(), std::nullopt);
    // The readiness was sent before the answer to the finish message and had to be read as well.
    // Left in place, it would be taken for the reply to the next start.
    EXPECT_EQ(d.peer->pendingBytes(), 0u);

    // The same service reads the notes afterwards.
    d.on("SDMessageSyncDataClassWithDevice", {started(kNotes)});
    // The scripts of the first exchange are used up, so the second one needs its own, now for
    // reading all records with a single batch.
    d.on("SDMessageGetAllRecordsFromDevice", {batch(kNotes, {{"1", "a"}}, 0)});
    d.on("SDMessageFinishSessionOnDevice", {finished(kNotes)});
    EXPECT_EQ(sync->allNotes(), (QVariantMap{{"1", "a"}}));
    EXPECT_EQ(sync->dataClass(), std::nullopt);
}
