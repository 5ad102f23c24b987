#pragma once

#include "device_services/AMService.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// Told of the progress of a sync that sends records to the device. Every operation is optional:
// one that is not implemented answers false to its implements...().
class AMMobileSyncDelegate {
public:
    virtual ~AMMobileSyncDelegate() = default;
    virtual void beforeSyncing() {}
    virtual void startSyncing() {}
    virtual void prepareOneSyncing() {}
    virtual void updateOneSyncing() {}
    virtual void finishSyncing() {}
    virtual bool implementsBeforeSyncing() const { return true; }
    virtual bool implementsStartSyncing() const { return true; }
    virtual bool implementsPrepareOneSyncing() const { return true; }
    virtual bool implementsUpdateOneSyncing() const { return true; }
    virtual bool implementsFinishSyncing() const { return true; }
};

// A failure of a whole exchange, for callers that want it as a value.
struct SyncError {
    QString domain;
    int code = 0;
    QString localizedDescription;
    bool operator==(const SyncError&) const = default;
};

// The device's record sync service: reads the notes, contacts and bookmarks kept on the device
// and sends notes and bookmarks to it, in sessions of one data class each. Messages are arrays
// whose first element names them; an element a reply lacks counts as missing. Every operation
// runs on the caller's thread and blocks until its reply arrives; failures answer false or
// nullopt with the reason in lasterror(). The records themselves are never written to a log or
// into a failure text.
//
// A session: none (dataClass() nullopt) -> start() opens one, changes flowing from the device
// (direction 0) -> readyToSendChangesFromComputer() lets the computer send (direction 1) ->
// finish() or cancel() closes it.
class AMMobileSync : public AMService {
public:
    static constexpr uint64_t kVersionMajor = 300;
    static constexpr uint64_t kVersionMinor = 100;
    static constexpr uint32_t kDataClassVersion = 106;
    static inline const QString kNotesDataClass = QStringLiteral("com.apple.Notes");
    static inline const QString kContactsDataClass = QStringLiteral("com.apple.Contacts");
    static inline const QString kBookmarksDataClass = QStringLiteral("com.apple.Bookmarks");
    static inline const QString kNoteEntityName = QStringLiteral("com.apple.notes.Note");
    // The flag a record handed to addNotesWithRecordBlock() carries on its last one.
    static inline const QString kIsLastRecord = QStringLiteral("IsLastRecord");
    // The most that allNotes() holds at once (an estimate of the records' size in memory).
    static constexpr qint64 kMaxCollectedBytes = 256ll * 1024 * 1024;

    enum SyncType : int32_t { Fast = 0, Slow = 1, Reset = 2 };

    // Inside the device's factory bracket, after the version exchange; null when the service
    // cannot be started or the exchange fails.
    static std::unique_ptr<AMMobileSync> initWithAMDevice(AMDevice& device);
    // Disconnects when that was not done yet, and closes the connection.
    ~AMMobileSync() override;

    const std::optional<QString>& dataClass() const { return dataClass_; }
    int32_t direction() const { return direction_; }
    bool disconnected() const { return disconnected_; }
    // Not owned: the delegate must outlive its use here or be cleared first.
    AMMobileSyncDelegate* syncDelegate() const { return syncDelegate_; }
    void setSyncDelegate(AMMobileSyncDelegate* delegate) { syncDelegate_ = delegate; }

    // Session operations -----------------------------------------------------------------------
    // Opens a session of the data class; a missing anchor is sent as "---". With syncType given,
    // the device's sync type is mapped to it (an unknown one fails).
    bool start(const QString& dataClass, const std::optional<QString>& deviceAnchor,
               const std::optional<QString>& computerAnchor, uint32_t version, int32_t* syncType);
    bool getAllRecordsFromDevice();
    bool getChangesFromDevice();
    // Sends [message, data class]; false without a session.
    bool requestRecords(const QString& message);
    // One batch from the device: its records (an invalid QVariant when the reply holds none),
    // or nullopt without a reply or when the device cancelled or disconnected. lastBatch,
    // responseType and moreActions are filled when given.
    std::optional<QVariant> receiveChanges(bool* lastBatch, QString* responseType,
                                           std::optional<QVariantMap>* moreActions);
    bool acknowledgeDeviceChanges();
    // Waits until the device is ready to receive, pings it, and turns the session to sending.
    bool readyToSendChangesFromComputer();
    bool pingDevice(const QString& text);
    static QVariantList createProcessChangesMessage(const QString& dataClass, const QVariant& entities, bool hasMore,
                                                    const std::optional<QVariantMap>& actions);
    // Sends one batch of records (record id to record); only once the session is sending.
    bool sendChangesToDevice(const QVariant& records, bool lastRecord, const std::optional<QVariantMap>& actions);
    // The device's answer to sent records: the identifiers it gave them (computer's id to the
    // device's; empty when it remapped none), or nullopt on a failure.
    std::optional<QVariantMap> remapIdentifier();
    bool clearAllRecordsOnDevice();
    // Tells the device why the session ends, and ends it.
    bool cancel(const std::optional<QString>& reason);
    // Ends the session; true when the device confirmed. Without a session sends nothing.
    bool finish();
    // {"SyncDeviceLinkEntityNamesKey": the names (an array), "SyncDeviceLinkAllRecordsOfPulledEntityTypeSentKey": the flag}.
    static QVariantMap buildActions(bool allRecordsSent, const QStringList& entityNames);
    // Sends the disconnect message the first time; later calls send nothing and answer false.
    bool disconnect();

    // Whole exchanges --------------------------------------------------------------------------
    using RecordsHandler = std::function<void(const QVariant& records)>;
    // The next records to send (record id to record, with kIsLastRecord true on the last), or
    // nullopt when there are none.
    using RecordSource = std::function<std::optional<QVariantMap>()>;
    using ShouldContinue = std::function<bool()>;
    using Progress = std::function<void(double fraction)>;

    // Every note on the device (record id to record), or nullopt on a failure.
    std::optional<QVariantMap> allNotes();
    // Every record of the data class, batch by batch, to the handler. True when the device sent
    // its last batch.
    bool allNotesWithHandler(const RecordsHandler& handler);
    bool allContactsWithHandler(const RecordsHandler& handler);
    bool allBookmarksWithHandler(const RecordsHandler& handler);
    // Takes the device's changes to the notes, then sends what recordSource gives, asking
    // shouldContinue before sending and after each batch. True when every batch up to the one
    // flagged last was sent and its identifiers remapped; a NO from shouldContinue answers false.
    // The delegate hears of each step.
    bool addNotesWithRecordBlock(const RecordSource& recordSource, const ShouldContinue& shouldContinue);
    // Sends bookmarks (record id to record) after taking the device's changes. A failure is
    // also given as error when one is asked for.
    bool addBookmarks(const QVariantMap& records, SyncError* error);
    // Contacts cannot be sent: answers false (and an error saying so).
    bool addContacts(const QVariant& records, SyncError* error, const Progress& progress);

    void notifyBeforeSyncing();
    void notifyStartSyncing();
    void notifyPrepareOneSyncing();
    void notifyUpdateOneSyncing();
    void notifyFinishSyncing();

    // An error of the domain "KVAccess", code -1, described by reason.
    static SyncError errorWithReason(const QString& reason);
    // A new UUID text.
    static QString guid();

private:
    explicit AMMobileSync(AMDevice& device);
    // Starts the data class with no device anchor, now as the computer anchor and the data-class
    // version.
    bool startWholeExchange(const QString& dataClass);
    // Receives and acknowledges batches until the last one; each batch's records go to handler,
    // which answers false to stop. True when the last batch came.
    bool pullBatches(const std::function<bool(const QVariant&)>& handler);
    bool allRecordsWithHandler(const QString& dataClass, const RecordsHandler& handler);
    // Sends [name, data class] when a session is open.
    bool sendSessionMessage(const QString& name);
    void endSession();
    // Reads the device's answer, which must be the message expected: its elements, or nullopt
    // with noReply when none came (or, with emptyIsNoReply, an empty one), the device's reason
    // when it cancelled, and otherwise for any other message. One message named readPast (when
    // given) ahead of the answer is read and dropped.
    std::optional<QVariantList> expectReply(const QString& expected, const QString& noReply, const QString& otherwise,
                                            bool emptyIsNoReply = false, const QString& readPast = QString());
    // Sends the delegate operation when the delegate implements it.
    void notify(void (AMMobileSyncDelegate::*operation)(), bool (AMMobileSyncDelegate::*implements)() const);

    std::optional<QString> dataClass_;
    int32_t direction_ = 0;
    bool disconnected_ = false;
    AMMobileSyncDelegate* syncDelegate_ = nullptr;
};
