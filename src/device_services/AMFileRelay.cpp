/*
 * Asks the device once for named sets of files and copies the archive it streams back into a
 * QIODevice. AMDevice::newAMFileRelay() opens the service inside the factory bracket;
 * getFileSets() then sends one request, checks the reply for an error and hands over to
 * copyStream(), which takes the raw bytes that follow until the connection closes. A relay is
 * spent after that, because the connection is closed whether the copy worked or not.
 */
#include "device_services/AMFileRelay.h"

#include "device_services/AMDevice.h"
#include "device_services/ServiceReplies.h"

#include <QFileDevice>
#include <QIODevice>

#include <algorithm>

namespace {

const QString kFileRelayService = QStringLiteral("com.apple.mobile.file_relay");

}   // namespace

AMFileRelay::AMFileRelay(AMDevice& device) : AMService(kFileRelayService, device) {}

AMFileRelay::~AMFileRelay()
{
    if (service())
        service()->close();
}

std::unique_ptr<AMFileRelay> AMFileRelay::initWithAMDevice(AMDevice& device)
{
    std::unique_ptr<AMFileRelay> relay(new AMFileRelay(device));
    if (!relay->service())
        return nullptr;
    return relay;
}

std::unique_ptr<AMFileRelay> AMDevice::newAMFileRelay()
{
    return factoryBracket([this] { return AMFileRelay::initWithAMDevice(*this); });
}

bool AMFileRelay::getFileSet(const QString& source, QIODevice* output)
{
    return getFileSets(QStringList{source}, output);
}

bool AMFileRelay::getFileSets(const QStringList& sources, QIODevice* output)
{
    if (used_) {
        setLastError(QStringLiteral("AlreadyUsed"));
        return false;
    }
    if (output == nullptr) {
        setLastError(QStringLiteral("No output stream"));
        return false;
    }
    // Set after the argument checks, so a call with a null output leaves the relay usable, while a
    // failed send already uses it up.
    used_ = true;
    const bool done = [&] {
        const std::optional<QVariant> reply =
            servicereplies::exchange(*this, QVariantMap{{QStringLiteral("Sources"), sources}});
        // The chain keeps the order: output is neither opened nor written until a reply without an
        // error has come.
        return reply && servicereplies::dictionaryWithoutError(*this, *reply) && copyStream(*output);
    }();
    service()->close();
    return done;
}

bool AMFileRelay::copyStream(QIODevice& output)
{
    // Remembers who opened output, so that one the caller had open stays open at the end.
    const bool opened = !output.isOpen();
    if (opened && !output.open(QIODevice::WriteOnly)) {
        setLastError(QStringLiteral("Can't open the output stream: %1").arg(output.errorString()));
        return false;
    }
    const std::unique_ptr<ServiceInputStream> input = inputStreamFromSocket();
    char piece[kPieceSize];
    bool done = false;
    for (;;) {
        const ServiceConnection::IOResult r = input->read(piece, sizeof piece, replyTimeout());
        // The close is the end mark of the data, and the one way out of the loop that counts as
        // success.
        if (r.status == ServiceConnection::IOStatus::Closed) {
            clearLastError();
            done = true;
            break;
        }
        if (r.status == ServiceConnection::IOStatus::TimedOut) {
            setLastError(QStringLiteral("Timed out waiting for the file data"));
            break;
        }
        if (r.status != ServiceConnection::IOStatus::Ok) {
            setLastError(QStringLiteral("Reading the file data failed"));
            break;
        }
        const qint64 nr = static_cast<qint64>(std::min(r.bytes, sizeof piece));
        const qint64 nw = output.write(piece, nr);
        // A short write or -1 ends the copy: 1024 bytes read and 500 written gives "nr=1024
        // nw=500".
        if (nw != nr) {
            setLastError(QStringLiteral("File truncated on write, nr=%1 nw=%2").arg(nr).arg(nw));
            break;
        }
    }
    // A file keeps written bytes in its buffer: they count only once they reached the file.
    if (auto* file = qobject_cast<QFileDevice*>(&output); done && file && !file->flush()) {
        setLastError(QStringLiteral("Can't write the output: %1").arg(file->errorString()));
        done = false;
    }
    if (opened)
        output.close();
    return done;
}
