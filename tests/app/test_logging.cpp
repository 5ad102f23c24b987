// The libraries' logging categories: the names the README tells how to switch on, and debug lines
// that stay off until they are.
#include "app/Log.h"
#include "device_services/Log.h"
#include "devices/Log.h"
#include "file_browser/Log.h"
#include "itunes/Log.h"
#include "media_library/Log.h"
#include "platform/Log.h"
#include "player/Log.h"
#include "settings/Log.h"
#include "transfer/Log.h"

#include <QLoggingCategory>

#include <gtest/gtest.h>

#include <cerrno>

TEST(Logging, EachLibraryHasACategoryWhoseDebugLinesAreOffUntilSwitchedOn)
{
    // With rules set in the environment the levels depend on that run, so the test skips instead
    // of reporting a failure. A variable set to an empty string counts as unset, and the checks
    // still run.
    if (!qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        GTEST_SKIP() << "QT_LOGGING_RULES decides the levels in this run";
    struct {
        const QLoggingCategory& category;
        const char* name;
    } const cases[] = {
        {lcPlatform(), "tavrel.platform"}, {lcSettings(), "tavrel.settings"}, {lcServices(), "tavrel.services"},
        {lcDevices(), "tavrel.devices"},   {lcITunes(), "tavrel.itunes"},     {lcMedia(), "tavrel.media"},
        {lcTransfer(), "tavrel.transfer"}, {lcFiles(), "tavrel.files"},       {lcPlayer(), "tavrel.player"},
        {lcApp(), "tavrel.app"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.category.categoryName(), c.name);
        EXPECT_FALSE(c.category.isDebugEnabled()) << c.name;
        // Info stays on while debug is off, so a category with its whole output disabled would
        // fail here although it passes the line above.
        EXPECT_TRUE(c.category.isInfoEnabled()) << c.name;
    }
}

TEST(Logging, SystemErrorsAreTheSystemsText)
{
    EXPECT_EQ(platform::systemErrorText(ENOENT), "No such file or directory");
    EXPECT_EQ(platform::systemErrorText(EACCES), "Permission denied");
    // A number that names no known error has no fixed text to compare with; the caller must still
    // get something to show.
    EXPECT_FALSE(platform::systemErrorText(123456).isEmpty());
}
