#include "app/main_window/DiagnosticArchive.h"

#include "app/Log.h"
#include "platform/SaveFile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

namespace DiagnosticArchive {

bool write(const QString& path, const Sources& sources, const QString& password)
{
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        zip_error_t why;
        zip_error_init_with_code(&why, error);
        qCDebug(lcApp, "cannot create the archive %s: %s", qUtf8Printable(path), zip_error_strerror(&why));
        zip_error_fini(&why);
        return false;
    }
    // The bytes a password is typed as in a UTF-8 locale; the same as ever for an ASCII one.
    const QByteArray pass = password.toUtf8();
    const std::pair<const char*, const std::optional<QString>*> entries[] = {
        {"DeviceLibraryFile", &sources.libraryFile},
        {"DeviceDynamicFile", &sources.dynamicFile},
        {"DeviceLocationFile", &sources.locationFile},
    };
    for (const auto& [name, file] : entries) {
        if (!*file || !QFileInfo(**file).isFile())
            continue;
        zip_source_t* src = zip_source_file(archive, QFile::encodeName(**file).constData(), 0, -1);
        const zip_int64_t index = src ? zip_file_add(archive, name, src, ZIP_FL_OVERWRITE) : -1;
        if (index < 0) {
            qCDebug(lcApp, "%s left out of the archive %s: %s", qUtf8Printable(**file), qUtf8Printable(path),
                    zip_strerror(archive));
            zip_source_free(src);
            continue;
        }
        const auto i = static_cast<zip_uint64_t>(index);
        zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 0);
        zip_file_set_mtime(archive, i, QFileInfo(**file).lastModified().toSecsSinceEpoch(), 0);
        // An entry that cannot be encrypted is never written in the clear: the archive is not made.
        if (!pass.isEmpty() && zip_file_set_encryption(archive, i, ZIP_EM_TRAD_PKWARE, pass.constData()) != 0) {
            qCDebug(lcApp, "cannot encrypt %s in the archive %s: %s", qUtf8Printable(**file), qUtf8Printable(path),
                    zip_strerror(archive));
            zip_discard(archive);
            return false;
        }
    }
    const bool empty = zip_get_num_entries(archive, 0) == 0;
    if (empty) {
        // libzip writes no file for an archive without entries; the archive is still made,
        // as an empty zip file (only its end-of-central-directory record).
        // It takes the place of a file there only when it is whole, as libzip's archives do.
        zip_discard(archive);
        QByteArray eocd("PK\x05\x06", 4);
        eocd.append(QByteArray(18, '\0'));
        QString why;
        if (!platform::saveFile(path, eocd, &why)) {
            qCDebug(lcApp).noquote() << "cannot write the archive" << path << ":" << why;
            return false;
        }
        return true;
    }
    if (zip_close(archive) != 0) {
        qCDebug(lcApp, "cannot write the archive %s: %s", qUtf8Printable(path), zip_strerror(archive));
        zip_discard(archive);
        return false;
    }
    return true;
}

}   // namespace DiagnosticArchive
