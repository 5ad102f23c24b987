#include "platform/Dialogs.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Answers every alert with its own number, so a test can tell which dialogs are in use.
class NumberedDialogs : public platform::Dialogs {
public:
    explicit NumberedDialogs(int n) : n_(n) {}
    int runAlert(const Alert&) override { return n_; }
    AlertAnswer runAlertWithSuppression(const Alert&) override { return {n_, false}; }
    std::optional<QString> askText(const QString&, const QString&, const QString&, const QString&) override
    {
        return std::nullopt;
    }
    std::optional<QString> chooseFolder(const QString&, const QString&, const QString&) override
    {
        return std::nullopt;
    }
    std::optional<QStringList> chooseFiles(const QString&, const QString&, bool, bool, const QString&) override
    {
        return std::nullopt;
    }
    std::optional<QString> chooseSaveFile(const QString&, const QString&, const QString&) override
    {
        return std::nullopt;
    }

private:
    int n_;
};

int inUse() { return platform::dialogs().runAlert({"which?", QString(), {}}); }

TEST(DialogsOverride, TheNewestAliveIsInUseAndAnEndedOneDropsOut)
{
    EXPECT_EQ(inUse(), 0) << "without an override every question gets its default answer";
    {
        platform::DialogsOverride first(std::make_shared<NumberedDialogs>(1));
        EXPECT_EQ(inUse(), 1);
        {
            platform::DialogsOverride second(std::make_shared<NumberedDialogs>(2));
            EXPECT_EQ(inUse(), 2);
        }
        EXPECT_EQ(inUse(), 1) << "the one before is back";

        // Ended out of order: the older one drops out, the newer one stays in use until it ends.
        auto older = std::make_unique<platform::DialogsOverride>(std::make_shared<NumberedDialogs>(3));
        auto newer = std::make_unique<platform::DialogsOverride>(std::make_shared<NumberedDialogs>(4));
        // Overrides 1, 3 and 4 are alive here. Ending 3 must leave 4 in use, and ending 4 must
        // then lead back to 1, not to the ended 3.
        older.reset();
        EXPECT_EQ(inUse(), 4);
        newer.reset();
        EXPECT_EQ(inUse(), 1);

        // An override with null dialogs still counts as the newest: it hides number 1 although
        // that one is alive.
        platform::DialogsOverride none(nullptr);
        EXPECT_EQ(inUse(), 0) << "no dialogs: the defaults, not a crash";
    }
    EXPECT_EQ(inUse(), 0);
}

}   // namespace
