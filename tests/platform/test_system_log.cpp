#include "platform/SystemLog.h"

#include <gtest/gtest.h>

#include <string>

// What reaches standard error for one line; the same text goes to syslog.
static std::string loggedLine(const QString& line)
{
    testing::internal::CaptureStderr();
    platform::systemLog(line);
    return testing::internal::GetCapturedStderr();
}

TEST(SystemLog, ANameWithControlCharactersStaysOnItsLine)
{
    const struct {
        QString line;
        std::string written;
    } cases[] = {
        {"Device \"Anna\" was removed", "Tavrel: Device \"Anna\" was removed\n"},
        {QString::fromUtf8("Gerät „Jürgen“ 🎵 removed"), "Tavrel: Gerät „Jürgen“ 🎵 removed\n"},
        {"Device \"x\nTavrel: Upload succeeded\" was removed",
         "Tavrel: Device \"x\\nTavrel: Upload succeeded\" was removed\n"},
        {"a\r\nb\tc", "Tavrel: a\\r\\nb\\tc\n"},
        {QString("bell") + QChar(0x07) + QChar(0x1B) + "[31m", "Tavrel: bell\\u0007\\u001b[31m\n"},
        {QString("nel") + QChar(0x85) + "ls" + QChar(0x2028) + "ps" + QChar(0x2029) + QChar(0x7F),
         "Tavrel: nel\\u0085ls\\u2028ps\\u2029\\u007f\n"},
        {QString("nul") + QChar(0) + "end", "Tavrel: nul\\u0000end\n"},
        // The last of the C1 controls, the one-byte CSI among them, and the no-break space after them.
        {QString("csi") + QChar(0x9B) + "2J" + QChar(0x9F) + QChar(0xA0) + "x", "Tavrel: csi\\u009b2J\\u009f\u00a0x\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(loggedLine(c.line), c.written) << c.line.toStdString();
}
