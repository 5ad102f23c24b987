#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

// Writes bytes to path in one step: they go into a new file beside it, which takes its name only
// when every byte is in it, so the file that was there stays whole when anything fails (a full
// disk included). False on failure; error, when given, then says why.
bool saveFile(const QString& path, const QByteArray& bytes, QString* error = nullptr);

}   // namespace platform
