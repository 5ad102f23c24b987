/*
 * Exchanges records of one data class at a time with the device's sync service, as arrays whose
 * first element names the message. start() opens a session and sets dataClass_, which the later
 * steps require; direction_ is 0 while the device sends and becomes 1 once it is ready to receive.
 * Pulling repeats receive and acknowledge until the last batch; sending pairs each message of
 * records with a reply that remaps identifiers. finish() or cancel() ends the session, and
 * disconnect() says goodbye once. The notes, contacts and bookmarks methods run these steps as
 * whole exchanges.
 */
#include "device_services/AMMobileSync.h"

#include "device_services/AMDevice.h"
#include "platform/Numbers.h"
#include "settings/Helpers.h"

#include <limits>

namespace {

const QString kMobileSyncService = QStringLiteral("com.apple.mobilesync");
const QString kEmptyParameter = QStringLiteral("___EmptyParameterString___");
// Sent in place of an anchor the caller does not give.
const QString kNoAnchor = QStringLiteral("---");
const QString kCancelSession = QStringLiteral("SDMessageCancelSession");
const QString kInvalidArguments = QStringLiteral("Invalid arguments");
const QString kUnexpectedFormat = QStringLiteral("unexpected format!");

// The element at index, or an invalid QVariant when the message is shorter.
QVariant elementAt(const QVariantList& items, qsizetype index)
{
    return index < items.size() ? items.at(index) : QVariant();
}

// An element that is missing or not text gives an empty name, so callers can compare the result
// without checking the message first.
QString nameAt(const QVariantList& items, qsizetype index)
{
    const QVariant v = elementAt(items, index);
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

// The elements of a reply that is an array; none for anything else.
QVariantList itemsOf(const QVariant& reply)
{
    return reply.typeId() == QMetaType::QVariantList ? reply.toList() : QVariantList();
}

// The integer value of an element: a number, a boolean, or the leading integer of a text;
// 0 for anything else. A value beyond 64 bits reads as the nearest one that fits.
qint64 integerValue(const QVariant& v)
{
    constexpr qint64 kMost = std::numeric_limits<qint64>::max();
    constexpr qint64 kLeast = std::numeric_limits<qint64>::min();
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return v.toLongLong();
    case QMetaType::Double:
        return platform::saturatedInt64(v.toDouble());
    case QMetaType::Bool:
        return v.toBool() ? 1 : 0;
    case QMetaType::QString: {
        const QString t = v.toString().trimmed();
        qsizetype end = 0;
        // Takes an optional sign and then the digits after it, and stops at the first other
        // character: " 12abc" gives 12, while "-" or "abc" has no digits and gives 0.
        if (end < t.size() && (t.at(end) == u'-' || t.at(end) == u'+'))
            ++end;
        const qsizetype digits = end;
        while (end < t.size() && t.at(end) >= u'0' && t.at(end) <= u'9')
            ++end;
        if (end == digits)
            return 0;
        bool ok = false;
        const qint64 n = t.left(end).toLongLong(&ok);
        if (ok)
            return n;
        // The text is known to be a sign and digits here, so a failed conversion means overflow
        // and the sign picks the limit: "99999999999999999999" gives the largest 64-bit value.
        return t.at(0) == u'-' ? kLeast : kMost;
    }
    default:
        return 0;
    }
}

QString cancelled(const QVariantList& items)
{
    // A cancel message carries its reason at index 2; a message too short to have one gets the
    // placeholder text.
    return QStringLiteral("Device cancelled: %1")
        .arg(serviceframing::scalarText(elementAt(items, 2)).value_or(QStringLiteral("(no reason given)")));
}

// A rough count of the bytes a value holds in memory, to bound what is collected.
qint64 approximateSize(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::QString:
        // Two bytes a character, as QString holds UTF-16, plus a flat 32 for the value: a text of
        // 10 characters counts 52, and a list of two such texts 32 + 52 + 52 = 136.
        return 32 + 2 * v.toString().size();
    case QMetaType::QByteArray:
        return 32 + v.toByteArray().size();
    case QMetaType::QVariantList: {
        qint64 n = 32;
        for (const QVariant& item : v.toList())
            n += approximateSize(item);
        return n;
    }
    case QMetaType::QVariantMap: {
        qint64 n = 32;
        const QVariantMap m = v.toMap();
        // Each entry adds 32 and its key to the size of its value: a map from "ab" to a text
        // counted as 52 gives 32 + 32 + 4 + 52 = 120.
        for (auto it = m.constBegin(); it != m.constEnd(); ++it)
            n += 32 + 2 * it.key().size() + approximateSize(it.value());
        return n;
    }
    default:
        return 32;
    }
}

}   // namespace

AMMobileSync::AMMobileSync(AMDevice& device) : AMService(kMobileSyncService, device) {}

AMMobileSync::~AMMobileSync()
{
    if (!service())
        return;
    // The goodbye needs the connection, so it goes before the close; it does nothing when one was
    // already sent.
    disconnect();
    service()->close();
}

std::unique_ptr<AMMobileSync> AMMobileSync::initWithAMDevice(AMDevice& device)
{
    std::unique_ptr<AMMobileSync> sync(new AMMobileSync(device));
    if (!sync->service())
        return nullptr;
    // The versions must be agreed before any sync message, so an object that reaches the caller is
    // ready for start().
    if (!sync->versionExchangeWithMajor(kVersionMajor, kVersionMinor)) {
        // Nothing was agreed, so there is nothing to say goodbye to.
        sync->disconnected_ = true;
        sync->service()->close();
        return nullptr;
    }
    return sync;
}

std::unique_ptr<AMMobileSync> AMDevice::newAMMobileSync()
{
    return factoryBracket([this] { return AMMobileSync::initWithAMDevice(*this); });
}

// ---- session operations ----

void AMMobileSync::endSession()
{
    // The session steps test dataClass_ first, so clearing it makes them refuse until start()
    // succeeds again.
    dataClass_.reset();
    direction_ = 0;
}

// Reads the answer to a step and returns its elements only when it has the expected name.
// Otherwise lasterror() gets one of three texts: noReply when nothing came, the device's own
// reason when it cancelled, and otherwise for any other message.
std::optional<QVariantList> AMMobileSync::expectReply(const QString& expected, const QString& noReply,
                                                      const QString& otherwise, bool emptyIsNoReply,
                                                      const QString& readPast)
{
    std::optional<QVariant> reply = readXMLReply();
    QVariantList items = reply ? itemsOf(*reply) : QVariantList();
    // Skips at most one message, and only when it is the named one; anything else is judged as the
    // answer itself.
    if (reply && !readPast.isEmpty() && nameAt(items, 0) == readPast) {
        reply = readXMLReply();
        items = reply ? itemsOf(*reply) : QVariantList();
    }
    // Without emptyIsNoReply, a reply that is no array or has no elements falls through to the
    // name check and is reported with the otherwise text.
    if (!reply || (emptyIsNoReply && items.isEmpty())) {
        setLastError(noReply);
        return std::nullopt;
    }
    const QString name = nameAt(items, 0);
    if (name == kCancelSession) {
        setLastError(cancelled(items));
        return std::nullopt;
    }
    if (name != expected) {
        setLastError(otherwise);
        return std::nullopt;
    }
    return items;
}

bool AMMobileSync::start(const QString& dataClass, const std::optional<QString>& deviceAnchor,
                         const std::optional<QString>& computerAnchor, uint32_t version, int32_t* syncType)
{
    // The device reads the elements by position, so an absent anchor is sent as "---" and the last
    // place is filled with the empty-parameter text.
    const QVariantList message{
        QStringLiteral("SDMessageSyncDataClassWithDevice"),
        dataClass,
        deviceAnchor.value_or(kNoAnchor),
        computerAnchor.value_or(kNoAnchor),
        QVariant::fromValue<qlonglong>(version),
        kEmptyParameter,
    };
    if (!sendXMLRequest(message)) {
        setLastError(QStringLiteral("Failed to start %1").arg(dataClass));
        return false;
    }
    const std::optional<QVariant> reply = readXMLReply();
    if (!reply) {
        setLastError(QStringLiteral("Failed to read reply for %1").arg(dataClass));
        return false;
    }
    // A reply that is not an array gives no elements and so ends as an unexpected format.
    const QVariantList items = itemsOf(*reply);
    if (items.isEmpty()) {
        setLastError(kUnexpectedFormat);
        return false;
    }
    const QString name = nameAt(items, 0);
    if (name == QLatin1String("SDMessageRefuseToSyncDataClassWithComputer")) {
        setLastError(QStringLiteral("MobileSync Refused"));
        return false;
    }
    if (name == kCancelSession) {
        setLastError(QStringLiteral("MobileSync Cancelled"));
        return false;
    }
    if (name != QLatin1String("SDMessageSyncDataClassWithComputer")) {
        setLastError(kUnexpectedFormat);
        return false;
    }
    // Looked at only when the caller asks for it. A type that is missing or not text leaves
    // *syncType as it was, so the caller should set it beforehand; an unknown text fails the
    // start.
    const QVariant type = elementAt(items, 4);
    if (syncType != nullptr && type.typeId() == QMetaType::QString) {
        const QString t = type.toString();
        if (t == QLatin1String("SDSyncTypeFast")) {
            *syncType = Fast;
        } else if (t == QLatin1String("SDSyncTypeSlow")) {
            *syncType = Slow;
        } else if (t == QLatin1String("SDSyncTypeReset")) {
            *syncType = Reset;
        } else {
            setLastError(QStringLiteral("Unknown sync type"));
            return false;
        }
    }
    // Set after every check has passed, so a failed start opens no session. Direction 0 means that
    // the device sends first.
    dataClass_ = dataClass;
    direction_ = 0;
    return true;
}

bool AMMobileSync::sendSessionMessage(const QString& name)
{
    // Refuses without an error text when no session is open.
    if (!dataClass_ || !service())
        return false;
    return sendXMLRequest(QVariantList{name, *dataClass_});
}

bool AMMobileSync::requestRecords(const QString& message) { return sendSessionMessage(message); }

bool AMMobileSync::getAllRecordsFromDevice()
{
    return requestRecords(QStringLiteral("SDMessageGetAllRecordsFromDevice"));
}

bool AMMobileSync::getChangesFromDevice() { return requestRecords(QStringLiteral("SDMessageGetChangesFromDevice")); }

// Reads one batch, using the places createProcessChangesMessage() fills: records at index 2, the
// more-to-come mark at 3 and actions at 4. Each out parameter may be null and is written only once
// the message is known to be neither a cancel nor a goodbye.
std::optional<QVariant> AMMobileSync::receiveChanges(bool* lastBatch, QString* responseType,
                                                     std::optional<QVariantMap>* moreActions)
{
    const std::optional<QVariant> reply = readXMLReply();
    if (!reply) {
        setLastError(QStringLiteral("Failed to receive sync changes"));
        return std::nullopt;
    }
    const QVariantList items = itemsOf(*reply);
    if (items.isEmpty()) {
        setLastError(kUnexpectedFormat);
        return std::nullopt;
    }
    const QString name = nameAt(items, 0);
    if (name == kCancelSession) {
        setLastError(cancelled(items));
        return std::nullopt;
    }
    // A device that says goodbye sends no more records: what came is not all there is.
    if (name == QLatin1String("DLMessageDisconnect")) {
        setLastError(
            QStringLiteral("Device disconnected: %1")
                .arg(serviceframing::scalarText(elementAt(items, 1)).value_or(QStringLiteral("(no reason given)"))));
        return std::nullopt;
    }
    // The batch is the last when element 3 reads as less than 1: false, 0 or a missing element.
    // True or a positive number means more will follow.
    if (lastBatch != nullptr)
        *lastBatch = integerValue(elementAt(items, 3)) < 1;
    if (responseType != nullptr)
        *responseType = name;
    if (moreActions != nullptr) {
        const QVariant actions = elementAt(items, 4);
        *moreActions =
            actions.typeId() == QMetaType::QVariantMap ? std::optional<QVariantMap>(actions.toMap()) : std::nullopt;
    }
    // A message too short to hold records gives an invalid QVariant inside the optional; nullopt
    // is kept for failure.
    return elementAt(items, 2);
}

bool AMMobileSync::acknowledgeDeviceChanges()
{
    return sendSessionMessage(QStringLiteral("SDMessageAcknowledgeChangesFromDevice"));
}

// Turns the session round. No request goes out first, because the device announces its readiness
// by itself after the last acknowledgement, so call this once the pull is complete. It works once
// per session, since direction_ must still be 0.
bool AMMobileSync::readyToSendChangesFromComputer()
{
    if (!dataClass_) {
        setLastError(QStringLiteral("Data class was not specified!"));
        return false;
    }
    if (direction_ != 0) {
        setLastError(QStringLiteral("Wrong direction!"));
        return false;
    }
    if (!expectReply(QStringLiteral("SDMessageDeviceReadyToReceiveChanges"),
                     QStringLiteral("Failed to read reply from device"), QStringLiteral("Device not ready for sync")))
        return false;
    if (!pingDevice(*dataClass_))
        return false;
    // Set last, because sendChangesToDevice() and remapIdentifier() take 1 as leave to go on, and
    // finish() takes 0 as a sign that the device's announcement may still be unread.
    direction_ = 1;
    return true;
}

// Only sends; no answer to the ping is read here.
bool AMMobileSync::pingDevice(const QString& text)
{
    if (!sendXMLRequest(QVariantList{QStringLiteral("DLMessagePing"), text})) {
        setLastError(QStringLiteral("Failed to ping device"));
        return false;
    }
    return true;
}

QVariantList AMMobileSync::createProcessChangesMessage(const QString& dataClass, const QVariant& entities, bool hasMore,
                                                       const std::optional<QVariantMap>& actions)
{
    return QVariantList{
        QStringLiteral("SDMessageProcessChanges"),
        dataClass,
        entities,
        hasMore,
        actions ? QVariant(*actions) : QVariant(kEmptyParameter),
    };
}

bool AMMobileSync::sendChangesToDevice(const QVariant& records, bool lastRecord,
                                       const std::optional<QVariantMap>& actions)
{
    // Records must be a dictionary; a list is refused before anything is sent.
    if (!dataClass_ || records.typeId() != QMetaType::QVariantMap) {
        setLastError(kInvalidArguments);
        return false;
    }
    if (direction_ != 1) {
        setLastError(QStringLiteral("Wrong direction"));
        return false;
    }
    // The message says whether more follows, the inverse of the parameter: lastRecord true sends
    // false.
    return sendXMLRequest(createProcessChangesMessage(*dataClass_, records, !lastRecord, actions));
}

std::optional<QVariantMap> AMMobileSync::remapIdentifier()
{
    if (!dataClass_) {
        setLastError(kInvalidArguments);
        return std::nullopt;
    }
    if (direction_ != 1) {
        setLastError(QStringLiteral("Wrong direction to remap identifier"));
        return std::nullopt;
    }
    const std::optional<QVariantList> items =
        expectReply(QStringLiteral("SDMessageRemapRecordIdentifiers"),
                    QStringLiteral("Failed to read reply from device for remap identifier"),
                    QStringLiteral("Error occurred for remapIdentifier"));
    if (!items)
        return std::nullopt;
    // A device that gave no record a new identifier sends the empty-parameter text instead.
    const QVariant mapping = elementAt(*items, 2);
    // An empty map is still success, so callers test for nullopt and not for emptiness.
    return mapping.typeId() == QMetaType::QVariantMap ? mapping.toMap() : QVariantMap();
}

bool AMMobileSync::clearAllRecordsOnDevice()
{
    if (!dataClass_) {
        setLastError(kInvalidArguments);
        return false;
    }
    if (!sendXMLRequest(
            QVariantList{QStringLiteral("SDMessageClearAllRecordsOnDevice"), *dataClass_, kEmptyParameter})) {
        setLastError(QStringLiteral("Failed to request for clear all records (%1) on device").arg(*dataClass_));
        return false;
    }
    return expectReply(QStringLiteral("SDMessageDeviceWillClearAllRecords"),
                       QStringLiteral("Failed to get reply for clear all records (%1) on device").arg(*dataClass_),
                       QStringLiteral("Device did not clear all records (%1)").arg(*dataClass_))
        .has_value();
}

// Ends the session on this side even when the message could not be sent, and reads no answer. A
// reason is required, because it is part of the message.
bool AMMobileSync::cancel(const std::optional<QString>& reason)
{
    if (!reason || !dataClass_) {
        setLastError(kInvalidArguments);
        return false;
    }
    const bool sent = sendXMLRequest(QVariantList{kCancelSession, *dataClass_, *reason});
    endSession();
    return sent;
}

bool AMMobileSync::finish()
{
    if (!dataClass_)
        return false;
    if (!sendXMLRequest(QVariantList{QStringLiteral("SDMessageFinishSessionOnDevice"), *dataClass_})) {
        setLastError(QStringLiteral("Failed to send finish message"));
        return false;
    }
    // A device that got the acknowledgement of its last changes says unasked that it is ready to
    // receive; finishing instead of sending finds that word ahead of the answer.
    const QString announcement = direction_ == 0 ? QStringLiteral("SDMessageDeviceReadyToReceiveChanges") : QString();
    // In direction 1 the announcement was already read by readyToSendChangesFromComputer(), so
    // nothing is skipped. The session state is cleared only after the device confirms the end.
    if (!expectReply(QStringLiteral("SDMessageDeviceFinishedSession"), QStringLiteral("Failed read finish reply"),
                     QStringLiteral("Device did not finish the session"), true, announcement))
        return false;
    endSession();
    return true;
}

QVariantMap AMMobileSync::buildActions(bool allRecordsSent, const QStringList& entityNames)
{
    QVariantList names;
    for (const QString& name : entityNames)
        names.append(name);
    return QVariantMap{
        {QStringLiteral("SyncDeviceLinkEntityNamesKey"), names},
        {QStringLiteral("SyncDeviceLinkAllRecordsOfPulledEntityTypeSentKey"), allRecordsSent},
    };
}

bool AMMobileSync::disconnect()
{
    if (disconnected_)
        return false;
    // Once is enough: a send that failed left the connection broken.
    disconnected_ = true;
    return disconnectWithMessage(QStringLiteral("So long and thanks for all the fish"));
}

// ---- whole exchanges ----

bool AMMobileSync::startWholeExchange(const QString& dataClass)
{
    // Sends no device anchor, a freshly made computer anchor, and a null sync type, so the type
    // the device chooses is not examined.
    return start(dataClass, std::nullopt, iso8601DatetimeString(), kDataClassVersion, nullptr);
}

// Needs a started session and a request for records already sent. Each round receives a batch,
// hands it over, acknowledges it and only then looks at the last mark. A handler that answers
// false stops the pull with its batch unacknowledged; an empty handler just drains the batches.
bool AMMobileSync::pullBatches(const std::function<bool(const QVariant&)>& handler)
{
    for (;;) {
        bool last = false;
        const std::optional<QVariant> records = receiveChanges(&last, nullptr, nullptr);
        if (!records)
            return false;
        if (handler && !handler(*records))
            return false;
        // The last batch is acknowledged as well; a device that then waits for changes announces
        // it on this connection.
        if (!acknowledgeDeviceChanges())
            return false;
        if (last)
            return true;
    }
}

// Hands over each batch as it comes and keeps none, so a handler may have seen some records even
// when the answer is false.
bool AMMobileSync::allRecordsWithHandler(const QString& dataClass, const RecordsHandler& handler)
{
    if (!startWholeExchange(dataClass))
        return false;
    bool complete = false;
    if (getAllRecordsFromDevice()) {
        complete = pullBatches([&](const QVariant& records) {
            if (handler)
                handler(records);
            // The pull goes on whatever the handler did; a handler cannot stop it.
            return true;
        });
    }
    // Taken before finish(), which can replace the error text with one of its own.
    const std::optional<QString> failure = lasterror();
    finish();
    if (!complete && failure)
        setLastError(*failure);   // why the records stopped, not how the session ended
    return complete;
}

bool AMMobileSync::allNotesWithHandler(const RecordsHandler& handler)
{
    return allRecordsWithHandler(kNotesDataClass, handler);
}

bool AMMobileSync::allContactsWithHandler(const RecordsHandler& handler)
{
    return allRecordsWithHandler(kContactsDataClass, handler);
}

bool AMMobileSync::allBookmarksWithHandler(const RecordsHandler& handler)
{
    return allRecordsWithHandler(kBookmarksDataClass, handler);
}

// Merges all batches into one map; when a key comes again, the later value wins. An incomplete
// pull gives nullopt and never a partial map.
std::optional<QVariantMap> AMMobileSync::allNotes()
{
    if (!startWholeExchange(kNotesDataClass))
        return std::nullopt;
    QVariantMap notes;
    qint64 held = 0;
    bool tooMany = false;
    bool complete = false;
    if (getAllRecordsFromDevice()) {
        complete = pullBatches([&](const QVariant& records) {
            const QVariantMap batch = records.toMap();
            for (auto it = batch.constBegin(); it != batch.constEnd(); ++it) {
                // Counts what has arrived, not what is kept: a key sent twice with values of 52
                // each adds 104, though the map holds one entry. Key sizes are left out.
                held += approximateSize(it.value());
                notes.insert(it.key(), it.value());
            }
            // Checked after a whole batch was added, so the total can pass the limit by up to that
            // batch before the pull stops.
            if (held > kMaxCollectedBytes) {
                tooMany = true;
                return false;
            }
            return true;
        });
    }
    if (tooMany) {
        notes.clear();
        // Cancels and does not finish, because the device may have more batches to send. The error
        // is set afterwards, since cancel() can leave a text of its own.
        cancel(QStringLiteral("Too many notes"));
        setLastError(QStringLiteral("The notes take more than %1 MiB").arg(kMaxCollectedBytes / (1024 * 1024)));
        return std::nullopt;
    }
    const std::optional<QString> failure = lasterror();
    finish();
    if (!complete) {
        if (failure)
            setLastError(*failure);
        return std::nullopt;
    }
    return notes;
}

// Pulls and drops the device's changes, waits until it is ready, then sends notes one at a time
// from recordSource. The source must mark its last record with kIsLastRecord, and shouldContinue,
// when given, is asked before the first record and between records.
bool AMMobileSync::addNotesWithRecordBlock(const RecordSource& recordSource, const ShouldContinue& shouldContinue)
{
    const auto goOn = [&] { return !shouldContinue || shouldContinue(); };
    // Sends records until the one flagged last has been sent and remapped.
    const auto sendRecords = [&] {
        const QVariantMap actions = buildActions(true, QStringList{kNoteEntityName});
        if (!goOn())
            return false;
        for (;;) {
            std::optional<QVariantMap> record = recordSource ? recordSource() : std::nullopt;
            notifyPrepareOneSyncing();
            // Running dry is a failure, because every record sent so far told the device that more
            // would follow. A missing source ends here at once.
            if (!record || record->isEmpty()) {
                setLastError(QStringLiteral("No records were left before the last one"));
                return false;
            }
            // take() removes the mark so that it does not travel with the record; a record without
            // one reads as not last.
            const bool last = record->take(kIsLastRecord).toBool();
            // Each record waits for its remap reply before the next is sent; after a failed send
            // no reply is awaited.
            const bool remapped = sendChangesToDevice(*record, last, actions) && remapIdentifier().has_value();
            notifyUpdateOneSyncing();
            if (!remapped)
                return false;
            if (last)
                return true;
            if (!goOn())
                return false;
        }
    };

    notifyBeforeSyncing();
    if (!startWholeExchange(kNotesDataClass)) {
        // The delegate hears of the end here too, so each beforeSyncing has its finishSyncing.
        notifyFinishSyncing();
        return false;
    }
    // Nothing is sent into a session whose changes from the device did not all arrive.
    bool answer = getChangesFromDevice() && pullBatches(nullptr) && goOn() && readyToSendChangesFromComputer();
    if (answer) {
        // Told once the device is ready to receive, so a failed pull gives the delegate no start.
        notifyStartSyncing();
        answer = sendRecords();
    }
    const std::optional<QString> failure = lasterror();
    finish();
    if (!answer && failure)
        setLastError(*failure);
    notifyFinishSyncing();
    return answer;
}

// Sends all bookmarks in one message, unlike notes, which go one by one. Error may be null; when
// given, it is cleared first and then holds the same reason that lasterror() gets.
bool AMMobileSync::addBookmarks(const QVariantMap& records, SyncError* error)
{
    if (error != nullptr)
        *error = SyncError();
    const auto fail = [&](const QString& reason) {
        setLastError(reason);
        if (error != nullptr)
            *error = errorWithReason(reason);
    };
    if (!startWholeExchange(kBookmarksDataClass)) {
        fail(QStringLiteral("failed to start bookmark sync!"));
        return false;
    }
    // As with notes, nothing is sent into a session whose changes did not all arrive.
    bool answer = false;
    if (!getChangesFromDevice() || !pullBatches(nullptr) || !readyToSendChangesFromComputer()) {
        // Replaces the more exact text the failed step may have left, so callers see one reason
        // for the whole preparation.
        fail(QStringLiteral("can't be ready for syncing"));
    } else if (!sendChangesToDevice(records, false, std::nullopt)) {
        fail(QStringLiteral("failed to send bookmarks to device"));
    } else {
        // The answer tells whether the records were sent; a remap that does not come is reported
        // through error and lasterror() alone.
        answer = true;
        if (!remapIdentifier())
            fail(QStringLiteral("failed to receive remapped identifier from device"));
    }
    const std::optional<QString> failure = lasterror();
    finish();
    // Restored whatever the answer is, so the remap failure is not lost behind a true result.
    if (failure)
        setLastError(*failure);
    return answer;
}

// Opens no session and sends nothing: each call fails with the same reason, and the records and
// progress are ignored.
bool AMMobileSync::addContacts(const QVariant& /*records*/, SyncError* error, const Progress& /*progress*/)
{
    const QString reason = QStringLiteral("Contacts cannot be sent to the device");
    setLastError(reason);
    if (error != nullptr)
        *error = errorWithReason(reason);
    return false;
}

// ---- delegate and helpers ----

void AMMobileSync::notify(void (AMMobileSyncDelegate::*operation)(), bool (AMMobileSyncDelegate::*implements)() const)
{
    // Asks the delegate whether it implements the operation before calling it, on the caller's
    // thread, so a slow delegate holds up the sync. Without a delegate nothing happens.
    if (syncDelegate_ && (syncDelegate_->*implements)())
        (syncDelegate_->*operation)();
}

void AMMobileSync::notifyBeforeSyncing()
{
    notify(&AMMobileSyncDelegate::beforeSyncing, &AMMobileSyncDelegate::implementsBeforeSyncing);
}

void AMMobileSync::notifyStartSyncing()
{
    notify(&AMMobileSyncDelegate::startSyncing, &AMMobileSyncDelegate::implementsStartSyncing);
}

void AMMobileSync::notifyPrepareOneSyncing()
{
    notify(&AMMobileSyncDelegate::prepareOneSyncing, &AMMobileSyncDelegate::implementsPrepareOneSyncing);
}

void AMMobileSync::notifyUpdateOneSyncing()
{
    notify(&AMMobileSyncDelegate::updateOneSyncing, &AMMobileSyncDelegate::implementsUpdateOneSyncing);
}

void AMMobileSync::notifyFinishSyncing()
{
    notify(&AMMobileSyncDelegate::finishSyncing, &AMMobileSyncDelegate::implementsFinishSyncing);
}

SyncError AMMobileSync::errorWithReason(const QString& reason)
{
    // The domain and the code -1 are the same for each error; only the reason tells them apart.
    return SyncError{QStringLiteral("KVAccess"), -1, reason};
}

QString AMMobileSync::guid() { return Helpers::guid(); }
