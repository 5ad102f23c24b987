#include "app/main_window/DiagnosticArchive.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

namespace DiagnosticArchive {

bool write(const QString& path, const Sources& sources, const QString& password)
{
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr)
        return false;
    const QByteArray pass = password.toLatin1();
    const std::pair<const char*, const std::optional<QString>*> entries[] = {
        {"DeviceLibraryFile", &sources.libraryFile},
        {"DeviceDynamicFile", &sources.dynamicFile},
        {"DeviceLocationFile", &sources.locationFile},
    };
    for (const auto& [name, file] : entries) {
        if (!*file || !QFileInfo(**file).isFile())
            continue;
        zip_source_t* src = zip_source_file(archive, QFile::encodeName(**file).constData(), 0, -1);
        if (src == nullptr)
            continue;
        const zip_int64_t index = zip_file_add(archive, name, src, ZIP_FL_OVERWRITE);
        if (index < 0) {
            zip_source_free(src);
            continue;
        }
        const auto i = static_cast<zip_uint64_t>(index);
        zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 0);
        zip_file_set_mtime(archive, i, QFileInfo(**file).lastModified().toSecsSinceEpoch(), 0);
        if (!pass.isEmpty())
            zip_file_set_encryption(archive, i, ZIP_EM_TRAD_PKWARE, pass.constData());
    }
    const bool empty = zip_get_num_entries(archive, 0) == 0;
    if (empty) {
        // libzip writes no file for an archive without entries; the archive is still made,
        // as an empty zip file (only its end-of-central-directory record).
        zip_discard(archive);
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        QByteArray eocd("PK\x05\x06", 4);
        eocd.append(QByteArray(18, '\0'));
        return out.write(eocd) == eocd.size();
    }
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        return false;
    }
    return true;
}

} // namespace DiagnosticArchive
