// Feeds every file of the folders (or the files) named on the command line to the target's
// fuzzOne, one after the other, as the libFuzzer program would. A folder that does not exist is
// passed over; finding no input at all is a failure, so a wrong path cannot pass unnoticed.
#include "FuzzTarget.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv)
{
    fuzz::initialize();
    QStringList files;
    for (int i = 1; i < argc; ++i) {
        const QString path = QString::fromLocal8Bit(argv[i]);
        const QFileInfo info(path);
        if (info.isFile()) {
            files << path;
        } else if (info.isDir()) {
            QStringList found;
            QDirIterator it(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext())
                found << it.next();
            found.sort();
            files << found;
        }
    }
    int replayed = 0;
    for (const QString& file : std::as_const(files)) {
        if (QFileInfo(file).fileName().startsWith('.'))
            continue;   // the seed folder's stamp and the like
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(file));
            return 1;
        }
        const QByteArray input = f.readAll();
        std::fprintf(stderr, "replaying %s (%lld bytes)\n", qPrintable(file), static_cast<long long>(input.size()));
        fuzzOne(reinterpret_cast<const uint8_t*>(input.constData()), static_cast<size_t>(input.size()));
        ++replayed;
    }
    if (replayed == 0) {
        std::fprintf(stderr, "no input to replay\n");
        return 1;
    }
    std::printf("replayed %d inputs\n", replayed);
    return 0;
}
