/*
 * Converts between XML property lists and nested QVariant values. Reading is one forward pass:
 * Reader keeps a cursor into the caller's bytes, its helpers move it past what they accept, and
 * readValue() recurses through dicts and arrays. The first refusal ends the pass with no value,
 * which also covers valid forms that are left to the shared reader. Writing recurses in the same
 * way through write(), with the output collected in a Sink that grows as needed. Text that XML
 * cannot hold is replaced while writing, and storedText() applies the same replacements to a
 * string on its own.
 */
#include "itunes/LibraryPlist.h"

#include <QByteArrayView>
#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringDecoder>
#include <QTime>
#include <QVariantList>
#include <QVariantMap>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace itunes::libraryplist {
namespace {

// Bounds the recursion of readValue(), and so the stack a deeply nested document can use. The root
// value has depth 0; a value at depth 512 is still read, one at 513 ends the read.
constexpr int kMaxDepth = 512;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Works on views into the document without copying it, so the QByteArray given to the constructor
// must stay alive and unchanged as long as the Reader. After a failure the cursor may stand
// anywhere; the object is not meant to be used again.
class Reader {
public:
    explicit Reader(const QByteArray& data) : p_(data.constData()), end_(data.constData() + data.size()) {}

    std::optional<QVariant> document()
    {
        if (startsWith("\xEF\xBB\xBF"))
            p_ += 3;   // a UTF-8 byte order mark
        if (!skipMisc(true) || !startsWith("<plist"))
            return std::nullopt;
        // The root element's attributes (version="1.0") are not looked at.
        const char* close = static_cast<const char*>(std::memchr(p_, '>', static_cast<size_t>(end_ - p_)));
        // The search starts at "<plist", so a '>' that is found has at least that text before it
        // and close[-1] is inside the data. A self-closing root holds no value and is refused.
        if (!close || close[-1] == '/')
            return std::nullopt;
        p_ = close + 1;
        QVariant value;
        // The order is the grammar: one value, the closing tag, then nothing but blanks and
        // comments up to the last byte. A second value or trailing text makes the whole document
        // fail.
        if (!skipMisc(false) || !readValue(value, 0) || !skipMisc(false) || !consume("</plist>") || !skipMisc(false) ||
            p_ != end_)
            return std::nullopt;
        return value;
    }

private:
    bool startsWith(const char* s) const
    {
        // The length is compared first, so memcmp does not read past end_ near the end of the
        // data.
        const size_t n = std::strlen(s);
        return static_cast<size_t>(end_ - p_) >= n && std::memcmp(p_, s, n) == 0;
    }
    bool consume(const char* s)
    {
        if (!startsWith(s))
            return false;
        p_ += std::strlen(s);
        return true;
    }
    // Moves the cursor behind the next occurrence of s, or leaves it where it was when there is
    // none.
    bool skipPast(const char* s)
    {
        const size_t n = std::strlen(s);
        for (const char* q = p_; static_cast<size_t>(end_ - q) >= n; ++q) {
            q = static_cast<const char*>(std::memchr(q, s[0], static_cast<size_t>(end_ - q)));
            // memchr may have jumped close to the end, so the remaining length is tested again
            // before comparing n bytes.
            if (!q || static_cast<size_t>(end_ - q) < n)
                return false;
            if (std::memcmp(q, s, n) == 0) {
                p_ = q + n;
                return true;
            }
        }
        return false;
    }
    // Blanks and comments; in the prolog also the declaration and a document type.
    bool skipMisc(bool prolog)
    {
        // Blanks and comments may alternate, so the loop runs until neither is next. Finding
        // nothing to skip is a success; false means an unterminated item or a refused document
        // type.
        for (;;) {
            while (p_ < end_ && isSpace(*p_))
                ++p_;
            if (startsWith("<!--")) {
                if (!skipPast("-->"))
                    return false;
            } else if (prolog && startsWith("<?")) {
                if (!skipPast("?>"))
                    return false;
            } else if (prolog && startsWith("<!DOCTYPE")) {
                const char* close = static_cast<const char*>(std::memchr(p_, '>', static_cast<size_t>(end_ - p_)));
                if (!close || std::memchr(p_, '[', static_cast<size_t>(close - p_)))
                    return false;   // an internal subset could define entities
                if (std::count(p_, close, '"') % 2 != 0)
                    return false;   // a quoted '>' would not end it
                p_ = close + 1;
            } else {
                return true;
            }
        }
    }

    // The text up to the next '<', with references resolved. Line ends stay as they are, as the
    // shared reader keeps them (a carriage return is written as a reference).
    bool readText(QString& out)
    {
        // The cursor stops on the '<' and does not pass it: the caller checks with closeTag() that
        // it begins the expected closing tag.
        const char* lt = static_cast<const char*>(std::memchr(p_, '<', static_cast<size_t>(end_ - p_)));
        if (!lt)
            return false;
        const qsizetype n = lt - p_;
        // Text without '&' needs no rewriting and is decoded directly from the document.
        if (!std::memchr(p_, '&', static_cast<size_t>(n))) {
            out = QString::fromUtf8(p_, n);
            p_ = lt;
            return true;
        }
        QByteArray bytes;
        bytes.reserve(n);
        for (const char* q = p_; q < lt;) {
            if (*q != '&') {
                bytes += *q++;
                continue;
            }
            // The search ends at the '<', so a stray '&' cannot pair with a semicolon beyond this
            // text.
            const char* semi = static_cast<const char*>(std::memchr(q, ';', static_cast<size_t>(lt - q)));
            if (!semi)
                return false;
            const QByteArrayView name(q + 1, semi - q - 1);
            if (name == "lt")
                bytes += '<';
            else if (name == "gt")
                bytes += '>';
            else if (name == "amp")
                bytes += '&';
            else if (name == "quot")
                bytes += '"';
            else if (name == "apos")
                bytes += '\'';
            else if (name.size() >= 2 && name[0] == '#') {
                // "&#x1F600;" has the name "#x1F600" and is read as hexadecimal after two
                // characters; "&#13;" is read as decimal after one. A bare "#x" leaves no digits,
                // and the conversion reports failure.
                bool ok = false;
                const uint code = name[1] == 'x' ? name.sliced(2).toByteArray().toUInt(&ok, 16)
                                                 : name.sliced(1).toByteArray().toUInt(&ok, 10);
                // Zero, the surrogate range and anything above 0x10FFFF stand for no character
                // that could be encoded.
                if (!ok || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
                    return false;
                const char32_t c = code;
                // The character is put back as UTF-8 so that the buffer stays in one encoding and
                // can be decoded in a single call at the end.
                bytes += QString::fromUcs4(&c, 1).toUtf8();
            } else {
                return false;   // an entity this reader does not know
            }
            q = semi + 1;
        }
        out = QString::fromUtf8(bytes);
        p_ = lt;
        return true;
    }
    // Gives the trimmed text of a number, date or data element as a view into the document.
    // References are not resolved here: any '&' refuses the element, although the cursor has
    // already moved by then.
    bool readRaw(QByteArrayView& out)
    {
        const char* lt = static_cast<const char*>(std::memchr(p_, '<', static_cast<size_t>(end_ - p_)));
        if (!lt)
            return false;
        // XML blanks only: the shared reader takes no other white space around a value.
        const char* from = p_;
        const char* to = lt;
        while (from < to && isSpace(*from))
            ++from;
        while (to > from && isSpace(to[-1]))
            --to;
        out = QByteArrayView(from, to - from);
        p_ = lt;
        return !out.contains('&');
    }

    // Keys repeat in every track: one shared text per key. A key that is not UTF-8 is left to
    // the shared reader: two such keys can decode to one text, and which of the two then keeps
    // its value differs between the readers.
    bool readKey(QString& out)
    {
        const char* lt = static_cast<const char*>(std::memchr(p_, '<', static_cast<size_t>(end_ - p_)));
        if (!lt)
            return false;
        const QByteArrayView raw(p_, lt - p_);
        if (!raw.contains('&')) {
            // The lookup compares the raw bytes, so a key seen before is neither decoded nor
            // allocated again; the copies of its QString share one buffer.
            auto it = keys_.constFind(raw);
            if (it == keys_.constEnd()) {
                QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
                // decode(raw) is just a proxy; the decoder runs when it is converted to QString,
                // so hasError() means something only after this line.
                QString text = decode(raw);
                if (decode.hasError())
                    return false;
                it = keys_.insert(raw, std::move(text));
            }
            out = it.value();
            p_ = lt;
            return true;
        }
        // A key with references is decoded once to check its bytes, with the text thrown away, and
        // then resolved by readText(). It does not enter the cache.
        QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        (void)QString(decode(raw));
        return !decode.hasError() && readText(out);
    }

    // Reads "<name>" or "<name/>"; no attributes.
    bool openTag(QByteArrayView& name, bool& empty)
    {
        if (p_ >= end_ || *p_ != '<')
            return false;
        const char* gt = static_cast<const char*>(std::memchr(p_, '>', static_cast<size_t>(end_ - p_)));
        if (!gt)
            return false;
        // "<true/>" gives the name "true" and empty set. At worst gt[-1] is the '<' itself, so the
        // read stays inside the tag.
        empty = gt[-1] == '/';
        name = QByteArrayView(p_ + 1, (empty ? gt - 1 : gt) - p_ - 1);
        // Lower-case letters alone pass, which refuses attributes (the blank), closing tags (the
        // leading '/') and comments. An empty name gets through here and fails in readValue(),
        // where it matches no type.
        for (char c : name)
            if (!(c >= 'a' && c <= 'z'))
                return false;
        p_ = gt + 1;
        return true;
    }
    // The 3 extra bytes are "</" and ">". Without a match the cursor stays put, so the dict and
    // array loops can use this as a test for their end.
    bool closeTag(QByteArrayView name)
    {
        if (static_cast<size_t>(end_ - p_) < static_cast<size_t>(name.size()) + 3 || p_[0] != '<' || p_[1] != '/' ||
            std::memcmp(p_ + 2, name.data(), static_cast<size_t>(name.size())) != 0 || p_[name.size() + 2] != '>')
            return false;
        p_ += name.size() + 3;
        return true;
    }

    // Reads one element, its closing tag included, with the cursor on its '<'; blanks and comments
    // before it are the caller's task. On false, `out` may hold a partial result and must be
    // ignored.
    bool readValue(QVariant& out, int depth)
    {
        if (depth > kMaxDepth)
            return false;
        QByteArrayView name;
        bool empty = false;
        if (!openTag(name, empty))
            return false;
        if (name == "dict") {
            QVariantMap map;
            if (!empty) {
                for (;;) {
                    if (!skipMisc(false))
                        return false;
                    if (closeTag("dict"))
                        break;
                    QString key;
                    // An empty element has no closing tag to check, so it is taken apart from
                    // "<key>". Its key is an empty, not a null, QString.
                    if (consume("<key/>")) {
                        key = QString("");
                    } else if (!consume("<key>") || !readKey(key) || !closeTag("key")) {
                        return false;
                    }
                    // When a key repeats within one dict, the insert replaces the earlier value,
                    // so the last one stays.
                    QVariant item;
                    if (!skipMisc(false) || !readValue(item, depth + 1))
                        return false;
                    // Writers keep keys in order: the hint makes each insert constant time.
                    map.insert(map.cend(), key, item);
                }
            }
            out = map;
            return true;
        }
        if (name == "array") {
            QVariantList list;
            if (!empty) {
                for (;;) {
                    if (!skipMisc(false))
                        return false;
                    if (closeTag("array"))
                        break;
                    QVariant item;
                    if (!readValue(item, depth + 1))
                        return false;
                    list.append(item);
                }
            }
            out = list;
            return true;
        }
        if (name == "true" || name == "false") {
            // Both "<true/>" and "<true></true>" are accepted; anything between the two tags fails
            // closeTag().
            if (!empty && !closeTag(name))
                return false;
            out = QVariant(name == "true");
            return true;
        }
        if (name == "string") {
            QString text;
            if (!empty && (!readText(text) || !closeTag(name)))
                return false;
            out = empty ? QString("") : text;
            return true;
        }
        // The remaining types are plain text. For a self-closing element raw stays empty, which
        // the integer, real and date readers refuse, while data becomes an empty byte array.
        QByteArrayView raw;
        if (!empty && (!readRaw(raw) || !closeTag(name)))
            return false;
        if (name == "integer")
            return readInteger(raw, out);
        if (name == "real") {
            bool ok = false;
            const double d = raw.toByteArray().toDouble(&ok);
            out = d;
            return ok;
        }
        if (name == "date")
            return readDate(raw, out);
        if (name == "data") {
            QByteArray compact;
            compact.reserve(raw.size());
            for (char c : raw)
                if (!isSpace(c))
                    compact += c;
            // Whole groups of four, padded at the end only: other forms the two readers decode
            // differently, so they are left to the shared reader.
            const qsizetype padding = compact.endsWith("==") ? 2 : compact.endsWith('=') ? 1 : 0;
            // "QUI=" has padding 1 and its first '=' at 3, which is 4 - 1, so it passes and
            // decodes to "AB". "Q=I=" also ends in one '=', but its first is at 1 and it is
            // refused.
            const qsizetype firstPad = compact.indexOf('=');
            if (compact.size() % 4 != 0 || (firstPad >= 0 && firstPad < compact.size() - padding))
                return false;
            const auto decoded = QByteArray::fromBase64Encoding(compact, QByteArray::Base64Encoding |
                                                                             QByteArray::AbortOnBase64DecodingErrors);
            out = decoded.decoded;
            return decoded.decodingStatus == QByteArray::Base64DecodingStatus::Ok;
        }
        return false;
    }

    // Takes an optional sign and decimal digits, and fails on a lone sign, any other character or
    // a value that does not fit.
    static bool readInteger(QByteArrayView raw, QVariant& out)
    {
        qsizetype i = 0;
        const bool negative = !raw.isEmpty() && raw[0] == '-';
        if (negative || (!raw.isEmpty() && raw[0] == '+'))
            ++i;
        if (i >= raw.size())
            return false;
        // A leading zero would make the shared reader read octal (or hexadecimal after "0x"):
        // such text is left to it.
        if (raw[i] == '0' && i + 1 < raw.size())
            return false;
        quint64 value = 0;
        for (; i < raw.size(); ++i) {
            const char c = raw[i];
            if (c < '0' || c > '9')
                return false;
            const quint64 digit = static_cast<quint64>(c - '0');
            // Tests before multiplying, so value x 10 + digit cannot wrap. With value at
            // 1844674407370955161 the digit 5 still gives the largest quint64, while for 6 the
            // limit drops to 1844674407370955160 and the text is refused.
            if (value > (std::numeric_limits<quint64>::max() - digit) / 10)
                return false;
            value = value * 10 + digit;
        }
        if (negative) {
            // Negative numbers reach one further than positive ones: 9223372036854775808 is
            // allowed here, and 0 - value has the bit pattern of the smallest qint64.
            if (value > static_cast<quint64>(std::numeric_limits<qint64>::max()) + 1)
                return false;
            out = QVariant(static_cast<qlonglong>(0 - value));
        } else {
            // Values above the signed range wrap: 18446744073709551615 comes out as -1.
            out = QVariant(static_cast<qlonglong>(value));   // as the shared reader gives it
        }
        return true;
    }

    // Accepts this one fixed form in UTC; fractions of a second and zone offsets are refused.
    static bool readDate(QByteArrayView raw, QVariant& out)
    {
        // "2001-01-01T00:00:00Z"
        const auto digits = [&](int at, int n, int& v) {
            v = 0;
            for (int k = at; k < at + n; ++k) {
                if (raw[k] < '0' || raw[k] > '9')
                    return false;
                v = v * 10 + (raw[k] - '0');
            }
            return true;
        };
        int y, mo, d, h, mi, s;
        // The length test must stay first: the fixed positions after it, and those that digits()
        // reads, are inside the view only when it holds 20 bytes.
        if (raw.size() != 20 || raw[4] != '-' || raw[7] != '-' || raw[10] != 'T' || raw[13] != ':' || raw[16] != ':' ||
            raw[19] != 'Z' || !digits(0, 4, y) || !digits(5, 2, mo) || !digits(8, 2, d) || !digits(11, 2, h) ||
            !digits(14, 2, mi) || !digits(17, 2, s))
            return false;
        const QDate date(y, mo, d);
        const QTime time(h, mi, s);
        // Digits alone do not make a date: February 30, hour 24 and second 60 get this far and are
        // refused here.
        if (!date.isValid() || !time.isValid())
            return false;
        out = QDateTime(date, time, Qt::UTC);
        return true;
    }

    // The next unread byte; it stays at or before end_, which is one past the last byte.
    const char* p_;
    const char* end_;
    // Decoded key texts by their raw bytes. The hash keys are views into the document, another
    // reason why it must outlive the Reader.
    QHash<QByteArrayView, QString> keys_;
};

// ---- Writing ---------------------------------------------------------------------------------

// The document as it is written: bytes go through a cursor straight to the end of one buffer,
// which doubles when it is full. A large library is millions of small appends.
class Sink {
public:
    explicit Sink(qsizetype reserve)
    {
        // Resized, not reserved, because bytes are written through at_ directly and must lie
        // within the array's size. The minimum also gives the doubling a start above zero.
        buf_.resize(std::max<qsizetype>(reserve, 4096));
        at_ = buf_.data();
        end_ = at_ + buf_.size();
    }
    // Room for n more bytes, at the returned position; commit() moves the end past what was
    // written there.
    char* room(qsizetype n)
    {
        // The returned pointer holds until the next call that may grow the buffer, since growing
        // can move it. Write and commit before asking for room or appending again.
        if (end_ - at_ < n)
            grow(n);
        return at_;
    }
    void commit(char* to) { at_ = to; }
    void append(const char* bytes, qsizetype n)
    {
        std::memcpy(room(n), bytes, static_cast<size_t>(n));
        at_ += n;
    }
    void append(char c)
    {
        *room(1) = c;
        ++at_;
    }
    void append(const QByteArray& bytes) { append(bytes.constData(), bytes.size()); }
    // Markup of a known length, appended without measuring it.
    template <qsizetype N>
    void put(const char (&markup)[N])
    {
        // N counts the literal's terminating NUL, which must not reach the output.
        append(markup, N - 1);
    }
    // Cuts off the unused tail and hands the buffer over. The cursor and end pointers are not
    // reset, so the Sink must not be written to afterwards.
    QByteArray take()
    {
        buf_.resize(at_ - buf_.constData());
        return std::move(buf_);
    }

private:
    void grow(qsizetype n)
    {
        // The position is kept as an offset because the resize can move the bytes; both pointers
        // are rebuilt from it. With 4090 of 4096 bytes used, a request for 20 gives 8192, and one
        // for 10000 gives 14090, as doubling would not be enough.
        const qsizetype used = at_ - buf_.constData();
        buf_.resize(std::max(2 * buf_.size(), used + n));
        at_ = buf_.data() + used;
        end_ = buf_.data() + buf_.size();
    }

    QByteArray buf_;
    char* at_;
    char* end_;
};

// UTF-16 to UTF-8 straight into the output, with the markup characters escaped. Written
// through a pointer into room made beforehand: no character takes more than five bytes.
void appendText(Sink& out, const QString& s)
{
    const char16_t* u = reinterpret_cast<const char16_t*>(s.constData());
    const qsizetype n = s.size();
    // Five bytes per UTF-16 unit covers the worst cases: "&amp;" and "&#13;" take 5 for one unit,
    // other single units take up to 3, and a surrogate pair takes 4 for two. The lambda and the
    // encoder below therefore write without checking.
    char* p = out.room(5 * n);
    const auto put = [&p](const char* text, int len) {
        std::memcpy(p, text, static_cast<size_t>(len));
        p += len;
    };
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = u[i];
        if (c < 0x80) {
            switch (c) {
            case '&':
                put("&amp;", 5);
                continue;
            case '<':
                put("&lt;", 4);
                continue;
            case '>':
                put("&gt;", 4);
                continue;
            // An XML parser turns a bare carriage return into a line feed; as a reference it
            // survives.
            case '\r':
                put("&#13;", 5);
                continue;
            case '\t':
            case '\n':
                *p++ = static_cast<char>(c);
                continue;
            default:
                // The replaced character does not continue the loop but falls through to the
                // encoder below, which writes U+FFFD in three bytes.
                if (c < 0x20)
                    c = 0xFFFD;   // not allowed in XML 1.0
                else {
                    *p++ = static_cast<char>(c);
                    continue;
                }
            }
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            // The units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as
            // F0 9F 98 80. The extra step of i passes over the second half.
            c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
            ++i;
        } else if ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) {
            c = 0xFFFD;   // a lone surrogate or a non-character
        }
        // ASCII has been written or replaced by now, so two bytes is the shortest form left:
        // U+00E9 becomes C3 A9.
        if (c < 0x800) {
            *p++ = static_cast<char>(0xC0 | (c >> 6));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *p++ = static_cast<char>(0xE0 | (c >> 12));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *p++ = static_cast<char>(0xF0 | (c >> 18));
            *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out.commit(p);
}

// Works for signed and unsigned types, so large unsigned values keep their sign. The longest
// 64-bit number takes 20 characters, so 24 suffice and the error code of to_chars needs no test.
template <typename T>
void appendNumber(Sink& out, T n)
{
    char* p = out.room(24);
    out.commit(std::to_chars(p, p + 24, n).ptr);
}

void appendDate(Sink& out, const QDateTime& when)
{
    // Years every reader takes; an invalid date becomes the property-list epoch.
    const QDateTime first(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
    const QDateTime last(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC);
    // The time is converted to UTC before clamping, as the conversion can move it over a year's
    // end. Clamping keeps the year within the four digits written below.
    const QDateTime utc =
        !when.isValid() ? QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC) : std::clamp(when.toUTC(), first, last);
    const QDate d = utc.date();
    const QTime t = utc.time();
    // yyyy-MM-ddTHH:mm:ssZ
    char* p = out.room(20);
    // Fills the field from its last place backwards, which gives the leading zeros: 7 in two
    // places writes '7', then '0' before it. The fields and separators add up to the 20 bytes
    // requested; milliseconds are dropped.
    const auto digits = [&p](int value, int count) {
        for (int i = count - 1; i >= 0; --i, value /= 10)
            p[i] = static_cast<char>('0' + value % 10);
        p += count;
    };
    digits(d.year(), 4);
    *p++ = '-';
    digits(d.month(), 2);
    *p++ = '-';
    digits(d.day(), 2);
    *p++ = 'T';
    digits(t.hour(), 2);
    *p++ = ':';
    digits(t.minute(), 2);
    *p++ = ':';
    digits(t.second(), 2);
    *p++ = 'Z';
    out.commit(p);
}

// Writes one value without indentation before it or a line end after it; the caller adds both.
// `depth` is the number of tabs on the line where the value starts, needed again for the closing
// tag of a dict or array.
void write(Sink& out, const QVariant& v, int depth)
{
    const auto indent = [&out](int n) {
        static constexpr char kTabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
        // Deep levels are written in runs of up to 16 tabs: 20 becomes 16 and then 4, and 0 writes
        // nothing.
        for (; n > 0; n -= 16)
            out.append(kTabs, std::min(n, 16));
    };
    switch (v.typeId()) {
    case QMetaType::QVariantMap: {
        const QVariantMap m = v.toMap();
        if (m.isEmpty()) {
            out.put("<dict/>");
            return;
        }
        out.put("<dict>\n");
        // A QVariantMap iterates in key order, so equal content gives equal output, and the
        // reader's insert hint at the end of the map fits.
        for (auto it = m.constBegin(); it != m.constEnd(); ++it) {
            indent(depth + 1);
            out.put("<key>");
            appendText(out, it.key());
            out.put("</key>\n");
            indent(depth + 1);
            write(out, it.value(), depth + 1);
            out.append('\n');
        }
        indent(depth);
        out.put("</dict>");
        return;
    }
    case QMetaType::QVariantHash: {
        const QVariantHash h = v.toHash();
        // A hash has no defined order; going through a map gives its entries the same sorted order
        // as a dict from a QVariantMap.
        QVariantMap m;
        for (auto it = h.constBegin(); it != h.constEnd(); ++it)
            m.insert(it.key(), it.value());
        write(out, m, depth);
        return;
    }
    // A string list becomes a list of variants here, and its items are then written by the default
    // case.
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        const QVariantList l = v.toList();
        if (l.isEmpty()) {
            out.put("<array/>");
            return;
        }
        out.put("<array>\n");
        for (const QVariant& item : l) {
            indent(depth + 1);
            write(out, item, depth + 1);
            out.append('\n');
        }
        indent(depth);
        out.put("</array>");
        return;
    }
    case QMetaType::Bool:
        if (v.toBool())
            out.put("<true/>");
        else
            out.put("<false/>");
        return;
    // Signed and unsigned types have separate cases because converting a large unsigned value to
    // qlonglong would make it negative. Character types are written as their number.
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
        out.put("<integer>");
        appendNumber(out, v.toLongLong());
        out.put("</integer>");
        return;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::ULong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        out.put("<integer>");
        appendNumber(out, v.toULongLong());
        out.put("</integer>");
        return;
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = v.toDouble();
        out.put("<real>");
        // 17 significant digits are enough to read the same double back; 0.1 is written as
        // 0.10000000000000001. Infinity and NaN are written as 0.
        out.append(std::isfinite(d) ? QByteArray::number(d, 'g', 17) : QByteArray("0"));
        out.put("</real>");
        return;
    }
    case QMetaType::QDateTime:
        out.put("<date>");
        appendDate(out, v.toDateTime());
        out.put("</date>");
        return;
    case QMetaType::QByteArray:
        out.put("<data>");
        out.append(v.toByteArray().toBase64());
        out.put("</data>");
        return;
    // Everything else is written as its string form. An invalid variant, or a type without one,
    // becomes an empty string element, so a key is still followed by a value.
    default:
        out.put("<string>");
        appendText(out, v.toString());
        out.put("</string>");
        return;
    }
}

}   // namespace

std::optional<QVariant> readXml(const QByteArray& data)
{
    // XML allows no NUL character, not even as a reference: a file holding one is damaged, and
    // the shared reader refuses it too.
    if (data.isEmpty() || data.startsWith("bplist") ||
        std::memchr(data.constData(), 0, static_cast<size_t>(data.size())))
        return std::nullopt;
    // The Reader lives for this expression alone, while its views point into `data`. The result
    // holds its own copies of texts and bytes and does not depend on `data` afterwards.
    return Reader(data).document();
}

// Makes the replacements of appendText() without escaping, since escapes are undone on reading.
// One unit is exchanged for one unit, so the length stays the same and i is valid in both strings:
// 'a', U+0001, 'b' becomes 'a', U+FFFD, 'b'.
QString storedText(const QString& text)
{
    QString out = text;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && text[i + 1].isLowSurrogate())
            ++i;   // a surrogate pair
        else if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE ||
                 c == 0xFFFF)
            out[i] = QChar(0xFFFD);
    }
    return out;
}

QByteArray writeXml(const QVariant& value, qsizetype sizeHint)
{
    // The hint affects speed, not the result: an eighth and 4096 bytes are added for markup, so
    // 8000 reserves 13096, and the Sink grows if that is too little.
    Sink out(sizeHint + sizeHint / 8 + 4096);
    out.put(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n");
    // The root value starts at depth 0, level with the plist tags, so its entries are indented by
    // one tab.
    write(out, value, 0);
    out.put("\n</plist>\n");
    return out.take();
}

}   // namespace itunes::libraryplist
