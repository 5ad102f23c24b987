// The home screen service (icon layout and app icons) and the screenshot service.

#include "ScriptedDevice.h"

#include "device_services/AMScreenshotService.h"
#include "device_services/AMSpringboardServices.h"

#include <QBuffer>
#include <QImage>
#include <QTemporaryDir>

namespace {

using dstest::ScriptedDevice;

const QString kSpringboard = "com.apple.springboardservices";
const QString kScreenshot = "com.apple.mobile.screenshotr";

// Red depends on the column and green on the row, so in these small pictures no two pixels are
// alike and a flipped or shifted result cannot pass for the original.
QImage picture(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(x * 40, y * 60, 200));
    return image;
}

// PNG keeps each pixel, so a picture sent this way can be compared exactly after decoding.
QByteArray encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

quint32 crc32(const QByteArray& bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<quint8>(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A well-formed PNG whose header claims a picture of 100000 x 100000 pixels.
QByteArray hugePNG()
{
    // The rest of the file is an ordinary 2 x 2 picture. Only the claimed size is out of the
    // ordinary, so nothing else gives a decoder a reason to refuse it.
    QByteArray png = encoded(picture(2, 2), "PNG");
    // IHDR's width and height follow the signature (8), the length (4) and the type (4); its
    // CRC follows its 13 bytes of data.
    const char size[] = {0x00, 0x01, static_cast<char>(0x86), static_cast<char>(0xA0)};
    png.replace(16, 4, QByteArray(size, 4));
    png.replace(20, 4, QByteArray(size, 4));
    // The CRC covers the type and the data, 4 + 13 = 17 bytes from offset 12, and is stored right
    // behind them at 29. It has to be worked out after both sizes are replaced, or the header
    // would be refused for its checksum and the size never looked at.
    const quint32 crc = crc32(png.mid(12, 17));
    // PNG stores its numbers most significant byte first, so the CRC is taken apart from the top.
    const char crcBytes[] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                             static_cast<char>(crc)};
    png.replace(29, 4, QByteArray(crcBytes, 4));
    return png;
}

struct ScreenDevice : ScriptedDevice {
    ScreenDevice() : ScriptedDevice(kScreenshot)
    {
        // In this handshake the device speaks first, so its version is queued before any client
        // exists. The client answers with a message of the same name, and only then does the
        // device say it is ready.
        peer->queueFrame(QVariantList{"DLMessageVersionExchange", 300, 0});
        on("DLMessageVersionExchange", {QVariantList{"DLMessageDeviceReady"}});
    }
    void screenIs(const QVariant& data)
    {
        // Must be called before the screenshot is asked for. The data is a plain QVariant so that
        // tests can also send something that is no picture.
        on("DLMessageProcessMessage",
           {QVariantList{"DLMessageProcessMessage",
                         QVariantMap{{"MessageType", "ScreenShotReply"}, {"ScreenShotData", data}}}});
    }
    std::unique_ptr<AMScreenshotService> make()
    {
        auto s = device().newAMScreenshotService();
        if (s)
            s->setReplyTimeout(2000);
        return s;
    }
};

}   // namespace

TEST(Springboard, RequestsUseTheLowerCaseCommandKey)
{
    ScriptedDevice d(kSpringboard);
    const QVariantList pages{QVariantList{QVariantMap{{"displayIdentifier", "com.apple.mobilesafari"}}}};
    const QImage icon = picture(4, 3);
    d.on("getIconState", {pages});
    // Scripted twice because the icon is asked for twice below, once as raw data and once as a
    // picture.
    d.on("getIconPNGData", {QVariantMap{{"pngData", encoded(icon, "PNG")}}});
    d.on("getIconPNGData", {QVariantMap{{"pngData", encoded(icon, "PNG")}}});
    auto sb = d.device().newAMSpringboardServices();
    ASSERT_TRUE(sb);
    EXPECT_EQ(sb->getIconState(), QVariant(pages));
    const std::optional<QVariantMap> data = sb->getIconPNGData("com.apple.mobilesafari");
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->contains("pngData"));
    const std::optional<QImage> image = sb->getIcon("com.apple.mobilesafari");
    ASSERT_TRUE(image);
    // A decoded PNG may have another pixel format, and QImage counts pictures of different formats
    // as different, so both are brought to the same one first.
    EXPECT_EQ(image->convertToFormat(QImage::Format_RGB32), icon);
    EXPECT_EQ(d.sent(),
              (std::vector<QVariant>{QVariantMap{{"command", "getIconState"}},
                                     QVariantMap{{"command", "getIconPNGData"}, {"bundleId", "com.apple.mobilesafari"}},
                                     QVariantMap{{"command", "getIconPNGData"},
                                                 {"bundleId", "com.apple.mobilesafari"}}}));
    // There is no close call: destroying the service is what ends the connection.
    sb.reset();
    EXPECT_TRUE(d.peer->clientClosed());
}

TEST(Springboard, AnIconThatIsNoPictureAnswersNothing)
{
    struct Case {
        const char* name;
        QVariant reply;
        QString error;
    };
    // Missing data, data of the wrong type and data that cannot be decoded share one text, while
    // an error from the device is passed on in its own words. The huge picture would take 100000 x
    // 100000 x 4 bytes, about 40 GB, so it has to be refused by its size.
    const std::vector<Case> cases = {
        {"no data", QVariantMap{{"other", 1}}, "Bad image data in pngData"},
        {"text", QVariantMap{{"pngData", "not bytes"}}, "Bad image data in pngData"},
        {"garbage", QVariantMap{{"pngData", QByteArray("\x89PNG garbage")}}, "Bad image data in pngData"},
        {"huge", QVariantMap{{"pngData", hugePNG()}}, "Bad image data in pngData"},
        {"no dictionary", QVariantList{"x"}, "Reply is not a dictionary"},
        {"error", QVariantMap{{"Error", "NoSuchApp"}}, "NoSuchApp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDevice d(kSpringboard);
        d.on("getIconPNGData", {c.reply});
        auto sb = d.device().newAMSpringboardServices();
        EXPECT_EQ(sb->getIcon("com.example.a"), std::nullopt);
        EXPECT_EQ(sb->lasterror(), c.error);
    }
}

TEST(Screenshot, TheServiceShakesHandsAndAsksForTheScreen)
{
    ScreenDevice d;
    const QImage screen = picture(6, 4);
    d.screenIs(encoded(screen, "PNG"));
    auto s = d.make();
    ASSERT_TRUE(s);
    const std::optional<QImage> image = s->getScreenshot();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->convertToFormat(QImage::Format_RGB32), screen);
    // The client accepts version 300, the number the device named in its greeting, and asks for
    // the screen only after the handshake.
    EXPECT_EQ(d.sent(), (std::vector<QVariant>{QVariantList{"DLMessageVersionExchange", "DLVersionsOk", 300},
                                               QVariantList{"DLMessageProcessMessage",
                                                            QVariantMap{{"MessageType", "ScreenShotRequest"}}}}));
}

TEST(Screenshot, AFailedHandshakeGivesNoService)
{
    // A plain ScriptedDevice is used because ScreenDevice would queue a working handshake first.
    ScriptedDevice d(kScreenshot);
    d.peer->queueFrame(QVariantList{"DLMessageDisconnect", "busy"});
    EXPECT_EQ(d.device().newAMScreenshotService(), nullptr);
    // The connection is closed although the caller never got an object through which to close it.
    EXPECT_TRUE(d.peer->clientClosed());
}

TEST(Screenshot, ScreenshotsAreWrittenAsPNGOrJPEGThroughANewFile)
{
    QTemporaryDir dir;
    const QImage screen = picture(8, 8);
    {
        ScreenDevice d;
        d.screenIs(encoded(screen, "PNG"));
        auto s = d.make();
        const QString path = dir.filePath("screen.png");
        ASSERT_TRUE(s->getPNGScreenshot(path)) << s->lasterror().value_or("").toStdString();
        // The format is named, so the contents have to be PNG whatever the file is called.
        QImage written(path, "PNG");
        EXPECT_EQ(written.convertToFormat(QImage::Format_RGB32), screen);
    }
    {
        ScreenDevice d;
        d.screenIs(encoded(screen, "PNG"));
        auto s = d.make();
        const QString path = dir.filePath("screen.jpg");
        ASSERT_TRUE(s->getJPEGScreenshot(path));
        // FF D8 are the two bytes every JPEG begins with, so a PNG under a .jpg name would fail
        // here.
        EXPECT_EQ(dstest::readHostFile(path).left(2), QByteArray("\xFF\xD8"));
        // JPEG does not keep the exact pixels, so only the size can be compared.
        EXPECT_EQ(QImage(path, "JPEG").size(), screen.size());
    }
    // Only the finished files are left in the folder.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"screen.jpg", "screen.png"}));
}

TEST(Screenshot, AScreenshotThatCannotBeHadOrWrittenLeavesWhatWasThere)
{
    struct Case {
        const char* name;
        QVariant data;   // invalid: the device reports an error
        AMScreenshotService::BitmapFileType type;
        bool existing;   // a file stands at the path already
        QString error;
    };
    using T = AMScreenshotService::BitmapFileType;
    const QByteArray png = encoded(picture(3, 3), "PNG");
    // The first three cases fail before there is a picture. In the last two the device sends a
    // good one, and it is the path or the type that is refused.
    const std::vector<Case> cases = {
        {"bad data", QByteArray("not a picture"), T::PNG, false, "Bad image data in ScreenShotData"},
        {"no data", "text", T::PNG, false, "Bad image data in ScreenShotData"},
        {"device error", QVariant(), T::PNG, false, "ScreenShotFailed"},
        {"existing file", png, T::PNG, true, "Can't write %1: a file is already there"},
        {"no such type", png, static_cast<T>(9), false, "Unknown image file type 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("shot.png");
        if (c.existing) {
            ASSERT_TRUE(dstest::writeHostFile(path, "kept"));
        }
        ScreenDevice d;
        if (c.data.isValid())
            d.screenIs(c.data);
        else
            d.on("DLMessageProcessMessage",
                 {QVariantList{"DLMessageProcessMessage", QVariantMap{{"ErrorMessage", "ScreenShotFailed"}}}});
        // The service is made only after the script is set, and the handshake has to succeed in
        // each case so that the failure comes from the screenshot itself.
        auto s = d.make();
        EXPECT_FALSE(s->getScreenshot(path, c.type, {}));
        // The folder gets a new name in every round, so its path can be filled into the text only
        // here.
        EXPECT_EQ(s->lasterror(), c.error.contains("%1") ? c.error.arg(path) : c.error);
        // Hidden files are listed too, so a temporary file left behind by the failed write would
        // show.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                  c.existing ? QStringList{"shot.png"} : QStringList{});
        if (c.existing) {
            EXPECT_EQ(dstest::readHostFile(path), "kept");
        }
    }
}

TEST(Screenshot, AReplyThatHoldsNothingIsAFailureWithItsReason)
{
    ScreenDevice d;
    d.on("DLMessageProcessMessage", {});
    auto s = d.make();
    // Queued after make() because the handshake would otherwise read these bytes as its own. They
    // announce a frame of length 0, and the script above gives no other reply to the request.
    d.peer->queueBytes(QByteArray(4, '\0'));
    EXPECT_EQ(s->getScreenshot(), std::nullopt);
    EXPECT_EQ(s->lasterror(), QString("The device sent an empty reply"));
}

TEST(Screenshot, TheCompressionFactorSetsTheQuality)
{
    QTemporaryDir dir;
    // A busy picture makes the quality show in the file size. A plain one would come out small at
    // either setting.
    QImage noisy(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            noisy.setPixel(x, y, qRgb((x * 37 + y * 11) & 0xFF, (x * y) & 0xFF, (x ^ y) * 4 & 0xFF));
    qint64 sizes[2] = {0, 0};
    const double factors[2] = {0.1, 1.0};
    for (int i = 0; i < 2; ++i) {
        // A new device for each round, since the handshake and the reply are scripted for one
        // connection.
        ScreenDevice d;
        d.screenIs(encoded(noisy, "PNG"));
        auto s = d.make();
        const QString path = dir.filePath(QString("q%1.jpg").arg(i));
        ASSERT_TRUE(s->getScreenshot(path, AMScreenshotService::BitmapFileType::JPEG,
                                     {{AMScreenshotService::kCompressionFactor, factors[i]}}));
        sizes[i] = QFileInfo(path).size();
    }
    // Only the order is checked. The exact sizes depend on the JPEG encoder.
    EXPECT_LT(sizes[0], sizes[1]);
}
