#pragma once

#include "device_services/MobileDeviceFramework.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

// One open file-service connection, shared by the connection object that opened it and the files
// open on it: the framework's connection is closed when the last of them lets it go, so a file
// stays usable until it is closed, whatever happens to the object it was opened through.
class AFCConnection {
public:
    AFCConnection(std::shared_ptr<MobileDeviceFramework> framework, afc_connection handle)
        : framework_(std::move(framework)), handle_(std::move(handle))
    {
    }
    ~AFCConnection() { framework_->AFCConnectionClose(handle_); }
    AFCConnection(const AFCConnection&) = delete;
    AFCConnection& operator=(const AFCConnection&) = delete;

    MobileDeviceFramework& framework() const { return *framework_; }
    const afc_connection& handle() const { return handle_; }

private:
    const std::shared_ptr<MobileDeviceFramework> framework_;
    const afc_connection handle_;
};

// One open file of a file-service connection. Failures answer false or 0 with the reason in
// lasterror(): "File is not open", or "<call> failed: <status>" with the framework's status in
// signed decimal; a success clears it. Used by one thread at a time. Letting it go closes it.
class AFCFileReference {
public:
    AFCFileReference(afc_file_ref ref, std::shared_ptr<AFCConnection> connection);
    ~AFCFileReference();
    AFCFileReference(const AFCFileReference&) = delete;
    AFCFileReference& operator=(const AFCFileReference&) = delete;

    bool isOpen() const { return ref_ != 0; }
    // The framework's file number; 0 once closed.
    afc_file_ref ref() const { return ref_; }

    // Closes the file and lets its connection go.
    bool closeFile();
    // whence 0 counts from the start, 1 from the position, 2 from the end.
    bool seek(int64_t offset, int32_t whence);
    bool tell(uint64_t& position);
    // Reads up to capacity bytes into buffer: the count, 0 at the end of the file and on a
    // failure. lastReadFailed() tells the two apart: it holds after a read that failed, and
    // is cleared by every read that did not. A capacity of 0 reads nothing and fails nothing.
    uint64_t readN(uint64_t capacity, void* buffer);
    bool lastReadFailed() const { return lastReadFailed_; }
    // Writes all count bytes (in pieces the framework takes, so any count is fine); a count of
    // 0 answers true without reaching the device.
    bool writeN(uint64_t count, const void* bytes);
    bool writeNSData(const QByteArray& data);
    bool setFileSize(uint64_t size);

    std::optional<QString> lasterror() const;
    void clearLastError();
    void setLastError(const QString& text);
    // 0 clears the last error and answers true; anything else sets "<from> failed: <status>".
    bool checkStatus(int32_t status, const char* from);

private:
    // The connection of an open file; null with "File is not open" otherwise.
    AFCConnection* openConnection();

    afc_file_ref ref_;
    std::shared_ptr<AFCConnection> connection_;
    bool lastReadFailed_ = false;
    mutable std::mutex lock_;   // guards lasterror_, read by other threads for messages
    std::optional<QString> lasterror_;
};
