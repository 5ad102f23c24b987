// The framing the device services share, fed the device's side of a simulated service
// connection. The first byte chooses the exchange, the second how the device's bytes are cut
// into the pieces its sends deliver (0: one piece; n: pieces of n bytes); the rest is what the
// device sends, after which it closes its end.
//
//   0  frames read one after the other, and each body given to the property-list reader
//   1  replies read as property lists until none comes (readXMLReply)
//   2  a request answered by replies until "Status" "Complete" or an "Error"
//   3  the DeviceLink version exchange of a plain service
//   4  a DeviceLink service made (its handshake), then a DeviceLink message sent and its reply
//      checked
//
// Whatever the bytes, every exchange ends, a failed one says why, a frame never holds more than
// arrived, and once a framing failure has broken the connection every later read fails at once.
#include "FuzzTarget.h"

#include "device_services/AMDevice.h"
#include "device_services/AMService.h"
#include "device_services/ServiceFraming.h"
#include "device_services/SimulatedFramework.h"
#include "platform/Plist.h"

#include <memory>

namespace {

const QString kService = QStringLiteral("com.example.fuzzed");

// A device with one scripted service whose peer sends the bytes, then closes.
struct Device {
    std::shared_ptr<SimulatedFramework> framework = std::make_shared<SimulatedFramework>();
    std::shared_ptr<AMDevice> device;
    std::shared_ptr<ScriptedServicePeer> peer;

    Device(const QByteArray& bytes, size_t piece)
    {
        device = AMDevice::deviceFrom(framework, framework->attachDevice("fuzz", {{"DeviceName", "Fuzz"}}));
        peer = framework->addScriptedService("fuzz", kService);
        for (qsizetype at = 0; at < bytes.size(); at += piece ? qsizetype(piece) : bytes.size())
            peer->queueBytes(bytes.mid(at, piece ? qsizetype(piece) : bytes.size()));
        peer->closeWhenDrained();
    }
    template <class Service>
    std::unique_ptr<Service> make()
    {
        return device->factoryBracket([&] { return Service::initWithName(kService, *device); });
    }
};

// After a failure the connection is broken and stays so.
void expectBrokenForGood(AMService& service)
{
    ServiceConnection& connection = *service.service();
    if (!connection.isBroken())
        return;
    const serviceframing::FrameRead again = serviceframing::readFrame(connection, 0, 0);
    FUZZ_EXPECT(again.kind == serviceframing::FrameRead::Kind::Failed, QString("a read after the connection broke"));
    FUZZ_EXPECT(!service.readXMLReply() && service.lasterror(), QString("a reply after the connection broke"));
}

class CountingDelegate : public AMServiceDelegate {
public:
    void operationStarted(const QVariant&) override { ++started; }
    void operationCompleted(const QVariant&) override { ++completed; }
    int started = 0, completed = 0;
};

}   // namespace

int fuzzOne(const uint8_t* data, size_t size)
{
    fuzz::InputReader in(data, size);
    const uint8_t exchange = in.u8() % 5;
    const size_t piece = in.u8();
    const QByteArray bytes = in.rest();
    Device d(bytes, piece);

    if (exchange == 4) {
        std::unique_ptr<AMDLService> dl = d.make<AMDLService>();
        if (dl) {
            const std::optional<QVariantMap> reply =
                dl->sendDLProcessMessage({{"MessageType", "Ping"}}, QStringLiteral("Pong"));
            if (reply)
                FUZZ_EXPECT(reply->value("MessageType").toString() == "Pong", QString("a reply of another type"));
            else
                FUZZ_EXPECT(dl->lasterror().has_value(), QString("a refused reply without a reason"));
            expectBrokenForGood(*dl);
        }
        return 0;
    }

    std::unique_ptr<AMService> service = d.make<AMService>();
    FUZZ_EXPECT(service != nullptr, QString("the scripted service did not start"));
    service->setReplyTimeout(0);
    switch (exchange) {
    case 0: {
        qint64 framed = 0;
        for (;;) {
            const serviceframing::FrameRead r = serviceframing::readFrame(*service->service(), 0, 0);
            if (r.kind == serviceframing::FrameRead::Kind::Failed ||
                r.kind == serviceframing::FrameRead::Kind::TimedOut)
                break;
            framed += 4 + r.body.size();
            FUZZ_EXPECT(framed <= bytes.size(), QString("%1 bytes framed from %2").arg(framed).arg(bytes.size()));
            if (r.kind == serviceframing::FrameRead::Kind::Frame)
                platform::plist::fromData(r.body);
        }
        break;
    }
    case 1: {
        // Each read takes a frame's length at least, or ends the stream: after the device has
        // closed its end, the connection is broken within a read per four bytes.
        qint64 reads = 0, replies = 0;
        while (!service->service()->isBroken() && reads <= bytes.size() / 4 + 1) {
            ++reads;
            if (service->readXMLReply()) {
                ++replies;
                FUZZ_EXPECT(!service->lasterror(), *service->lasterror());
            }
        }
        FUZZ_EXPECT(service->service()->isBroken() && service->lasterror(),
                    QString("%1 reads of %2 bytes and the stream goes on").arg(reads).arg(bytes.size()));
        FUZZ_EXPECT(replies * 5 <= bytes.size(), QString("%1 replies from %2 bytes").arg(replies).arg(bytes.size()));
        break;
    }
    case 2: {
        CountingDelegate delegate;
        service->setDelegate(&delegate);
        const bool done = service->sendRequestAndWaitUntilDone(QVariantMap{{"Command", "Browse"}});
        service->setDelegate(nullptr);
        FUZZ_EXPECT(delegate.started == 1 && delegate.completed == 1,
                    QString("started %1, completed %2").arg(delegate.started).arg(delegate.completed));
        if (done)
            FUZZ_EXPECT(!service->lasterror(), *service->lasterror());
        else
            FUZZ_EXPECT(service->lasterror().has_value(), QString("a failed exchange without a reason"));
        break;
    }
    case 3:
        if (!service->versionExchangeWithMajor(300, 0))
            FUZZ_EXPECT(service->lasterror().has_value(), QString("a refused version without a reason"));
        break;
    }
    expectBrokenForGood(*service);
    return 0;
}
