// The progress of a device copy as its delegate sees it.
#include "devices/FileCopy.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class Delegate : public iMobileDeviceCopyDelegate {
public:
    // The first two flags are what the implements methods answer, and answer is the reply to
    // shouldContinue.
    Delegate(bool takesProgress, bool says, bool answer) : takesProgress_(takesProgress), says_(says), answer_(answer)
    {
    }
    void transferBytes(int64_t done, int64_t total) override { reports.emplace_back(done, total); }
    bool shouldContinue() override
    {
        ++asked;
        return answer_;
    }
    bool implementsTransferBytes() const override { return takesProgress_; }
    bool implementsShouldContinue() const override { return says_; }

    std::vector<std::pair<int64_t, int64_t>> reports;
    int asked = 0;

private:
    bool takesProgress_, says_, answer_;
};

}   // namespace

TEST(CopyProgress, TellsADelegateOnlyWhatItTakesAndAsksOnlyOneThatSays)
{
    struct Case {
        bool takesProgress, says, answer;
        size_t reports;
        bool goOn;
        int asked;
    };
    // Each row gives the three flags, then the expected reports, the verdict and the number of
    // questions asked.
    const Case cases[] = {
        {true, true, false, 1, false, 1},  {true, true, true, 1, true, 1},
        {true, false, false, 1, true, 0},   // a delegate that does not say counts as yes
        {false, true, false, 0, false, 1}, {false, false, false, 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.takesProgress) + std::to_string(c.says) + std::to_string(c.answer));
        Delegate delegate(c.takesProgress, c.says, c.answer);
        CopyProgress progress(&delegate);
        progress.report(5, 10);
        EXPECT_EQ(progress.shouldContinue(), c.goOn);
        EXPECT_EQ(delegate.reports.size(), c.reports);
        EXPECT_EQ(delegate.asked, c.asked);
    }

    // With no delegate a report goes nowhere and the copy goes on.
    CopyProgress none(nullptr);
    none.report(1, 2);
    EXPECT_TRUE(none.shouldContinue());
}

TEST(CopyProgress, PacedReportsComeOnceAnIntervalHasPassedSinceTheLastOrTheStart)
{
    int64_t nowMs = 1000;
    Delegate delegate(true, false, true);
    // The clock is a callback that reads nowMs, so the loop sets the time and nothing sleeps.
    CopyProgress progress(&delegate, [&] { return TimePoint(milliseconds(nowMs)); });
    progress.start();
    // The clock starts at 1000 and the expected reports imply an interval of 100. 1099 is 99 after
    // the start and stays silent, 1100 reports. 1199 is 99 after that, 1250 reports. 1260 comes
    // too soon, and 1350 is exactly 100 later and reports.
    for (const int64_t at : {1050, 1099, 1100, 1150, 1199, 1250, 1260, 1350}) {
        nowMs = at;
        progress.reportPaced(at, 2000);
    }
    EXPECT_EQ(delegate.reports, (std::vector<std::pair<int64_t, int64_t>>{{1100, 2000}, {1250, 2000}, {1350, 2000}}));
}
