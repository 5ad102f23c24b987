#pragma once

#include <QByteArray>
#include <QString>

#include <array>

// Well-formed SQLite libraries of each schema generation, small enough to fuzz: the same few
// tracks and playlists written by the fixture builders, with 512-byte pages. The seeds of the
// sqlite_library target and the bases its SQL changes.
namespace fuzz {

struct SqliteBase {
    QString name;   // as the device names the file
    QByteArray bytes;
};

// 0 a MediaLibrary.sqlitedb of a real device's schema, 1 one of the newest schema (both in WAL
// mode, as devices keep them), 2 to 4 the older generation's Library.itdb, Locations.itdb and
// Dynamic.itdb. Written once; ends the process when they cannot be.
const std::array<SqliteBase, 5>& sqliteBases();

}   // namespace fuzz
