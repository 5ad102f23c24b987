/*
 * Relays the device's log from a reader thread to a handler on the main thread. The reader takes
 * chunks from the stream, a splitter cuts them into records, and each record is queued once a slot
 * is free; the slot is given back after the main thread has run the queued call. Teardown has to
 * stop the waits, close the connection and join the thread in that order.
 */
#include "device_services/AMSyslogRelay.h"

#include "device_services/AMDevice.h"
#include "device_services/SyslogRecords.h"
#include "platform/MainThread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

const QString kSyslogRelayService = QStringLiteral("com.apple.syslog_relay");
// How often the reader looks up from an idle stream to see whether it is to stop.
constexpr int kPollMs = 100;

}   // namespace

// The records handed to the main thread and not yet delivered. The reader waits while too many
// are, so a device that writes faster than the main thread takes costs bounded memory.
struct InFlight {
    std::mutex lock;
    std::condition_variable changed;
    size_t count = 0;
    bool stop = false;

    void done()
    {
        std::lock_guard<std::mutex> guard(lock);
        --count;
        changed.notify_all();
    }
};

struct AMSyslogRelay::Reader {
    std::unique_ptr<ServiceInputStream> stream;
    RecordHandler handler;
    // Records queued to the main thread are delivered only while this holds.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    // Shared with the queued calls, which may still run after the relay and its Reader are gone.
    std::shared_ptr<InFlight> inFlight = std::make_shared<InFlight>();
    // Ends the read loop; the separate flag in InFlight wakes a reader that is waiting for a slot.
    std::atomic<bool> stop{false};
    std::atomic<bool> reading{true};
    std::thread thread;

    void deliver(const QByteArray& record)
    {
        {
            std::unique_lock<std::mutex> guard(inFlight->lock);
            // With 4096 records outstanding the reader sleeps here until done() frees a slot or
            // end() sets the flag.
            inFlight->changed.wait(guard, [&] { return inFlight->stop || inFlight->count < kMaxRecordsInFlight; });
            if (inFlight->stop)
                return;
            ++inFlight->count;
        }
        platform::performOnMainThread(
            [alive = alive, inFlight = inFlight, handler = handler, text = QString::fromUtf8(record)] {
                // The handler is skipped after teardown, but done() below still runs so that the
                // count stays right.
                if (alive->load() && handler)
                    handler(text);
                inFlight->done();
            });
    }

    void end()
    {
        alive->store(false);
        stop.store(true);
        std::lock_guard<std::mutex> guard(inFlight->lock);
        // Set under the lock, so a reader that has just tested the condition and is about to sleep
        // cannot miss the wake-up.
        inFlight->stop = true;
        inFlight->changed.notify_all();
    }

    void run(AMSyslogRelay& relay)
    {
        SyslogRecordSplitter splitter;
        const auto sink = [this](const QByteArray& record) { deliver(record); };
        char buffer[kReadBufferSize];
        while (!stop.load()) {
            // Takes at most 16383 bytes, leaving room for the NUL below. The short timeout lets an
            // idle reader see the stop flag within about 100 ms.
            const ServiceConnection::IOResult r = stream->read(buffer, sizeof buffer - 1, kPollMs);
            if (r.status == ServiceConnection::IOStatus::TimedOut)
                continue;
            if (r.status == ServiceConnection::IOStatus::Closed) {
                if (std::optional<QByteArray> rest = splitter.finish())
                    deliver(*rest);
                relay.setLastError(QStringLiteral("The device closed the log stream"));
                break;
            }
            if (r.status != ServiceConnection::IOStatus::Ok) {
                // A failure after a stop was asked for is expected from closing the connection, so
                // it is not recorded as an error.
                if (!stop.load())
                    relay.setLastError(QStringLiteral("Reading the log stream failed"));
                break;
            }
            const size_t n = std::min(r.bytes, sizeof buffer - 1);
            buffer[n] = '\0';
            splitter.feed(buffer, n, sink);
        }
        reading.store(false);
    }
};

AMSyslogRelay::AMSyslogRelay(AMDevice& device, RecordHandler handler)
    : AMService(kSyslogRelayService, device), reader_(std::make_shared<Reader>())
{
    reader_->handler = std::move(handler);
}

AMSyslogRelay::~AMSyslogRelay()
{
    // Without this, join() on the main thread could wait forever for a reader that itself waits
    // for the main thread to free a slot.
    reader_->end();
    if (service())
        service()->close();
    if (reader_->thread.joinable())
        reader_->thread.join();
}

std::unique_ptr<AMSyslogRelay> AMSyslogRelay::initWithAMDevice(AMDevice& device, RecordHandler handler)
{
    std::unique_ptr<AMSyslogRelay> relay(new AMSyslogRelay(device, std::move(handler)));
    if (!relay->service())
        return nullptr;
    relay->start();
    return relay;
}

void AMSyslogRelay::start()
{
    // Set before the thread starts, because run() reads from it at once.
    reader_->stream = inputStreamFromSocket();
    reader_->thread = std::thread([this] { reader_->run(*this); });
}

// The flag starts out true, so the thread test is what answers false for a relay that was never
// started.
bool AMSyslogRelay::isReading() const { return reader_->reading.load() && reader_->thread.joinable(); }

std::unique_ptr<AMSyslogRelay> AMDevice::newAMSyslogRelay(AMSyslogRelay::RecordHandler handler)
{
    return factoryBracket([&] { return AMSyslogRelay::initWithAMDevice(*this, std::move(handler)); });
}
