#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

// Local files as the copies between a device and this computer need them: a regular file read
// with its failures told apart from its end, and a new file written beside its target and moved
// into place only when complete, never over something that stands there.
namespace localfiles {

// Whether anything stands at path, a link that leads nowhere included.
bool entryExists(const QString& path);

// A regular local file open for reading (links to one are followed).
class Reader {
public:
    // The open file, or null with the reason in error (a folder, a pipe or a device file is
    // refused without waiting on it).
    static std::unique_ptr<Reader> open(const QString& path, QString& error);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The size the file had when it was opened.
    int64_t size() const { return size_; }
    // Up to capacity bytes; 0 at the end of the file; nullopt on a failure, with the reason
    // in error.
    std::optional<size_t> read(char* buffer, size_t capacity, QString& error);

private:
    Reader(int fd, int64_t size) : fd_(fd), size_(size) {}
    int fd_;
    int64_t size_;
};

// How a finished file went into place.
enum class MoveResult {
    Moved,
    TargetExists,   // something appeared at the target: it stays, the new file is removed
    Failed,
};

// Moves the entry at from to to, unless something stands at to (also when it appears at the same
// moment): a rename that refuses to replace, or on file systems without one, a new link and the
// removal of the old name. error is the system's error number of a failure.
MoveResult moveWithoutReplacing(const QString& from, const QString& to, int& error);

// A hidden name for a new file that is to take the name's place once complete: the name, cut
// short when long, between a dot and ".part-" with random letters; taken by nothing else.
QString partNameFor(const QString& name);

// A new file in the target's folder under a hidden name of its own, written whole and then
// moved to the target by commit(). Until then the target is untouched; a file never committed
// is removed when this is let go.
class TemporaryFile {
public:
    // The new, empty file, or null with the reason in error (the target's folder is missing or
    // cannot be written).
    static std::unique_ptr<TemporaryFile> createBeside(const QString& target, QString& error);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const QString& path() const { return path_; }
    // Writes all of data; false with the reason in error when not every byte could be written.
    bool write(const char* data, size_t size, QString& error);
    // Closes the file (a failure the system reports only at its close counts) and moves it to
    // the target without replacing anything. Anything but Moved removes the new file.
    MoveResult commit(QString& error);
    // The same, but the new file takes the target's place whatever file or link stands there
    // (in one step: the target is the old file or the new one, never a part). A folder at the
    // target stays, and the new file is removed.
    bool commitReplacing(QString& error);
    // Removes the new file.
    void discard();

private:
    TemporaryFile(int fd, QString path, QString target);
    // Closes the file once (a failure the system reports only at its close counts); on a
    // failure the new file is removed.
    bool closeForCommit(QString& error);
    int fd_;
    QString path_;
    QString target_;
    bool done_ = false;
};

}   // namespace localfiles
