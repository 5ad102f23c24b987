#include "platform/Plist.h"

#include <QDateTime>
#include <QFile>
#include <QSaveFile>
#include <QTimeZone>

#include <plist/plist.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace platform::plist {
namespace {

// Seconds between 1970-01-01 and 2001-01-01, the property-list epoch.
constexpr qint64 kPlistEpochOffset = 978307200;

QVariant toVariant(plist_t node, int depth)
{
    if (node == nullptr || depth > 512)
        return {};
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return QVariant(b != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return QVariant(static_cast<qlonglong>(v));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return QVariant(d);
    }
    case PLIST_STRING: {
        char* s = nullptr;
        plist_get_string_val(node, &s);
        QString text = QString::fromUtf8(s ? s : "");
        free(s);
        return QVariant(text);
    }
    case PLIST_KEY: {
        char* s = nullptr;
        plist_get_key_val(node, &s);
        QString text = QString::fromUtf8(s ? s : "");
        free(s);
        return QVariant(text);
    }
    case PLIST_DATA: {
        char* buf = nullptr;
        uint64_t len = 0;
        plist_get_data_val(node, &buf, &len);
        QByteArray data(buf ? buf : "", buf ? static_cast<qsizetype>(len) : 0);
        free(buf);
        return QVariant(data);
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        qint64 ms = (static_cast<qint64>(sec) + kPlistEpochOffset) * 1000 + usec / 1000;
        return QVariant(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
    }
    case PLIST_UID: {
        uint64_t v = 0;
        plist_get_uid_val(node, &v);
        return QVariant(static_cast<qulonglong>(v));
    }
    case PLIST_ARRAY: {
        QVariantList list;
        uint32_t n = plist_array_get_size(node);
        list.reserve(static_cast<qsizetype>(n));
        for (uint32_t i = 0; i < n; ++i)
            list.append(toVariant(plist_array_get_item(node, i), depth + 1));
        return QVariant(list);
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        if (it == nullptr)
            return QVariant(map);
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            if (item == nullptr) {
                free(key);
                break;
            }
            map.insert(QString::fromUtf8(key ? key : ""), toVariant(item, depth + 1));
            free(key);
        }
        free(it);
        return QVariant(map);
    }
    default:
        return {};
    }
}

QString cleanText(const QString& s)
{
    QString out = s;
    for (QChar& c : out) {
        ushort u = c.unicode();
        if ((u < 0x20 && u != 0x09 && u != 0x0A && u != 0x0D) || u == 0xFFFE || u == 0xFFFF)
            c = QChar(0xFFFD);
    }
    return out;
}

plist_t fromVariant(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
        return plist_new_bool(v.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
        return plist_new_uint(static_cast<uint64_t>(v.toLongLong()));
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::ULong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return plist_new_uint(v.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return plist_new_real(v.toDouble());
    case QMetaType::QByteArray: {
        QByteArray b = v.toByteArray();
        return plist_new_data(b.constData(), static_cast<uint64_t>(b.size()));
    }
    case QMetaType::QDateTime: {
        qint64 ms = v.toDateTime().toMSecsSinceEpoch() - kPlistEpochOffset * 1000;
        qint64 sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
        qint64 usec = (ms - sec * 1000) * 1000;
        if (sec > std::numeric_limits<int32_t>::max())
            sec = std::numeric_limits<int32_t>::max();
        if (sec < std::numeric_limits<int32_t>::min())
            sec = std::numeric_limits<int32_t>::min();
        return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(usec));
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        plist_t arr = plist_new_array();
        for (const QVariant& item : v.toList())
            plist_array_append_item(arr, fromVariant(item));
        return arr;
    }
    case QMetaType::QVariantMap: {
        plist_t dict = plist_new_dict();
        const QVariantMap m = v.toMap();
        for (auto it = m.constBegin(); it != m.constEnd(); ++it)
            plist_dict_set_item(dict, cleanText(it.key()).toUtf8().constData(), fromVariant(it.value()));
        return dict;
    }
    case QMetaType::QVariantHash: {
        plist_t dict = plist_new_dict();
        const QVariantHash m = v.toHash();
        for (auto it = m.constBegin(); it != m.constEnd(); ++it)
            plist_dict_set_item(dict, cleanText(it.key()).toUtf8().constData(), fromVariant(it.value()));
        return dict;
    }
    default:
        return plist_new_string(cleanText(v.toString()).toUtf8().constData());
    }
}

} // namespace

bool xmlNestingWithin(const QByteArray& data, int maxDepth)
{
    const char* p = data.constData();
    const char* const end = p + data.size();
    const auto startsWith = [&](const char* at, const char* s) {
        const size_t n = std::strlen(s);
        return static_cast<size_t>(end - at) >= n && std::memcmp(at, s, n) == 0;
    };
    // Just past the next occurrence of s from at; end when there is none.
    const auto past = [&](const char* at, const char* s) {
        const size_t n = std::strlen(s);
        for (const char* q = at; static_cast<size_t>(end - q) >= n; ++q) {
            q = static_cast<const char*>(std::memchr(q, s[0], static_cast<size_t>(end - q)));
            if (!q || static_cast<size_t>(end - q) < n)
                break;
            if (std::memcmp(q, s, n) == 0)
                return q + n;
        }
        return end;
    };
    // Whether the tag name at `at` is "array" or "dict" (and nothing longer).
    const auto isContainer = [&](const char* at) {
        for (const char* name : {"array", "dict"}) {
            const size_t n = std::strlen(name);
            if (static_cast<size_t>(end - at) > n && std::memcmp(at, name, n) == 0 &&
                !((at[n] >= 'a' && at[n] <= 'z') || (at[n] >= 'A' && at[n] <= 'Z') || (at[n] >= '0' && at[n] <= '9') ||
                  at[n] == '-' || at[n] == '_' || at[n] == '.' || at[n] == ':'))
                return true;
        }
        return false;
    };

    int depth = 0;
    while (p < end) {
        p = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
        if (!p)
            break;
        if (startsWith(p, "<!--")) {
            p = past(p + 4, "-->");
        } else if (startsWith(p, "<![CDATA[")) {
            p = past(p + 9, "]]>");
        } else if (startsWith(p, "<?")) {
            p = past(p + 2, "?>");
        } else if (startsWith(p, "</")) {
            if (isContainer(p + 2) && depth > 0)
                --depth;
            p = past(p + 2, ">");
        } else if (startsWith(p, "<!")) {
            p = past(p + 2, ">");
        } else {
            // A tag ends at its first '>', as the shared reader reads it.
            const bool container = isContainer(p + 1);
            const char* q = static_cast<const char*>(std::memchr(p + 1, '>', static_cast<size_t>(end - p - 1)));
            if (!q)
                q = end;
            if (container && !(q < end && q[-1] == '/') && ++depth > maxDepth)
                return false;
            p = q < end ? q + 1 : end;
        }
    }
    return true;
}

namespace {

quint64 readBigEndian(const uchar* p, int size)
{
    quint64 v = 0;
    for (int i = 0; i < size; ++i)
        v = (v << 8) | p[i];
    return v;
}

} // namespace

bool binaryNestingWithin(const QByteArray& data, int maxDepth)
{
    const qsizetype n = data.size();
    if (n < 8 + 32 || !data.startsWith("bplist"))
        return false;
    const auto* bytes = reinterpret_cast<const uchar*>(data.constData());
    const uchar* trailer = bytes + n - 32;
    const int offsetSize = trailer[6];
    const int refSize = trailer[7];
    const quint64 count = readBigEndian(trailer + 8, 8);
    const quint64 top = readBigEndian(trailer + 16, 8);
    const quint64 tableOffset = readBigEndian(trailer + 24, 8);
    const quint64 limit = static_cast<quint64>(n - 32);
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || count == 0 || top >= count ||
        tableOffset >= limit || count > (limit - tableOffset) / static_cast<quint64>(offsetSize))
        return false;
    auto objectOffset = [&](quint64 index) -> quint64 {
        return readBigEndian(bytes + tableOffset + index * static_cast<quint64>(offsetSize), offsetSize);
    };
    // The references an object holds (arrays, sets, dicts: keys and values), or none.
    auto children = [&](quint64 index, std::vector<quint64>& out) -> bool {
        out.clear();
        const quint64 at = objectOffset(index);
        if (at >= limit)
            return false;
        const uchar marker = bytes[at];
        const int kind = marker >> 4;
        if (kind != 0xA && kind != 0xC && kind != 0xD)
            return true;
        quint64 items = marker & 0x0F;
        quint64 pos = at + 1;
        if (items == 0x0F) {
            if (pos >= limit || (bytes[pos] >> 4) != 0x1)
                return false;
            const int size = 1 << (bytes[pos] & 0x0F);
            if (size > 8 || pos + 1 + static_cast<quint64>(size) > limit)
                return false;
            items = readBigEndian(bytes + pos + 1, size);
            pos += 1 + static_cast<quint64>(size);
        }
        const quint64 refs = kind == 0xD ? items * 2 : items;
        if (items > limit || refs > (limit - pos) / static_cast<quint64>(refSize))
            return false;
        out.reserve(static_cast<size_t>(refs));
        for (quint64 i = 0; i < refs; ++i) {
            const quint64 r = readBigEndian(bytes + pos + i * static_cast<quint64>(refSize), refSize);
            if (r >= count)
                return false;
            out.push_back(r);
        }
        return true;
    };
    // Depth-first walk without recursion; an object met again on its own path is a cycle.
    struct Frame {
        quint64 index;
        std::vector<quint64> refs;
        size_t next = 0;
    };
    std::vector<Frame> path;
    std::vector<quint64> refs;
    std::vector<char> onPath(static_cast<size_t>(std::min<quint64>(count, limit)), 0);
    std::vector<char> done(onPath.size(), 0);
    if (count > onPath.size() || !children(top, refs))
        return false;
    path.push_back({top, refs, 0});
    onPath[static_cast<size_t>(top)] = 1;
    while (!path.empty()) {
        Frame& f = path.back();
        if (f.next == f.refs.size()) {
            onPath[static_cast<size_t>(f.index)] = 0;
            done[static_cast<size_t>(f.index)] = 1;
            path.pop_back();
            continue;
        }
        const quint64 child = f.refs[f.next++];
        if (onPath[static_cast<size_t>(child)])
            return false;
        if (done[static_cast<size_t>(child)])
            continue;
        if (!children(child, refs))
            return false;
        if (refs.empty()) {
            done[static_cast<size_t>(child)] = 1;
            continue;
        }
        if (static_cast<int>(path.size()) >= maxDepth)
            return false;
        onPath[static_cast<size_t>(child)] = 1;
        path.push_back({child, refs, 0});
    }
    return true;
}

std::optional<QVariant> fromData(const QByteArray& data)
{
    if (data.isEmpty() || data.size() > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    plist_t root = nullptr;
    if (data.startsWith("bplist00")) {
        if (!binaryNestingWithin(data, kMaxNesting))
            return std::nullopt;
        plist_from_bin(data.constData(), static_cast<uint32_t>(data.size()), &root);
    } else {
        if (!xmlNestingWithin(data, kMaxNesting))
            return std::nullopt;
        plist_from_xml(data.constData(), static_cast<uint32_t>(data.size()), &root);
    }
    if (root == nullptr)
        return std::nullopt;
    QVariant v = toVariant(root, 0);
    plist_free(root);
    return v;
}

std::optional<QVariant> readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return fromData(f.readAll());
}

QByteArray toXml(const QVariant& value)
{
    plist_t root = fromVariant(value);
    char* xml = nullptr;
    uint32_t len = 0;
    plist_to_xml(root, &xml, &len);
    QByteArray out(xml ? xml : "", xml ? static_cast<qsizetype>(len) : 0);
    plist_to_xml_free(xml);
    plist_free(root);
    return out;
}

bool writeFile(const QString& path, const QVariant& value)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray xml = toXml(value);
    if (f.write(xml) != xml.size()) {
        f.cancelWriting();
        return false;
    }
    return f.commit();
}

} // namespace platform::plist
