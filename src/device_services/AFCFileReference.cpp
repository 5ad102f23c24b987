/*
 * Carries out reads, writes, seeks and size changes on one open device file through the connection
 * it shares. Each operation first asks openConnection(), which refuses once the file number is 0,
 * then passes the framework's status to checkStatus(), which keeps or clears the last-error text.
 * Closing zeroes the number and drops the share of the connection, so nothing can reach the device
 * through this object afterwards. Only the error text is guarded by the mutex; the file number and
 * connection are not.
 */
#include "device_services/AFCFileReference.h"

#include <algorithm>

namespace {

// The largest piece one framework write is handed (its count is 32-bit).
constexpr uint64_t kMaxWritePiece = 1u << 30;

}   // namespace

// Without a connection the number is dropped to 0, so an open file has a connection and
// openConnection() never answers null for one. The parameter is tested before it is moved from
// because ref_ is declared ahead of connection_; swapping the members would break this.
AFCFileReference::AFCFileReference(afc_file_ref ref, std::shared_ptr<AFCConnection> connection)
    : ref_(connection ? ref : 0), connection_(std::move(connection))
{
}

AFCFileReference::~AFCFileReference()
{
    if (isOpen())
        closeFile();
}

std::optional<QString> AFCFileReference::lasterror() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return lasterror_;
}

void AFCFileReference::clearLastError()
{
    std::lock_guard<std::mutex> guard(lock_);
    lasterror_.reset();
}

void AFCFileReference::setLastError(const QString& text)
{
    std::lock_guard<std::mutex> guard(lock_);
    lasterror_ = text;
}

bool AFCFileReference::checkStatus(int32_t status, const char* from)
{
    if (status == 0) {
        clearLastError();
        return true;
    }
    setLastError(QStringLiteral("%1 failed: %2").arg(QString::fromUtf8(from ? from : "")).arg(status));
    return false;
}

AFCConnection* AFCFileReference::openConnection()
{
    if (!isOpen()) {
        setLastError(QStringLiteral("File is not open"));
        return nullptr;
    }
    return connection_.get();
}

bool AFCFileReference::closeFile()
{
    AFCConnection* c = openConnection();
    if (c == nullptr)
        return false;
    const int32_t status = c->framework().AFCFileRefClose(c->handle(), ref_);
    // Whatever the device answers, the number is not used again: a file whose close failed
    // is as closed as the connection lets it be.
    ref_ = 0;
    // This may be the last holder, in which case the framework's connection closes here and c
    // dangles. The framework call must therefore come before it.
    connection_.reset();
    return checkStatus(status, "AFCFileRefClose");
}

bool AFCFileReference::seek(int64_t offset, int32_t whence)
{
    AFCConnection* c = openConnection();
    return c && checkStatus(c->framework().AFCFileRefSeek(c->handle(), ref_, offset, whence), "AFCFileRefSeek");
}

bool AFCFileReference::tell(uint64_t& position)
{
    AFCConnection* c = openConnection();
    if (c == nullptr)
        return false;
    // Read into a local, so the caller's position stays untouched when the call fails.
    uint64_t at = 0;
    if (!checkStatus(c->framework().AFCFileRefTell(c->handle(), ref_, at), "AFCFileRefTell"))
        return false;
    position = at;
    return true;
}

uint64_t AFCFileReference::readN(uint64_t capacity, void* buffer)
{
    // Failure is assumed first, so every early return below reports one unless it clears the flag
    // itself.
    lastReadFailed_ = true;
    AFCConnection* c = openConnection();
    if (c == nullptr)
        return 0;
    if (capacity == 0) {
        lastReadFailed_ = false;
        return 0;
    }
    // Goes in as the room in the buffer and comes back as the number of bytes read.
    uint64_t length = capacity;
    if (!checkStatus(c->framework().AFCFileRefRead(c->handle(), ref_, buffer, length), "AFCFileRefRead"))
        return 0;
    // A count above the capacity would send the caller past the end of its buffer, so it is
    // treated as a failure. The status was 0 and has cleared the error, hence the text set here.
    if (length > capacity) {
        setLastError(QStringLiteral("AFCFileRefRead failed: %1 bytes reported for %2").arg(length).arg(capacity));
        return 0;
    }
    lastReadFailed_ = false;
    return length;
}

bool AFCFileReference::writeN(uint64_t count, const void* bytes)
{
    AFCConnection* c = openConnection();
    if (c == nullptr)
        return false;
    const auto* p = static_cast<const char*>(bytes);
    uint64_t done = 0;
    while (done < count) {
        // The minimum always fits 32 bits. A count of 2684354560 goes out as 1073741824,
        // 1073741824 and 536870912 bytes.
        const uint32_t piece = static_cast<uint32_t>(std::min(count - done, kMaxWritePiece));
        // A failure ends the loop with the earlier pieces already written; nothing is rolled back.
        if (!checkStatus(c->framework().AFCFileRefWrite(c->handle(), ref_, p + done, piece), "AFCFileRefWrite"))
            return false;
        done += piece;
    }
    // Needed for a count of 0, where no status check has run to clear an older error.
    clearLastError();
    return true;
}

bool AFCFileReference::writeNSData(const QByteArray& data)
{
    return writeN(static_cast<uint64_t>(data.size()), data.constData());
}

bool AFCFileReference::setFileSize(uint64_t size)
{
    AFCConnection* c = openConnection();
    return c && checkStatus(c->framework().AFCFileRefSetFileSize(c->handle(), ref_, size), "AFCFileRefSetFileSize");
}
