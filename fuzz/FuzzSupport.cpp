/*
 * Gives the fuzz targets setup, failure reporting, scratch files, value comparison and an input
 * reader. Failures here, such as a scratch file that cannot be written, go through fail(), which
 * prints and aborts so that the fuzzer sees a crash. firstDifference walks two values in step and
 * returns the first mismatch as text, which a target can pass on as the detail of a failure.
 * InputReader moves its pointer and shrinks its size together, so each read continues where the
 * last one stopped.
 */
#include "FuzzSupport.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QVariantList>
#include <QVariantMap>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

void initialize()
{
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtFatalMsg) {
            std::fprintf(stderr, "%s\n", qPrintable(message));
            std::abort();
        }
    });
}

void fail(const char* expectation, const QString& detail, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: expected %s\n%s\n", file, line, expectation, qPrintable(detail));
    std::fflush(stderr);
    std::abort();
}

QString scratchFile(const QString& name, const QByteArray& bytes)
{
    // Created by the first call and removed at normal exit. abort() runs no static destructors, so
    // after a failure the folder and its last input remain on disk.
    static QTemporaryDir folder;
    const QString path = folder.filePath(name);
    QFile f(path);
    if (!folder.isValid() || !f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        fail("a scratch file", path, __FILE__, __LINE__);
    return path;
}

namespace {

QString describe(const QVariant& v)
{
    QString text = v.toString();
    if (text.size() > 80)
        text = text.left(80) + "...";
    return QString("%1 \"%2\"").arg(QString::fromLatin1(v.typeName() ? v.typeName() : "invalid"), text);
}

}   // namespace

QString firstDifference(const QVariant& a, const QVariant& b, const QString& path)
{
    // Only messages use the "/" form. The path itself stays empty at the root, so a child becomes
    // "/Tracks" and not "//Tracks".
    const QString where = path.isEmpty() ? QString("/") : path;
    // An int 1 and a qlonglong 1 count as different here. Past this check both sides can be
    // converted by the type of a.
    if (a.typeId() != b.typeId())
        return QString("%1: %2 against %3").arg(where, describe(a), describe(b));
    switch (a.typeId()) {
    case QMetaType::QVariantMap: {
        const QVariantMap ma = a.toMap(), mb = b.toMap();
        // QMap keeps its keys sorted, so insertion order does not matter, and every lookup in mb
        // below finds its key.
        if (ma.keys() != mb.keys())
            return QString("%1: keys (%2) against (%3)").arg(where, ma.keys().join(", "), mb.keys().join(", "));
        for (auto it = ma.constBegin(); it != ma.constEnd(); ++it) {
            const QString d = firstDifference(it.value(), mb.value(it.key()), path + "/" + it.key());
            if (!d.isEmpty())
                return d;
        }
        return {};
    }
    case QMetaType::QVariantList: {
        const QVariantList la = a.toList(), lb = b.toList();
        if (la.size() != lb.size())
            return QString("%1: %2 items against %3").arg(where).arg(la.size()).arg(lb.size());
        for (qsizetype i = 0; i < la.size(); ++i) {
            const QString d = firstDifference(la[i], lb[i], path + "/" + QString::number(i));
            if (!d.isEmpty())
                return d;
        }
        return {};
    }
    case QMetaType::Double: {
        const double da = a.toDouble(), db = b.toDouble();
        if (da == db || (std::isnan(da) && std::isnan(db)))
            return {};
        // 17 significant digits are enough to tell any two different doubles apart.
        return QString("%1: %2 against %3").arg(where).arg(da, 0, 'g', 17).arg(db, 0, 'g', 17);
    }
    case QMetaType::QDateTime:
        if (a.toDateTime() == b.toDateTime())
            return {};
        return QString("%1: %2 against %3")
            .arg(where, a.toDateTime().toString(Qt::ISODateWithMs), b.toDateTime().toString(Qt::ISODateWithMs));
    default:
        if (a == b)
            return {};
        return QString("%1: %2 against %3").arg(where, describe(a), describe(b));
    }
}

uint32_t InputReader::u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }

uint16_t InputReader::u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }

uint8_t InputReader::u8()
{
    // Reading past the end gives zeros, so a short input still fills every parameter.
    if (size_ == 0)
        return 0;
    --size_;
    return *data_++;
}

QByteArray InputReader::rest()
{
    QByteArray out(reinterpret_cast<const char*>(data_), static_cast<qsizetype>(size_));
    data_ += size_;
    size_ = 0;
    return out;
}

}   // namespace fuzz
