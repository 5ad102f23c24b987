#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// One device track: a shared, mutable, text-keyed record. Values are text (QString), integers
// (qlonglong), booleans (bool) or image names (QString, for "iconStatus"); any other value is kept
// as given.
// Safe to read on one thread while another adds keys: every access takes the record's lock.
// Keys are interned: a record holds a pointer to the process's one copy of each key's text, so
// a key costs 8 bytes per record however many records share it. Numbers and booleans are kept
// in 16 bytes and texts in 32, not in a QVariant each: a library of 50,000 tracks holds two
// million of them.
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
        quint32 ordinal_;   // the key's place in the intern table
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
    // Room for so many texts and numbers (booleans count as numbers), for writers that know
    // which keys a record will get.
    void reserve(int texts, int numbers);

    // One value given to setValues: made from a number, a boolean or a text without a QVariant
    // in between, or from a QVariant as setValue takes it (an invalid one removes the key).
    class Value {
    public:
        Value(qlonglong n) : kind_(Number), number_(n) {}
        Value(int n) : Value(qlonglong(n)) {}
        Value(bool b) : kind_(Boolean), number_(b) {}
        Value(QString text) : kind_(Text), text_(std::move(text)) {}
        Value(const QVariant& v);

    private:
        friend class TrackRecord;
        enum Kind : quint8 { Absent, Number, Boolean, Text, Boxed };
        Kind kind_;
        qint64 number_ = 0;
        QString text_;
        QVariant boxed_;
    };
    // Sets each key in order, as setValue would, under one lock (for writers that fill a
    // record from a row), with room for the values and for so many more texts and numbers.
    // The values are moved out.
    using Values = std::vector<std::pair<Key, Value>>;
    struct Room {
        int texts = 0;
        int numbers = 0;
    };
    void setValues(Values& values, Room more);
    void setValues(Values& values) { setValues(values, Room{}); }
    void remove(const QString& key);
    int count() const;
    QStringList keys() const;   // in no set order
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
    // Whether valuesEqual takes the value for a number (the integer types and booleans).
    static bool isIntegerValue(const QVariant& v);
    // The number a text stands for beside a number in valuesEqual: the whole trimmed text read as
    // a decimal integer; nullopt when it does not read as one.
    static std::optional<qlonglong> textAsInteger(const QString& text);

private:
    // A number's entry holds its key's address with the lowest bit set for a boolean (interned
    // texts are 8-byte aligned).
    struct NumberEntry {
        quintptr key;
        qint64 value;
        const QString* keyText() const { return reinterpret_cast<const QString*>(key & ~quintptr(1)); }
        bool isBool() const { return (key & 1) != 0; }
    };
    struct TextEntry {
        const QString* key;
        QString value;
    };
    struct BoxedEntry {
        const QString* key;
        QVariant value;
    };
    // Where a key's entry is.
    struct Slot {
        enum Where : quint8 { None, InNumbers, InTexts, InBoxed } where = None;
        size_t at = 0;
    };
    // The caller holds lock_ for all of these.
    template <class Same>
    Slot find(Same&& sameKey) const;
    Slot find(const QString& key) const;
    Slot findInterned(const QString* key) const;
    QVariant valueAt(Slot slot) const;
    const QString* keyAt(Slot slot) const;
    void erase(Slot slot);
    // Sets the key's value in its slot, moving the entry when the value's kind needs another
    // place. internedKey may be null where the slot holds the key.
    void put(Slot slot, const QString* internedKey, Value&& value);

    mutable std::mutex lock_;
    std::vector<NumberEntry> numbers_;
    std::vector<TextEntry> texts_;
    std::unique_ptr<std::vector<BoxedEntry>> boxed_;   // rare: made on the first such value
};

using TrackRecordPtr = std::shared_ptr<TrackRecord>;
using TrackList = std::vector<TrackRecordPtr>;
