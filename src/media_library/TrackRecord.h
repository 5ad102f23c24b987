#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// One device track: a shared, mutable, text-keyed record. Values are text (QString), integers
// (qlonglong), booleans (bool) or image names (QString, for "iconStatus").
// Safe to read on one thread while another adds keys: every access takes the record's lock.
// Keys are interned: a record holds a pointer to the process's one copy of each key's text, so
// a key costs 8 bytes per record however many records share it.
class TrackRecord {
public:
    // A key resolved once to its interned text. Setting through a Key finds an existing entry by
    // pointer, without comparing texts or consulting the intern table again.
    class Key {
    public:
        explicit Key(const QString& name);
        const QString& name() const { return *text_; }
        bool operator==(const Key& other) const { return text_ == other.text_; }

    private:
        friend class TrackRecord;
        const QString* text_;
    };

    TrackRecord() = default;
    TrackRecord(const TrackRecord& other);
    TrackRecord& operator=(const TrackRecord&) = delete;

    static std::shared_ptr<TrackRecord> create() { return std::make_shared<TrackRecord>(); }
    // A new record with the same keys and values (not shared with this one).
    std::shared_ptr<TrackRecord> copy() const { return std::make_shared<TrackRecord>(*this); }

    bool contains(const QString& key) const;
    QVariant value(const QString& key) const;   // invalid when absent
    void setValue(const QString& key, const QVariant& value);
    void setValue(const Key& key, const QVariant& value);
    // Room for n entries, for writers that know how many keys a record will get.
    void reserve(int n);
    // Sets each key in order, as setValue would, under one lock (for writers that fill a
    // record from a row). The values are moved out.
    using Values = std::vector<std::pair<Key, QVariant>>;
    void setValues(Values& values);
    void remove(const QString& key);
    int count() const;
    QStringList keys() const;
    QVariantMap toMap() const;

    // Typed reads: an absent key reads as "", 0 or NO. Integer reads of a text parse its
    // leading decimal number; text reads of a number give its decimal text.
    QString stringValue(const QString& key) const;
    qint64 intValue(const QString& key) const;
    bool boolValue(const QString& key) const;
    // The key's value reads as text that is not empty.
    bool hasText(const QString& key) const { return !stringValue(key).isEmpty(); }

    void setString(const QString& key, const QString& v) { setValue(key, QVariant(v)); }
    void setInt(const QString& key, qint64 v) { setValue(key, QVariant(static_cast<qlonglong>(v))); }
    void setBool(const QString& key, bool v) { setValue(key, QVariant(v)); }

    // Leading decimal number of a text ("42abc" -> 42, "-7" -> -7, "x" -> 0).
    static qint64 leadingInteger(const QString& text);
    // Numbers compare by value whatever their width; texts by content; a number and a text
    // compare by the text's leading number only when the text is wholly numeric.
    static bool valuesEqual(const QVariant& a, const QVariant& b);

private:
    struct Entry {
        const QString* key;   // interned
        QVariant value;
    };
    int indexOf(const QString& key) const;   // caller holds lock_
    int indexOf(const QString* internedKey) const;
    void setEntry(int index, const QString* internedKey, const QVariant& value);   // caller holds lock_

    mutable std::mutex lock_;
    std::vector<Entry> entries_;
};

using TrackRecordPtr = std::shared_ptr<TrackRecord>;
using TrackList = std::vector<TrackRecordPtr>;
