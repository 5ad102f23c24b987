#include "platform/SaveFile.h"

#include <QSaveFile>

namespace platform {

bool saveFile(const QString& path, const QByteArray& bytes, QString* error)
{
    QSaveFile out(path);
    // A small file goes through the write buffer, and the write it ends in fails only at the
    // flush, whose failure commit() lets pass: a file cut short would take the name. So the
    // flush is made, and checked, before.
    bool ok = out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size() && out.flush() &&
              out.error() == QFileDevice::NoError;
    if (ok)
        ok = out.commit();
    else
        out.cancelWriting();
    if (!ok && error)
        *error = out.errorString();
    return ok;
}

}   // namespace platform
