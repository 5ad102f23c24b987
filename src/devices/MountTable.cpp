/*
 * Turns mountinfo text into MountEntry records. readMountInfo loads the file and hands it to
 * parseMountInfo, which splits lines into fields and passes the textual ones through
 * decodeMountField. Splitting comes before decoding, because a decoded blank would otherwise break
 * a path into two fields.
 */
#include "devices/MountTable.h"

#include "devices/Log.h"

#include <QFile>
#include <QList>

QString decodeMountField(const QByteArray& field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (c == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], d = field[i + 3];
            // The first digit stops at 3 so that the value fits a byte: "\377" is 255. "\040"
            // gives 4 << 3 = 32, a blank. Anything else keeps its backslash as it stands.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && d >= '0' && d <= '7') {
                out.append(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (d - '0')));
                i += 3;
                continue;
            }
        }
        out.append(c);
    }
    // Bytes are gathered first and decoded together, since one UTF-8 character can span several of
    // them.
    return QString::fromUtf8(out);
}

std::vector<MountEntry> parseMountInfo(const QByteArray& text)
{
    std::vector<MountEntry> entries;
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> f = line.split(' ');
        // id parent major:minor root mountpoint options [optional fields...] - fstype source superoptions
        if (f.size() < 10)
            continue;
        int sep = -1;
        // The number of optional fields varies, so the type and source are found relative to the
        // "-". The search starts at 6, past the fixed fields, where a "-" could be a value.
        for (int i = 6; i < f.size(); ++i)
            if (f[i] == "-") {
                sep = i;
                break;
            }
        if (sep < 0 || sep + 2 >= f.size())
            continue;
        MountEntry e;
        bool ok1 = false, ok2 = false;
        e.mountId = f[0].toInt(&ok1);
        e.parentId = f[1].toInt(&ok2);
        const QList<QByteArray> dev = f[2].split(':');
        if (!ok1 || !ok2 || dev.size() != 2)
            continue;
        bool ok3 = false, ok4 = false;
        e.major = dev[0].toUInt(&ok3);
        e.minor = dev[1].toUInt(&ok4);
        if (!ok3 || !ok4)
            continue;
        e.root = decodeMountField(f[3]);
        e.mountPoint = decodeMountField(f[4]);
        e.fsType = decodeMountField(f[sep + 1]);
        e.source = decodeMountField(f[sep + 2]);
        entries.push_back(std::move(e));
    }
    return entries;
}

std::vector<MountEntry> readMountInfo(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        qCDebug(lcDevices).noquote() << "cannot read the mount table" << path << ":" << f.errorString();
        return {};
    }
    // mountinfo is a proc file: its size reads as 0, so read until the end.
    return parseMountInfo(f.readAll());
}
