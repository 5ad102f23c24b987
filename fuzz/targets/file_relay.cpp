// The file relay on what a device sends after the request: a reply frame, then the archive until
// the device closes the connection. The relay succeeds only on a dictionary reply without an
// "Error", and then writes exactly the bytes that follow the reply.
#include "FuzzTarget.h"

#include "device_services/AMDevice.h"
#include "device_services/AMFileRelay.h"
#include "device_services/SimulatedFramework.h"
#include "platform/Plist.h"

#include <QBuffer>

#include <memory>

namespace {

const QString kRelay = QStringLiteral("com.apple.mobile.file_relay");

struct Phone {
    Phone()
    {
        sim = std::make_shared<SimulatedFramework>();
        device = AMDevice::deviceFrom(sim, sim->attachDevice("dev1", {{"DeviceName", "Phone"}}));
    }
    std::shared_ptr<SimulatedFramework> sim;
    std::shared_ptr<AMDevice> device;
};

}   // namespace

int fuzzOne(const uint8_t* data, size_t size)
{
    // The simulated framework keeps a record of every connection it served: a new one now and
    // then keeps the run's memory bounded.
    static std::unique_ptr<Phone> current;
    static unsigned inputs = 0;
    if (!current || ++inputs % 256 == 0)
        current = std::make_unique<Phone>();
    Phone& phone = *current;
    FUZZ_EXPECT(phone.device != nullptr, QString("no simulated device"));
    const QByteArray input = fuzz::bytes(data, size);

    const std::shared_ptr<ScriptedServicePeer> peer = phone.sim->addScriptedService("dev1", kRelay);
    peer->queueBytes(QByteArray(input.constData(), input.size()));
    peer->closeWhenDrained();
    std::unique_ptr<AMFileRelay> relay = phone.device->newAMFileRelay();
    FUZZ_EXPECT(relay != nullptr, QString("no relay"));

    QByteArray out;
    QBuffer buffer(&out);
    const bool ok = relay->getFileSet("CrashReporter", &buffer);
    FUZZ_EXPECT(ok != relay->lasterror().has_value(), relay->lasterror().value_or("no error"));
    FUZZ_EXPECT(out.size() <= input.size(), QString("%1 bytes written of %2").arg(out.size()).arg(input.size()));
    if (ok) {
        FUZZ_EXPECT(input.size() >= 4, QString("success without a reply"));
        const auto* p = reinterpret_cast<const unsigned char*>(input.constData());
        const qsizetype length =
            (qsizetype(p[0]) << 24) | (qsizetype(p[1]) << 16) | (qsizetype(p[2]) << 8) | qsizetype(p[3]);
        FUZZ_EXPECT(length > 0 && 4 + length <= input.size(), QString("reply of %1 bytes").arg(length));
        const std::optional<QVariant> reply = platform::plist::fromData(input.mid(4, length));
        FUZZ_EXPECT(reply && reply->typeId() == QMetaType::QVariantMap && !reply->toMap().contains("Error"),
                    QString("the reply was taken for a success"));
        FUZZ_EXPECT(out == input.mid(4 + length), QString("the archive was not written as sent"));
    }
    return 0;
}
