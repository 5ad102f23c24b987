#pragma once

// The track query forms the SQLite library reader tries on a MediaLibrary.sqlitedb, oldest
// schema first; the first one the database answers is read. Shared with the benchmarks, which
// time the same statement outside the reader.
namespace sqlite_library {

constexpr int kTrackQueryForms = 5;
// Form 0 to 4; nullptr outside that range.
const char* trackQuery(int form);

}   // namespace sqlite_library
