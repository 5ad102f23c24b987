// The file service's reply reader, on what a device answers to a run of calls. The first byte
// chooses how the device's bytes are cut into the pieces its sends deliver (0: one piece; n:
// pieces of n bytes), the second how many calls are made (1 to 8), and one byte per call which
// (low four bits) and its size (high four bits: the bytes a read asks for, 0 or 2^(n+3), and
// n * 100 bytes written); the rest is what the device sends, after which it closes its end.
//
// Whatever the bytes, every call ends; a failed one says why; a call on a broken or closed
// connection fails at once without reading; every reply read whole takes its 40-byte header at
// least; the bytes of a read are exactly those the device sent after the reply's header, and
// never more than were asked for; the names and pairs of a listing are those of its reply.
#include "FuzzTarget.h"

#include "device_services/FileServiceProtocol.h"
#include "device_services/SimulatedServiceConnection.h"

#include <memory>
#include <vector>

namespace {

using afcwire::Connection;

QString why(const Connection& afc)
{
    return afc.lastErrorInfo().value_or(QVariantMap()).value("NSLocalizedDescription").toString();
}

// The names or pairs of a listing reply, joined as they came.
QByteArray joined(const std::vector<QByteArray>& strings)
{
    QByteArray out;
    for (const QByteArray& s : strings)
        out += s + '\0';
    return out;
}

QByteArray joined(const Connection::Pairs& pairs)
{
    QByteArray out;
    for (const auto& [key, value] : pairs)
        out += key + '\0' + value + '\0';
    return out;
}

}   // namespace

int fuzzOne(const uint8_t* data, size_t size)
{
    fuzz::InputReader in(data, size);
    const size_t piece = in.u8();
    const int calls = in.u8() % 8 + 1;
    std::vector<uint8_t> chosen;
    for (int i = 0; i < calls; ++i)
        chosen.push_back(in.u8());
    const QByteArray bytes = in.rest();

    auto peer = std::make_shared<ScriptedServicePeer>();
    for (qsizetype at = 0; at < bytes.size(); at += piece ? qsizetype(piece) : bytes.size())
        peer->queueBytes(bytes.mid(at, piece ? qsizetype(piece) : bytes.size()));
    peer->closeWhenDrained();
    auto service = std::make_shared<SimulatedServiceConnection>(peer, "fuzz", "com.apple.afc");
    Connection afc(service);
    afc.setReplyTimeout(1000);

    uint64_t handle = 1;
    std::vector<char> buffer;
    bool closedHere = false;
    for (const uint8_t call : chosen) {
        const int sizeClass = call >> 4;
        const qsizetype pendingBefore = qsizetype(peer->pendingBytes());
        const qsizetype at = bytes.size() - pendingBefore;   // where this call's reply begins
        const bool usable = afc.isOpen();
        uint64_t length = 0;
        std::vector<QByteArray> names;
        Connection::Pairs pairs;
        QByteArray listed;
        bool listing = false;
        int32_t status = 0;
        int32_t deviceStatus = 0;

        switch (call & 15) {
        case 0:
            status = afc.deviceInfo(pairs);
            listing = true;
            listed = joined(pairs);
            break;
        case 1:
            status = afc.fileInfo("/Music/a.mp3", pairs);
            listing = true;
            listed = joined(pairs);
            break;
        case 2:
            status = afc.readDirectory("/", names);
            listing = true;
            listed = joined(names);
            break;
        case 3:
            status = afc.makeDirectory("/New");
            break;
        case 4:
            status = afc.removePath("/Old");
            break;
        case 5:
            status = afc.renamePath("/a", "/b");
            break;
        case 6:
            status = afc.makeLink(AFC_LINK_SYMBOLIC, "a", "/l");
            break;
        case 7:
            status = afc.setModificationTime("/a", 1'700'000'000'000'000'000ull, 1000, deviceStatus);
            break;
        case 8:
            status = afc.openFile("/a", afcwire::kWireReadOnly, handle);
            if (status == 0)
                FUZZ_EXPECT(handle != 0, QString("a file opened as handle 0"));
            break;
        case 9: {
            const uint64_t asked = sizeClass ? uint64_t(1) << (sizeClass + 3) : 0;
            buffer.assign(asked, '\xAA');
            length = asked;
            status = afc.readFile(handle, buffer.data(), length);
            if (status == 0) {
                FUZZ_EXPECT(length <= asked, QString("%1 bytes read of %2 asked").arg(length).arg(asked));
                if (asked > 0) {
                    const QByteArray read(buffer.data(), qsizetype(length));
                    FUZZ_EXPECT(read == bytes.mid(at + 40, qsizetype(length)),
                                QString("%1 bytes read that the device did not send there").arg(length));
                    FUZZ_EXPECT(at + 40 + qsizetype(length) == bytes.size() - qsizetype(peer->pendingBytes()),
                                QString("a read of %1 bytes took another amount of the reply").arg(length));
                }
            } else {
                FUZZ_EXPECT(length == 0, QString("a failed read of %1 bytes").arg(length));
            }
            break;
        }
        case 10: {
            const QByteArray written(sizeClass * 100, 'w');
            status = afc.writeFile(handle, written.constData(), uint32_t(written.size()));
            break;
        }
        case 11:
            status = afc.seekFile(handle, -2, 2);
            break;
        case 12: {
            uint64_t position = 0;
            status = afc.tellFile(handle, position);
            break;
        }
        case 13:
            status = afc.setFileSize(handle, 5);
            break;
        case 14:
            status = afc.closeFile(handle);
            break;
        case 15:
            status = afc.close();
            FUZZ_EXPECT(status == (closedHere ? afcwire::kNotConnected : 0),
                        QString("closing answered %1").arg(status));
            FUZZ_EXPECT(!afc.isOpen() && service->isClosed(), QString("open after closing"));
            closedHere = true;
            continue;
        }

        const qsizetype taken = pendingBefore - qsizetype(peer->pendingBytes());
        if (!usable) {
            // A broken or closed connection reads nothing and fails.
            FUZZ_EXPECT(status != 0 && taken == 0, QString("a call on a broken connection answered %1").arg(status));
            continue;
        }
        if (status != 0)
            FUZZ_EXPECT(!why(afc).isEmpty(), QString("status %1 without a reason").arg(status));
        // A connection still in step read the reply whole, its header at least.
        const bool exchanged = sizeClass != 0 || ((call & 15) != 9 && (call & 15) != 10);   // of no bytes: none
        if (exchanged && afc.isOpen())
            FUZZ_EXPECT(taken >= 40, QString("a reply of %1 bytes").arg(taken));
        if (listing && status == 0 && !listed.isEmpty()) {
            // The strings of the reply's body, in order; only a last string without its end, or
            // a key without its value, is left as it was.
            const QByteArray body = bytes.mid(at + 40, taken - 40);
            FUZZ_EXPECT(
                listed.size() <= body.size() + 1 && body.startsWith(listed.chopped(1)),
                QString("a listing of %1 bytes that the reply of %2 did not hold").arg(listed.size()).arg(body.size()));
        }
    }
    return 0;
}
