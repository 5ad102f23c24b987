/*
 * Keeps a track's values in three unsorted vectors, one for texts, one for numbers and booleans
 * and one for all other variants, and converts between kinds on reading. A write turns its key
 * into an interned pointer, looks for a present entry, and hands the resulting Slot to put, which
 * overwrites, moves, adds or erases. A key has at most one entry across the three vectors, and put
 * keeps it so. The record lock is not recursive, so a public method takes it once and then calls
 * only the private helpers. A Slot is an index, good only until the next change under that same
 * lock.
 */
#include "media_library/TrackRecord.h"

#include "platform/Numbers.h"

#include <QHash>

#include <algorithm>
#include <bitset>
#include <deque>

#include <limits>

namespace {

// Keys are few and repeat in every record: keep one copy of each key's text for the life of the
// process (never freed, so records and static Keys may outlive any other static), numbered in
// the order they came.
struct InternedKey {
    // Equal key texts yield the same pointer, which is what lets findInterned compare addresses
    // instead of characters.
    const QString* text;
    // Counts from 0; setValues uses it as a bit index for the keys it has seen.
    quint32 ordinal;
};

// Looks the text up and adds it on first sight, under the table's own lock. setValue calls this
// while holding a record's lock, so the order is record first, table second; taking a record's
// lock in here could deadlock.
InternedKey internKey(const QString& key)
{
    struct Table {
        std::mutex lock;
        std::deque<QString> texts;   // stable addresses
        QHash<QString, InternedKey> index;
    };
    static Table* table = new Table;
    std::lock_guard<std::mutex> g(table->lock);
    auto it = table->index.constFind(key);
    if (it != table->index.constEnd())
        return it.value();
    table->texts.push_back(key);
    const InternedKey interned{&table->texts.back(), static_cast<quint32>(table->texts.size() - 1)};
    table->index.insert(key, interned);
    return interned;
}

// Tells the types valuesEqual compares as 64-bit integers. Double and Float are not among them, so
// a double 3.0 and an integer 3 count as different.
bool isIntegerType(int t)
{
    switch (t) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Bool:
        return true;
    default:
        return false;
    }
}

}   // namespace

// Interning adds an unknown name to the table for good, so a Key suits a fixed set of names rather
// than texts taken from data.
TrackRecord::Key::Key(const QString& name)
{
    const InternedKey interned = internKey(name);
    text_ = interned.text;
    ordinal_ = interned.ordinal;
}

// Sorts a variant by its exact type, without converting. An invalid one stays Absent, which put
// treats as a removal.
TrackRecord::Value::Value(const QVariant& v) : kind_(Absent)
{
    switch (v.typeId()) {
    case QMetaType::UnknownType:
        break;
    case QMetaType::LongLong:
        kind_ = Number;
        number_ = v.toLongLong();
        break;
    case QMetaType::Bool:
        kind_ = Boolean;
        number_ = v.toBool();
        break;
    case QMetaType::QString:
        kind_ = Text;
        text_ = v.toString();
        break;
    // Narrower integers land here too: a QVariant holding an int 5 is boxed and read back as an
    // int, while Value(5) is stored as a number and read back as qlonglong.
    default:
        kind_ = Boxed;
        boxed_ = v;
    }
}

// Only the source needs locking, since no other thread can know the new record yet. Key pointers
// are copied as they are because interned texts outlive both records; the boxed vector is cloned
// so that the two share no storage.
TrackRecord::TrackRecord(const TrackRecord& other)
{
    std::lock_guard<std::mutex> g(other.lock_);
    numbers_ = other.numbers_;
    texts_ = other.texts_;
    if (other.boxed_)
        boxed_ = std::make_unique<std::vector<BoxedEntry>>(*other.boxed_);
}

// Linear search through texts, then numbers, then boxed values. The order affects speed only, as a
// key sits in just one of them. The predicate receives the interned pointer and decides whether to
// compare text or address.
template <class Same>
TrackRecord::Slot TrackRecord::find(Same&& sameKey) const
{
    for (size_t i = 0; i < texts_.size(); ++i)
        if (sameKey(texts_[i].key))
            return {Slot::InTexts, i};
    for (size_t i = 0; i < numbers_.size(); ++i)
        if (sameKey(numbers_[i].keyText()))
            return {Slot::InNumbers, i};
    if (boxed_)
        for (size_t i = 0; i < boxed_->size(); ++i)
            if (sameKey((*boxed_)[i].key))
                return {Slot::InBoxed, i};
    return {};
}

// Compares characters, so a lookup by a name that no record uses does not add it to the intern
// table.
TrackRecord::Slot TrackRecord::find(const QString& key) const
{
    return find([&key](const QString* k) { return *k == key; });
}

// The pointer must come from internKey; the address of an equal but separate QString would match
// nothing.
TrackRecord::Slot TrackRecord::findInterned(const QString* key) const
{
    return find([key](const QString* k) { return k == key; });
}

// Rebuilds a variant from the compact form: the flag bit decides between bool and qlonglong. An
// empty slot gives an invalid QVariant.
QVariant TrackRecord::valueAt(Slot slot) const
{
    switch (slot.where) {
    case Slot::InTexts:
        return QVariant(texts_[slot.at].value);
    case Slot::InNumbers: {
        const NumberEntry& e = numbers_[slot.at];
        return e.isBool() ? QVariant(e.value != 0) : QVariant(static_cast<qlonglong>(e.value));
    }
    case Slot::InBoxed:
        return (*boxed_)[slot.at].value;
    case Slot::None:
        break;
    }
    return QVariant();
}

const QString* TrackRecord::keyAt(Slot slot) const
{
    switch (slot.where) {
    case Slot::InTexts:
        return texts_[slot.at].key;
    case Slot::InNumbers:
        return numbers_[slot.at].keyText();
    case Slot::InBoxed:
        return (*boxed_)[slot.at].key;
    case Slot::None:
        break;
    }
    return nullptr;
}

// Later entries shift down by one, so other slots into the same vector become stale. Erasing the
// last boxed value leaves an empty vector behind, not a null pointer.
void TrackRecord::erase(Slot slot)
{
    switch (slot.where) {
    case Slot::InTexts:
        texts_.erase(texts_.begin() + static_cast<std::ptrdiff_t>(slot.at));
        break;
    case Slot::InNumbers:
        numbers_.erase(numbers_.begin() + static_cast<std::ptrdiff_t>(slot.at));
        break;
    case Slot::InBoxed:
        boxed_->erase(boxed_->begin() + static_cast<std::ptrdiff_t>(slot.at));
        break;
    case Slot::None:
        break;
    }
}

namespace {

// Appends, growing by a quarter rather than doubling: a record gets most of its keys at once
// (its room reserved), and the few added later should not double it.
template <class Entry>
void append(std::vector<Entry>& entries, Entry&& entry)
{
    // A full vector of 8 grows to 12, since the minimum step is 4; a full one of 40 grows to 50.
    if (entries.size() == entries.capacity())
        entries.reserve(entries.size() + std::max<size_t>(4, entries.size() / 4));
    entries.push_back(std::move(entry));
}

}   // namespace

// The one place that changes entries. Comparing the vector the new value belongs in with the one
// the key is in now gives the cases: same vector, overwrite; different, erase and append; Absent,
// erase only.
void TrackRecord::put(Slot slot, const QString* internedKey, Value&& value)
{
    const Slot::Where where = value.kind_ == Value::Absent                                    ? Slot::None
                              : value.kind_ == Value::Text                                    ? Slot::InTexts
                              : value.kind_ == Value::Number || value.kind_ == Value::Boolean ? Slot::InNumbers
                                                                                              : Slot::InBoxed;
    if (slot.where != where) {
        // The key has to be read before erase, because afterwards the index names another entry or
        // none.
        if (!internedKey)
            internedKey = keyAt(slot);
        erase(slot);
        slot = {};
    }
    const bool isBool = value.kind_ == Value::Boolean;
    switch (where) {
    case Slot::None:
        break;
    case Slot::InTexts:
        if (slot.where == where)
            texts_[slot.at].value = std::move(value.text_);
        else
            append(texts_, TextEntry{internedKey, std::move(value.text_)});
        break;
    case Slot::InNumbers: {
        // Numbers and booleans share a vector, so changing from one to the other happens in place.
        // The old flag bit is cleared before the new one is set; otherwise a key that once held a
        // boolean would go on reading as one.
        const quintptr flag = isBool ? 1 : 0;
        if (slot.where == where) {
            NumberEntry& e = numbers_[slot.at];
            e.key = (e.key & ~quintptr(1)) | flag;
            e.value = value.number_;
        } else {
            append(numbers_, NumberEntry{reinterpret_cast<quintptr>(internedKey) | flag, value.number_});
        }
        break;
    }
    case Slot::InBoxed:
        if (slot.where == where) {
            (*boxed_)[slot.at].value = std::move(value.boxed_);
        } else {
            if (!boxed_)
                boxed_ = std::make_unique<std::vector<BoxedEntry>>();
            boxed_->push_back(BoxedEntry{internedKey, std::move(value.boxed_)});
        }
        break;
    }
}

bool TrackRecord::contains(const QString& key) const
{
    std::lock_guard<std::mutex> g(lock_);
    return find(key).where != Slot::None;
}

QVariant TrackRecord::value(const QString& key) const
{
    std::lock_guard<std::mutex> g(lock_);
    return valueAt(find(key));
}

void TrackRecord::setValue(const QString& key, const QVariant& value)
{
    std::lock_guard<std::mutex> g(lock_);
    // When the key is absent and the value invalid, put gets a null key. That is sound because
    // both places are then None and it does nothing; removing an unknown key therefore interns
    // nothing.
    const Slot slot = find(key);
    // Only a new entry needs the interned text (an entry that moves takes its own along).
    put(slot, slot.where == Slot::None && value.isValid() ? internKey(key).text : nullptr, Value(value));
}

void TrackRecord::setValue(const Key& key, const QVariant& value)
{
    std::lock_guard<std::mutex> g(lock_);
    put(findInterned(key.text_), key.text_, Value(value));
}

// Counts the kinds first so that each vector is allocated at most once for the whole row. The
// counts are upper limits, as a key may repeat or already have an entry.
void TrackRecord::setValues(Values& values, Room more)
{
    size_t texts = 0, numbers = 0;
    for (const auto& kv : values) {
        texts += kv.second.kind_ == Value::Text;
        numbers += kv.second.kind_ == Value::Number || kv.second.kind_ == Value::Boolean;
    }
    std::lock_guard<std::mutex> g(lock_);
    texts_.reserve(texts_.size() + texts + static_cast<size_t>(std::max(0, more.texts)));
    numbers_.reserve(numbers_.size() + numbers + static_cast<size_t>(std::max(0, more.numbers)));
    // In a record that was empty, a key not given before in this call has no entry yet: most
    // rows fill a new record with distinct keys, and need no search for each.
    constexpr quint32 kTracked = 256;
    // The boxed vector may exist and be empty after an erase, so both states count as empty.
    const bool wasEmpty = texts_.empty() && numbers_.empty() && (!boxed_ || boxed_->empty());
    std::bitset<kTracked> given;
    for (auto& [key, value] : values) {
        bool isNew = false;
        // The first time a key comes, the search is skipped; the second time its bit is set and
        // the search finds the earlier entry, so the last value wins. Keys numbered 256 or higher
        // have no bit and are searched for each time.
        if (wasEmpty && key.ordinal_ < kTracked) {
            isNew = !given.test(key.ordinal_);
            given.set(key.ordinal_);
        }
        put(isNew ? Slot{} : findInterned(key.text_), key.text_, std::move(value));
    }
}

// The figures are totals for the record, not additions to what it holds as in setValues. A figure
// below the present capacity changes nothing.
void TrackRecord::reserve(int texts, int numbers)
{
    std::lock_guard<std::mutex> g(lock_);
    if (texts > 0)
        texts_.reserve(static_cast<size_t>(texts));
    if (numbers > 0)
        numbers_.reserve(static_cast<size_t>(numbers));
}

// Takes no lock itself, as setValue locks and a second lock on the same thread would hang.
void TrackRecord::remove(const QString& key) { setValue(key, QVariant()); }

int TrackRecord::count() const
{
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<int>(texts_.size() + numbers_.size() + (boxed_ ? boxed_->size() : 0));
}

QStringList TrackRecord::keys() const
{
    std::lock_guard<std::mutex> g(lock_);
    QStringList out;
    for (const auto& e : texts_)
        out.append(*e.key);
    for (const auto& e : numbers_)
        out.append(*e.keyText());
    if (boxed_)
        for (const auto& e : *boxed_)
            out.append(*e.key);
    return out;
}

// The map is a snapshot sorted by key; later changes to the record do not reach it.
QVariantMap TrackRecord::toMap() const
{
    std::lock_guard<std::mutex> g(lock_);
    QVariantMap out;
    for (size_t i = 0; i < texts_.size(); ++i)
        out.insert(*texts_[i].key, valueAt({Slot::InTexts, i}));
    for (size_t i = 0; i < numbers_.size(); ++i)
        out.insert(*numbers_[i].keyText(), valueAt({Slot::InNumbers, i}));
    if (boxed_)
        for (const auto& e : *boxed_)
            out.insert(*e.key, e.value);
    return out;
}

// A boolean reads as "1" or "0", not "true" or "false". A boxed value that QVariant cannot turn
// into text reads as empty, just like an absent key.
QString TrackRecord::stringValue(const QString& key) const
{
    std::lock_guard<std::mutex> g(lock_);
    const Slot slot = find(key);
    switch (slot.where) {
    case Slot::InTexts:
        return texts_[slot.at].value;
    case Slot::InNumbers: {
        const NumberEntry& e = numbers_[slot.at];
        return e.isBool() ? QString(e.value ? "1" : "0") : QString::number(e.value);
    }
    case Slot::InBoxed:
        return (*boxed_)[slot.at].value.toString();
    case Slot::None:
        break;
    }
    return QString("");
}

qint64 TrackRecord::intValue(const QString& key) const
{
    std::lock_guard<std::mutex> g(lock_);
    const Slot slot = find(key);
    switch (slot.where) {
    case Slot::InTexts:
        return leadingInteger(texts_[slot.at].value);
    case Slot::InNumbers:
        return numbers_[slot.at].value;
    case Slot::InBoxed: {
        const QVariant& v = (*boxed_)[slot.at].value;
        // Casting a double beyond the 64-bit range is undefined in C++, so floating values go
        // through the platform helper instead of QVariant's own conversion.
        if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float)
            return platform::saturatedInt64(v.toDouble());
        return v.toLongLong();
    }
    case Slot::None:
        break;
    }
    return 0;
}

// A text is true only when its leading number is not zero: "12" is true, while "0", "true" and
// "yes" are false.
bool TrackRecord::boolValue(const QString& key) const
{
    std::lock_guard<std::mutex> g(lock_);
    const Slot slot = find(key);
    switch (slot.where) {
    case Slot::InTexts:
        return leadingInteger(texts_[slot.at].value) != 0;
    case Slot::InNumbers:
        return numbers_[slot.at].value != 0;
    case Slot::InBoxed:
        return (*boxed_)[slot.at].value.toBool();
    case Slot::None:
        break;
    }
    return false;
}

// Skips spaces, tabs and newlines, takes one optional sign, then reads ASCII digits up to the
// first other character. No digits, as in "" or "-", gives 0. Numbers out of range stop at the
// nearest qint64 limit.
qint64 TrackRecord::leadingInteger(const QString& text)
{
    int i = 0;
    const int n = static_cast<int>(text.size());
    while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n'))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    quint64 value = 0;
    for (; i < n && text[i].isDigit() && text[i].unicode() < 128; ++i) {
        const quint64 digit = static_cast<quint64>(text[i].unicode() - '0');
        // Tests before multiplying, since unsigned overflow would wrap unnoticed. With
        // 1844674407370955161 read so far, a next digit of 5 just fits and a 6 saturates.
        if (value > (std::numeric_limits<quint64>::max() - digit) / 10) {
            value = std::numeric_limits<quint64>::max();   // saturate instead of wrapping
            break;
        }
        value = value * 10 + digit;
    }
    // The magnitude may be one larger below zero than above it, so exactly 2^63 still converts, to
    // the minimum. Negating while unsigned avoids the signed overflow that negating the minimum
    // would cause.
    if (negative)
        return value > static_cast<quint64>(std::numeric_limits<qint64>::max()) + 1 ? std::numeric_limits<qint64>::min()
                                                                                    : static_cast<qint64>(0 - value);
    return value > static_cast<quint64>(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                            : static_cast<qint64>(value);
}

bool TrackRecord::isIntegerValue(const QVariant& v) { return isIntegerType(v.typeId()); }

// Stricter than leadingInteger: " 42 " gives 42, but "42abc", an empty text and a number beyond 64
// bits give nullopt.
std::optional<qlonglong> TrackRecord::textAsInteger(const QString& text)
{
    bool ok = false;
    const qlonglong n = text.trimmed().toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return n;
}

bool TrackRecord::valuesEqual(const QVariant& a, const QVariant& b)
{
    // An invalid value equals nothing, not even another invalid one, so two absent keys do not
    // match.
    if (!a.isValid() || !b.isValid())
        return false;
    const bool ai = isIntegerValue(a);
    const bool bi = isIntegerValue(b);
    if (ai && bi)
        return a.toLongLong() == b.toLongLong();
    // Exactly one side is an integer, and the other must be a QString to have a chance. The text
    // "07" equals 7, and "1" equals true; two texts go to the last line instead, where "07" and
    // "7" differ.
    if (ai != bi) {
        const QVariant& text = ai ? b : a;
        const QVariant& num = ai ? a : b;
        if (text.typeId() != QMetaType::QString)
            return false;
        const std::optional<qlonglong> n = textAsInteger(text.toString());
        return n && *n == num.toLongLong();
    }
    return a == b;
}
