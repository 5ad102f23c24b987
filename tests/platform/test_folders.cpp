#include "platform/Folders.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

platform::Folders named(const QString& home)
{
    platform::Folders f;
    f.home = home;
    f.music = home + "/Music";
    f.desktop = home + "/Desktop";
    f.config = home + "/config";
    return f;
}

TEST(FoldersOverride, TheNewestAliveIsInUseAndAnEndedOneDropsOut)
{
    const QString system = platform::folders().home;
    EXPECT_EQ(system, platform::Folders::fromSystem().home);
    {
        const platform::FoldersOverride outer(named("/outer"));
        EXPECT_EQ(platform::folders().music, "/outer/Music");
        {
            const platform::FoldersOverride inner(named("/inner"));
            EXPECT_EQ(platform::folders().home, "/inner");
        }
        EXPECT_EQ(platform::folders().home, "/outer") << "the folders before are back";

        auto older = std::make_unique<platform::FoldersOverride>(named("/older"));
        auto newer = std::make_unique<platform::FoldersOverride>(named("/newer"));
        older.reset();
        EXPECT_EQ(platform::folders().home, "/newer");
        newer.reset();
        EXPECT_EQ(platform::folders().home, "/outer");
    }
    EXPECT_EQ(platform::folders().home, system);
}

}   // namespace
