#include "media_library/TrackRecord.h"

#include <QHash>

#include <deque>

#include <limits>

namespace {

// Keys are few and repeat in every record: keep one copy of each key's text for the life of the
// process (never freed, so records and static Keys may outlive any other static).
const QString* internKey(const QString& key)
{
    struct Table {
        std::mutex lock;
        std::deque<QString> texts;   // stable addresses
        QHash<QString, const QString*> index;
    };
    static Table* table = new Table;
    std::lock_guard<std::mutex> g(table->lock);
    auto it = table->index.constFind(key);
    if (it != table->index.constEnd())
        return it.value();
    table->texts.push_back(key);
    const QString* text = &table->texts.back();
    table->index.insert(key, text);
    return text;
}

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

TrackRecord::Key::Key(const QString& name) : text_(internKey(name)) {}

TrackRecord::TrackRecord(const TrackRecord& other)
{
    std::lock_guard<std::mutex> g(other.lock_);
    entries_ = other.entries_;
}

int TrackRecord::indexOf(const QString& key) const
{
    for (size_t i = 0; i < entries_.size(); ++i)
        if (*entries_[i].key == key)
            return static_cast<int>(i);
    return -1;
}

int TrackRecord::indexOf(const QString* internedKey) const
{
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].key == internedKey)
            return static_cast<int>(i);
    return -1;
}

bool TrackRecord::contains(const QString& key) const
{
    std::lock_guard<std::mutex> g(lock_);
    return indexOf(key) >= 0;
}

QVariant TrackRecord::value(const QString& key) const
{
    std::lock_guard<std::mutex> g(lock_);
    const int i = indexOf(key);
    return i < 0 ? QVariant() : entries_[static_cast<size_t>(i)].value;
}

void TrackRecord::setEntry(int i, const QString* internedKey, const QVariant& value)
{
    if (!value.isValid()) {
        if (i >= 0)
            entries_.erase(entries_.begin() + i);
        return;
    }
    if (i >= 0)
        entries_[static_cast<size_t>(i)].value = value;
    else
        entries_.push_back(Entry{internedKey, value});
}

void TrackRecord::setValue(const QString& key, const QVariant& value)
{
    std::lock_guard<std::mutex> g(lock_);
    const int i = indexOf(key);
    // Only a new entry needs the interned text.
    setEntry(i, i < 0 && value.isValid() ? internKey(key) : nullptr, value);
}

void TrackRecord::setValue(const Key& key, const QVariant& value)
{
    std::lock_guard<std::mutex> g(lock_);
    setEntry(indexOf(key.text_), key.text_, value);
}

void TrackRecord::setValues(Values& values)
{
    std::lock_guard<std::mutex> g(lock_);
    entries_.reserve(entries_.size() + values.size());
    for (auto& [key, value] : values) {
        const int i = indexOf(key.text_);
        if (!value.isValid()) {
            if (i >= 0)
                entries_.erase(entries_.begin() + i);
        } else if (i >= 0) {
            entries_[static_cast<size_t>(i)].value = std::move(value);
        } else {
            entries_.push_back(Entry{key.text_, std::move(value)});
        }
    }
}

void TrackRecord::reserve(int n)
{
    std::lock_guard<std::mutex> g(lock_);
    if (n > 0)
        entries_.reserve(static_cast<size_t>(n));
}

void TrackRecord::remove(const QString& key) { setValue(key, QVariant()); }

int TrackRecord::count() const
{
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<int>(entries_.size());
}

QStringList TrackRecord::keys() const
{
    std::lock_guard<std::mutex> g(lock_);
    QStringList out;
    for (const auto& e : entries_)
        out.append(*e.key);
    return out;
}

QVariantMap TrackRecord::toMap() const
{
    std::lock_guard<std::mutex> g(lock_);
    QVariantMap out;
    for (const auto& e : entries_)
        out.insert(*e.key, e.value);
    return out;
}

QString TrackRecord::stringValue(const QString& key) const
{
    const QVariant v = value(key);
    if (!v.isValid())
        return QString("");
    if (v.typeId() == QMetaType::Bool)
        return v.toBool() ? "1" : "0";
    return v.toString();
}

qint64 TrackRecord::intValue(const QString& key) const
{
    const QVariant v = value(key);
    if (!v.isValid())
        return 0;
    if (v.typeId() == QMetaType::QString)
        return leadingInteger(v.toString());
    if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float)
        return static_cast<qint64>(v.toDouble());
    return v.toLongLong();
}

bool TrackRecord::boolValue(const QString& key) const
{
    const QVariant v = value(key);
    if (!v.isValid())
        return false;
    if (v.typeId() == QMetaType::QString)
        return leadingInteger(v.toString()) != 0;
    return v.toBool();
}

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
        if (value > (std::numeric_limits<quint64>::max() - digit) / 10)
            break;   // saturate instead of wrapping
        value = value * 10 + digit;
    }
    if (negative)
        return value > static_cast<quint64>(std::numeric_limits<qint64>::max()) + 1 ? std::numeric_limits<qint64>::min()
                                                                                    : static_cast<qint64>(0 - value);
    return value > static_cast<quint64>(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                            : static_cast<qint64>(value);
}

bool TrackRecord::valuesEqual(const QVariant& a, const QVariant& b)
{
    if (!a.isValid() || !b.isValid())
        return false;
    const bool ai = isIntegerType(a.typeId());
    const bool bi = isIntegerType(b.typeId());
    if (ai && bi)
        return a.toLongLong() == b.toLongLong();
    if (ai != bi) {
        const QVariant& text = ai ? b : a;
        const QVariant& num = ai ? a : b;
        if (text.typeId() != QMetaType::QString)
            return false;
        bool ok = false;
        const qlonglong n = text.toString().trimmed().toLongLong(&ok);
        return ok && n == num.toLongLong();
    }
    return a == b;
}
