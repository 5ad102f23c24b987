#pragma once

#include <QString>

#include <optional>

// The two places a disk-mode iPod keeps its library name. Both read local files (paths already
// confined to the volume) and never write them.
namespace iPodNameReaders {

// The name of the library's primary container in a Library.itdb (its db_info row names the
// container); nullopt when the database cannot be opened or a query gives no row or no name
// (as when db_info or container is a view, or reading them costs far more than two rows can).
std::optional<QString> libraryDatabaseName(const QString& path);

// The title of the first playlist flagged as master in the playlist list of a binary iTunesDB;
// nullopt when there is none or the walk meets a record it cannot read whole.
std::optional<QString> masterPlaylistName(const QString& path);

}   // namespace iPodNameReaders
