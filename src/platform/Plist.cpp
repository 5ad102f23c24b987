/*
 * Converts property lists to and from QVariant trees with libplist. Reading checks the raw bytes
 * first, by walking the object table of a binary list or the tags of an XML one, since the parser
 * would assert on some input or make up values for it. The parsed nodes then become variants, and
 * a value that cannot be represented refuses the whole list. Writing builds a node tree from the
 * variants, prints it as XML and saves that.
 */
#include "platform/Plist.h"

#include "platform/Log.h"
#include "platform/SaveFile.h"

#include <QByteArrayView>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QTime>
#include <QTimeZone>

#include <plist/plist.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <locale.h>

namespace platform::plist {
namespace {

// Seconds between 1970-01-01 and 2001-01-01, the property-list epoch.
constexpr qint64 kPlistEpochOffset = 978307200;

// libplist keeps a date as a double but hands it out as 32-bit seconds from 2001: a date beyond
// that range comes out as one of these limits (the conversion saturates, or gives the smallest
// value), so a date at a limit is taken as one it could not represent.
constexpr int32_t kFirstDateSeconds = std::numeric_limits<int32_t>::min();
constexpr int32_t kLastDateSeconds = std::numeric_limits<int32_t>::max();

// The QVariant tree of a parsed list; error says why a value could not be taken as it is.
QVariant toVariant(plist_t node, int depth, QString& error)
{
    // Once error is set the rest of the walk returns at once, so the first reason is the one
    // reported. A node deeper than 512 levels becomes an invalid variant without setting error.
    if (node == nullptr || depth > 512 || !error.isEmpty())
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
        // The getter that copies asserts when the text holds a NUL character; this one
        // gives the length.
        uint64_t length = 0;
        const char* s = plist_get_string_ptr(node, &length);
        if (s && std::memchr(s, 0, static_cast<size_t>(length))) {
            error = "a string holds a NUL character";
            return {};
        }
        return QVariant(s ? QString::fromUtf8(s, static_cast<qsizetype>(length)) : QString(""));
    }
    case PLIST_KEY: {
        // Unlike the string pointer above, which belongs to the node, this getter hands out an
        // allocated copy that must be freed.
        char* s = nullptr;
        plist_get_key_val(node, &s);
        QString text = QString::fromUtf8(s ? s : "");
        free(s);
        return QVariant(text);
    }
    case PLIST_DATA: {
        // Empty data has no buffer at all: nothing to copy.
        uint64_t length = 0;
        const char* buf = plist_get_data_ptr(node, &length);
        return QVariant(buf && length > 0 ? QByteArray(buf, static_cast<qsizetype>(length)) : QByteArray());
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        if (sec == kFirstDateSeconds || sec == kLastDateSeconds) {
            error = "a date lies outside the years this reader can represent (1932-12-13 to 2069-01-19)";
            return {};
        }
        // The seconds are cut toward zero and the microseconds are the magnitude of the rest.
        const qint64 ms = (static_cast<qint64>(sec) + kPlistEpochOffset) * 1000 + (sec < 0 ? -usec : usec) / 1000;
        // With sec 0 and usec 500000 this is 978307200500, half a second into 2001. With sec -1
        // and usec 500000 it is 978307199000 - 500 = 978307198500, one and a half seconds before
        // 2001.
        return QVariant(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
    }
    case PLIST_UID: {
        uint64_t v = 0;
        plist_get_uid_val(node, &v);
        // Read as a plain unsigned number, so fromVariant() writes it back as an integer and not
        // as a UID.
        return QVariant(static_cast<qulonglong>(v));
    }
    case PLIST_ARRAY: {
        QVariantList list;
        uint32_t n = plist_array_get_size(node);
        list.reserve(static_cast<qsizetype>(n));
        // A child that gives an invalid variant is still appended, so positions in the list match
        // those in the array.
        for (uint32_t i = 0; i < n; ++i)
            list.append(toVariant(plist_array_get_item(node, i), depth + 1, error));
        return QVariant(list);
    }
    case PLIST_DICT: {
        // QVariantMap sorts by key, so the order of the keys in the list is not kept.
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        if (it == nullptr)
            return QVariant(map);
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            // A null item marks the end of the dictionary. The key is an allocated copy, freed on
            // this path as well as after the insert.
            if (item == nullptr) {
                free(key);
                break;
            }
            map.insert(QString::fromUtf8(key ? key : ""), toVariant(item, depth + 1, error));
            free(key);
        }
        free(it);
        return QVariant(map);
    }
    default:
        return {};
    }
}

// Replaces characters that XML 1.0 does not allow with U+FFFD, one for one, so the length stays
// the same. This includes NUL, which would otherwise cut the text short where it is passed on as a
// C string.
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

// The caller owns the returned node. A child handed to an array or dictionary belongs to that
// container from then on, so freeing the root frees the whole tree.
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
        // A negative number goes in as its 64-bit pattern: -1 becomes 18446744073709551615, and
        // the cast to qlonglong in toVariant() turns it back into -1.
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
        // Rounds down, not toward zero, so that the microseconds are never negative. For ms =
        // -1500 this is -((1500 + 999) / 1000) = -2, and usec is (-1500 + 2000) * 1000 = 500000:
        // -2 + 0.5 = -1.5 seconds.
        qint64 sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
        qint64 usec = (ms - sec * 1000) * 1000;
        // Clamped before the cast to 32 bits, where 2147483648 would wrap round to a date in 1932.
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
        // The temporary key text lives until the end of the statement, which is enough because
        // libplist copies the key. Keys that become equal through cleanText() end up as one entry,
        // with the later value.
        for (auto it = m.constBegin(); it != m.constEnd(); ++it)
            plist_dict_set_item(dict, cleanText(it.key()).toUtf8().constData(), fromVariant(it.value()));
        return dict;
    }
    case QMetaType::QVariantHash: {
        plist_t dict = plist_new_dict();
        // A hash has no fixed order, so the keys may be written in a different order from one run
        // to the next.
        const QVariantHash m = v.toHash();
        for (auto it = m.constBegin(); it != m.constEnd(); ++it)
            plist_dict_set_item(dict, cleanText(it.key()).toUtf8().constData(), fromVariant(it.value()));
        return dict;
    }
    default:
        // Every other type is written as its text; an invalid variant has none and becomes an
        // empty string.
        return plist_new_string(cleanText(v.toString()).toUtf8().constData());
    }
}

}   // namespace

namespace {

// Walks the element tags of an XML text as the shared reader reads them, passing over comments,
// CDATA sections and processing instructions: open(at, gt) for an opening tag ('<' at `at`, its
// first '>' at gt, or the end), close(at) for a closing one, declaration(at, gt) for a "<!"
// declaration. Ends early, with false, when open or declaration returns false.
template <class Open, class Close, class Declaration>
bool walkTags(const QByteArray& data, Open open, Close close, Declaration declaration)
{
    const char* p = data.constData();
    const char* const end = p + data.size();
    const auto startsWith = [&](const char* at, const char* s) {
        const size_t n = std::strlen(s);
        return static_cast<size_t>(end - at) >= n && std::memcmp(at, s, n) == 0;
    };
    // Just past the next occurrence of s from at; end when there is none.
    const auto past = [&](const char* at, const char* s) {
        // Jumps with memchr to each byte that could start s and compares there. Once fewer than n
        // bytes are left there can be no match, and the result is end.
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
    while (p < end) {
        p = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
        if (!p)
            break;
        // Comments and CDATA must be tested before the plain "<!" below, which they also begin
        // with. Otherwise "<!-- a > b -->" would end at its first '>'.
        if (startsWith(p, "<!--")) {
            p = past(p + 4, "-->");
        } else if (startsWith(p, "<![CDATA[")) {
            p = past(p + 9, "]]>");
        } else if (startsWith(p, "<?")) {
            p = past(p + 2, "?>");
        } else if (startsWith(p, "</")) {
            close(p);
            p = past(p + 2, ">");
        } else if (startsWith(p, "<!")) {
            // past() returns end both when there is no '>' and when the '>' is the last byte, so
            // declaration gets end in both cases.
            const char* q = past(p + 2, ">");
            if (!declaration(p, q == end ? end : q - 1))
                return false;
            p = q;
        } else {
            // A tag ends at its first '>', as the shared reader reads it.
            const char* q = static_cast<const char*>(std::memchr(p + 1, '>', static_cast<size_t>(end - p - 1)));
            if (!q)
                q = end;
            if (!open(p, q))
                return false;
            p = q < end ? q + 1 : end;
        }
    }
    return true;
}

// Whether the tag name at `at` is name (and nothing longer).
bool isTagName(const char* at, const char* end, const char* name)
{
    // Needs one byte beyond the name, so that at[n] can be read; a name cut off by the end of the
    // text does not match. "dict" matches in "<dict>" and "<dict/>" but not in "<dictionary>".
    const size_t n = std::strlen(name);
    return static_cast<size_t>(end - at) > n && std::memcmp(at, name, n) == 0 &&
           !((at[n] >= 'a' && at[n] <= 'z') || (at[n] >= 'A' && at[n] <= 'Z') || (at[n] >= '0' && at[n] <= '9') ||
             at[n] == '-' || at[n] == '_' || at[n] == '.' || at[n] == ':');
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether every date element holds "YYYY-MM-DDTHH:MM:SSZ" of a real day and time, between
// blanks only, in text the shared reader takes whole (it reads at most 31 characters and makes
// up a date for anything else: 1970-01-01 for longer or shorter text, 2001-01-01 for an empty
// element, a cut or shifted one for text that does not match).
bool xmlDatesAsWritten(const QByteArray& data)
{
    const char* const end = data.constData() + data.size();
    return walkTags(
        data,
        [&](const char* at, const char* gt) {
            if (!isTagName(at + 1, end, "date"))
                return true;
            // An unfinished tag, or "<date/>", which has no text to check.
            if (gt == end || gt[-1] == '/')
                return false;
            const char* text = gt + 1;
            const char* lt = static_cast<const char*>(std::memchr(text, '<', static_cast<size_t>(end - text)));
            if (!lt || !(end - lt > 2 && lt[1] == '/' && isTagName(lt + 2, end, "date")))
                return false;   // markup inside the date, or no end
            // The date itself takes 20 characters, so at most 11 blanks fit around it. Lengths
            // from 11 to 19 pass here and fail the exact size test below.
            if (lt - text < 11 || lt - text > 31)
                return false;
            while (text < lt && isXmlSpace(*text))
                ++text;
            const char* last = lt;
            while (last > text && isXmlSpace(last[-1]))
                --last;
            const QByteArrayView raw(text, last - text);
            // Gives the number in n digits from position from, or -1 when one of them is not a
            // digit. It indexes raw without a test, so it must not be called before the size of 20
            // is established.
            const auto digits = [&](int from, int n) {
                int v = 0;
                for (int k = from; k < from + n; ++k) {
                    if (raw[k] < '0' || raw[k] > '9')
                        return -1;
                    v = v * 10 + (raw[k] - '0');
                }
                return v;
            };
            if (raw.size() != 20 || raw[4] != '-' || raw[7] != '-' || raw[10] != 'T' || raw[13] != ':' ||
                raw[16] != ':' || raw[19] != 'Z')
                return false;
            const int y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2);
            const int h = digits(11, 2), mi = digits(14, 2), sec = digits(17, 2);
            // The ranges are left to Qt: 2023-02-30, the year 0000, hour 24 and second 60 are all
            // refused.
            return y >= 0 && mo >= 0 && d >= 0 && h >= 0 && mi >= 0 && sec >= 0 && QDate(y, mo, d).isValid() &&
                   QTime(h, mi, sec).isValid();
        },
        [](const char*) {}, [](const char*, const char*) { return true; });
}

}   // namespace

bool xmlDeclarationsClosed(const QByteArray& data)
{
    // Counts the double quotes up to the first '>'. A '>' inside a quoted text ends the count
    // there with an odd number, so such a declaration is refused as well.
    return walkTags(
        data, [](const char*, const char*) { return true; }, [](const char*) {},
        [](const char* at, const char* gt) { return std::count(at, gt, '"') % 2 == 0; });
}

bool xmlNestingWithin(const QByteArray& data, int maxDepth)
{
    const char* const end = data.constData() + data.size();
    const auto isContainer = [&](const char* at) { return isTagName(at, end, "array") || isTagName(at, end, "dict"); };
    int depth = 0;
    return walkTags(
        data,
        [&](const char* at, const char* gt) {
            // The order of the tests matters: depth grows only for a container that is not closed
            // in its own tag. With maxDepth 2, "<array><dict><array>" brings depth to 3 and ends
            // the walk, while "<array/>" leaves it unchanged.
            return !(isContainer(at + 1) && !(gt < end && gt[-1] == '/') && ++depth > maxDepth);
        },
        [&](const char* at) {
            // A stray closing tag must not take depth below 0, or as many extra levels would pass
            // later.
            if (isContainer(at + 2) && depth > 0)
                --depth;
        },
        [](const char*, const char*) { return true; });
}

namespace {

// Takes at most 8 bytes, the width of the result; the bytes 01 2C give 300.
quint64 readBigEndian(const uchar* p, int size)
{
    quint64 v = 0;
    for (int i = 0; i < size; ++i)
        v = (v << 8) | p[i];
    return v;
}

}   // namespace

// Walks the object table from the top object, checking each object it reaches and adding up how
// large the tree gets once shared objects are copied. The sizes in the file are not relied on
// until they have been compared with its length.
bool binaryObjectsWithin(const QByteArray& data, int maxDepth, QString* why)
{
    const auto refuse = [&](const char* reason) {
        if (why)
            *why = QString::fromLatin1(reason);
        return false;
    };
    const qsizetype n = data.size();
    // The shortest possible file is an 8-byte header and a 32-byte trailer.
    if (n < 8 + 32 || !data.startsWith("bplist"))
        return refuse("not a binary property list");
    const auto* bytes = reinterpret_cast<const uchar*>(data.constData());
    const uchar* trailer = bytes + n - 32;
    // The trailer gives the width of a table entry in byte 6 and of an object reference in byte 7,
    // followed by three 8-byte numbers: the object count, the top object's index and the table's
    // offset.
    const int offsetSize = trailer[6];
    const int refSize = trailer[7];
    const quint64 count = readBigEndian(trailer + 8, 8);
    const quint64 top = readBigEndian(trailer + 16, 8);
    const quint64 tableOffset = readBigEndian(trailer + 24, 8);
    const quint64 limit = static_cast<quint64>(n - 32);
    // Divides instead of multiplying, because count * offsetSize could wrap. With 100 bytes after
    // tableOffset and 2-byte entries, count may be at most 50.
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || count == 0 || top >= count ||
        tableOffset >= limit || count > (limit - tableOffset) / static_cast<quint64>(offsetSize))
        return refuse("the trailer of the binary property list is damaged");
    // The limits grow with the file. The table spends at least one byte on an object, so a large
    // list that shares nothing stays within the object limit.
    const quint64 maxObjects = std::max<quint64>(kMaxExpandedObjects, static_cast<quint64>(n));
    const quint64 maxBytes = std::max<quint64>(kMaxExpandedBytes, static_cast<quint64>(n));

    // One object: the references it holds (arrays, sets, dicts: keys, then values) and, for the
    // others, the bytes of text or data the parser copies out of it.
    struct Object {
        std::vector<quint64> refs;
        quint64 bytes = 0;
    };
    const char* damage = nullptr;
    auto read = [&](quint64 index, Object& out) -> bool {
        out.refs.clear();
        out.bytes = 0;
        // Indexes the table without a test: index must be below count, which holds for top and for
        // the references stored below.
        const quint64 at = readBigEndian(bytes + tableOffset + index * static_cast<quint64>(offsetSize), offsetSize);
        if (at >= limit) {
            damage = "an object lies outside the binary property list";
            return false;
        }
        const uchar marker = bytes[at];
        const int kind = marker >> 4;
        quint64 items = marker & 0x0F;
        quint64 pos = at + 1;
        // The high half of the marker is the kind: 4 data, 5 ASCII text, 6 UTF-16 text, A array, C
        // set, D dictionary. For these the low half is a count.
        const bool counted = kind == 0x4 || kind == 0x5 || kind == 0x6 || kind == 0xA || kind == 0xC || kind == 0xD;
        // A low half of F means that the count follows as an integer object. In 5F 10 14, the 10
        // announces 1 << 0 = 1 byte, the count is 0x14 = 20, and pos moves on by 2 to the first
        // character.
        if (counted && items == 0x0F) {
            if (pos >= limit || (bytes[pos] >> 4) != 0x1) {
                damage = "an object's length is damaged";
                return false;
            }
            // The low half can make this as large as 1 << 15; more than 8 bytes would not fit the
            // result of readBigEndian().
            const int size = 1 << (bytes[pos] & 0x0F);
            if (size > 8 || pos + 1 + static_cast<quint64>(size) > limit) {
                damage = "an object's length is damaged";
                return false;
            }
            items = readBigEndian(bytes + pos + 1, size);
            pos += 1 + static_cast<quint64>(size);
        }
        if (kind == 0x4 || kind == 0x5 || kind == 0x6) {
            const quint64 unit = kind == 0x6 ? 2 : 1;
            // UTF-16 text is counted in units of two bytes, so 6 remaining bytes hold at most 3 of
            // them.
            if (items > (limit - pos) / unit) {
                damage = "an object reaches past the end of the binary property list";
                return false;
            }
            // UTF-16 text grows to at most 3 bytes of UTF-8 a unit.
            out.bytes = kind == 0x6 ? items * 3 : items;
            if (kind == 0x5 && std::memchr(bytes + pos, 0, static_cast<size_t>(items))) {
                damage = "a string holds a NUL character";
                return false;
            }
            // A unit is NUL only when both of its bytes are 0; a single zero byte is ordinary, as
            // in 00 41 for "A".
            for (quint64 i = 0; kind == 0x6 && i < items; ++i)
                if (bytes[pos + 2 * i] == 0 && bytes[pos + 2 * i + 1] == 0) {
                    damage = "a string holds a NUL character";
                    return false;
                }
            return true;
        }
        // The remaining kinds hold no references and count as one object without text or data
        // bytes.
        if (kind != 0xA && kind != 0xC && kind != 0xD)
            return true;
        const quint64 refs = kind == 0xD ? items * 2 : items;
        // items is tested first because doubling it can wrap: 2^63 entries would give refs = 0 and
        // pass the second test.
        if (items > limit || refs > (limit - pos) / static_cast<quint64>(refSize)) {
            damage = "a container reaches past the end of the binary property list";
            return false;
        }
        out.refs.reserve(static_cast<size_t>(refs));
        for (quint64 i = 0; i < refs; ++i) {
            const quint64 r = readBigEndian(bytes + pos + i * static_cast<quint64>(refSize), refSize);
            // Every reference kept is below count, so the walk can use it as an index into its
            // vectors.
            if (r >= count) {
                damage = "a container refers to an object outside the table";
                return false;
            }
            out.refs.push_back(r);
        }
        return true;
    };

    // Depth-first walk without recursion. An object met again on its own path is a cycle; one
    // met again elsewhere is shared, and its expanded size, counted once, is added again.
    struct Expanded {
        quint64 objects = 0;
        quint64 bytes = 0;
        void add(const Expanded& e, quint64 maxObjects, quint64 maxBytes)
        {
            // Stops at one above the limit, which still reads as too large and keeps repeated sums
            // from overflowing.
            objects = std::min(objects + e.objects, maxObjects + 1);
            bytes = std::min(bytes + e.bytes, maxBytes + 1);
        }
    };
    struct Frame {
        quint64 index;
        std::vector<quint64> refs;
        size_t next = 0;
        Expanded size;
    };
    const size_t objects = static_cast<size_t>(count);
    // An object is unseen while both flags are 0, on the current path while onPath is 1, and
    // finished, with its entry in sizes filled in, once done is 1.
    std::vector<char> onPath(objects, 0);
    std::vector<char> done(objects, 0);
    std::vector<Expanded> sizes(objects);
    std::vector<Frame> path;
    Object object;
    if (!read(top, object))
        return refuse(damage);
    // A size starts at one object, the container itself, and its children are added as they
    // finish. Moving refs out is fine because read() clears the vector before filling it again.
    path.push_back({top, std::move(object.refs), 0, {1, object.bytes}});
    onPath[static_cast<size_t>(top)] = 1;
    Expanded total;
    while (!path.empty()) {
        Frame& f = path.back();
        if (f.size.objects > maxObjects || f.size.bytes > maxBytes)
            return refuse("the binary property list expands too far when its shared objects are copied");
        if (f.next == f.refs.size()) {
            // Copied because pop_back() ends the frame that f refers to.
            const Expanded size = f.size;
            onPath[static_cast<size_t>(f.index)] = 0;
            done[static_cast<size_t>(f.index)] = 1;
            sizes[static_cast<size_t>(f.index)] = size;
            path.pop_back();
            if (path.empty())
                total = size;
            else
                path.back().size.add(size, maxObjects, maxBytes);
            continue;
        }
        const size_t child = static_cast<size_t>(f.refs[f.next++]);
        if (onPath[child])
            return refuse("a container of the binary property list holds itself");
        if (done[child]) {
            // Adds the stored size instead of walking the object again. That keeps the walk short
            // where the tree explodes: 30 arrays that each hold the next one twice expand to more
            // than a billion objects.
            f.size.add(sizes[child], maxObjects, maxBytes);
            continue;
        }
        if (!read(child, object))
            return refuse(damage);
        // An object without references is finished at once and gets no frame, so an empty
        // container does not count as a level here.
        if (object.refs.empty()) {
            done[child] = 1;
            sizes[child] = {1, object.bytes};
            f.size.add(sizes[child], maxObjects, maxBytes);
            continue;
        }
        // The path holds the containers above this child: with maxDepth 2 and two frames on it, a
        // child that holds anything is refused.
        if (static_cast<int>(path.size()) >= maxDepth)
            return refuse("the property list nests too deeply");
        onPath[child] = 1;
        // May move the frames in memory, so f must not be used after this.
        path.push_back({child, std::move(object.refs), 0, {1, object.bytes}});
    }
    if (total.objects > maxObjects || total.bytes > maxBytes)
        return refuse("the binary property list expands too far when its shared objects are copied");
    return true;
}

std::optional<QVariant> fromData(const QByteArray& data, QString* why)
{
    const auto refuse = [&](const QString& reason) -> std::optional<QVariant> {
        qCDebug(lcPlatform).noquote() << "property list of" << data.size() << "bytes refused:" << reason;
        if (why)
            *why = reason;
        return std::nullopt;
    };
    if (data.isEmpty())
        return refuse("the property list is empty");
    // Keeps the casts to uint32_t below from cutting the length.
    if (data.size() > std::numeric_limits<int32_t>::max())
        return refuse("the property list is too large");
    plist_t root = nullptr;
    // Whatever lacks this exact header is treated as XML.
    if (data.startsWith("bplist00")) {
        QString reason;
        if (!binaryObjectsWithin(data, kMaxNesting, &reason))
            return refuse(reason);
        plist_from_bin(data.constData(), static_cast<uint32_t>(data.size()), &root);
    } else {
        // The parser keeps a NUL character in the text, where the key getter asserts on it.
        if (std::memchr(data.constData(), 0, static_cast<size_t>(data.size())))
            return refuse("the property list holds a NUL character, which XML does not allow");
        if (!xmlNestingWithin(data, kMaxNesting))
            return refuse("the property list nests too deeply");
        if (!xmlDeclarationsClosed(data))
            return refuse("a declaration of the property list is not closed");
        if (!xmlDatesAsWritten(data))
            return refuse("a date is not written as YYYY-MM-DDTHH:MM:SSZ");
        // The parser reads reals with atof, which follows the locale's decimal separator: read
        // them in the C locale, as they are written.
        const locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
        // uselocale changes the locale of the calling thread alone, so other threads keep theirs.
        // If newlocale failed, the thread's current locale stays in use.
        const locale_t previous = c ? uselocale(c) : static_cast<locale_t>(0);
        // The parser takes no UTF-8 byte order mark, which XML allows in front.
        const qsizetype mark = data.startsWith("\xEF\xBB\xBF") ? 3 : 0;
        plist_from_xml(data.constData() + mark, static_cast<uint32_t>(data.size() - mark), &root);
        if (c) {
            // The old locale must be back before c is freed, since a locale in use may not be
            // freed.
            uselocale(previous);
            freelocale(c);
        }
    }
    if (root == nullptr)
        return refuse("the bytes are not a property list");
    QString error;
    QVariant v = toVariant(root, 0, error);
    // The variants hold their own copies, so the nodes can go before error is looked at, and a
    // refusal leaves nothing allocated.
    plist_free(root);
    if (!error.isEmpty())
        return refuse(error);
    return v;
}

std::optional<QVariant> readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        // A file that is not there is an answer, not a failure.
        if (f.exists())
            qCDebug(lcPlatform).noquote() << "cannot open the property list" << path << ":" << f.errorString();
        return std::nullopt;
    }
    // fromData() logs the reason but does not know the path, so the line below adds it.
    QString why;
    std::optional<QVariant> value = fromData(f.readAll(), &why);
    if (!value)
        qCDebug(lcPlatform).noquote() << "the property list" << path << "was not read:" << why;
    return value;
}

QByteArray toXml(const QVariant& value)
{
    plist_t root = fromVariant(value);
    char* xml = nullptr;
    uint32_t len = 0;
    plist_to_xml(root, &xml, &len);
    // Copies the text, because the buffer belongs to libplist and is given back on the next line.
    // A null buffer gives an empty array.
    QByteArray out(xml ? xml : "", xml ? static_cast<qsizetype>(len) : 0);
    plist_to_xml_free(xml);
    plist_free(root);
    return out;
}

bool writeFile(const QString& path, const QVariant& value)
{
    QString error;
    // The whole text is built in memory before saveFile() is called with the path.
    if (!saveFile(path, toXml(value), &error)) {
        qCDebug(lcPlatform).noquote() << "cannot write the property list" << path << ":" << error;
        return false;
    }
    return true;
}

}   // namespace platform::plist
