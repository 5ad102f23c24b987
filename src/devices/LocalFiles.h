#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

#include <sys/stat.h>

// A file descriptor closed at the end of its scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(-1); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd);
    // Gives the descriptor up without closing it.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and tells whether the close reported no error.
    bool close();

private:
    int fd_;
};

// Paths and plain reads and writes of the local file system, as the devices use them.
namespace LocalFiles {

// The path as the system calls take it.
QByteArray encoded(const QString& path);

// True when the path is the folder or lies below it, by whole path components (both absolute
// and clean).
bool isWithin(const QString& path, const QString& folder);
// The folder of an absolute clean path; "/" for "/" and its entries.
QString parentOf(const QString& absolute);
// The path with every link resolved; nullopt (errno set) when it does not resolve.
std::optional<QString> realPath(const QString& path);

// Opens a regular file for reading; never blocks on a FIFO and never yields anything else.
// -1 when it is missing or no regular file; st receives its status.
int openRegularForReading(const QString& path, struct stat& st);
// Up to `length` bytes at `offset`, fewer when the file ends first; nullopt on a read error.
std::optional<QByteArray> readRange(int fd, uint64_t offset, uint64_t length);
// Writes all n bytes, going on after interruptions; false on an error.
bool writeAll(int fd, const char* data, size_t n);

}   // namespace LocalFiles
