#include "AppTestSupport.h"
#include "PodFixture.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

#include <unistd.h>

// The real program, under its own X server, in a private mount namespace where a folder holding a
// disk-mode iPod is bind-mounted: the real mount monitor finds it and the window shows it.
TEST(Launch, RealProgramFindsABindMountedPod)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to bind-mount in a private mount namespace";
    for (const char* tool : {"unshare", "Xvfb", "import"})
        if (QStandardPaths::findExecutable(tool).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    QProcess probe;
    probe.start("unshare", {"-m", "--propagation", "private", "true"});
    probe.waitForFinished(10000);
    if (probe.exitCode() != 0)
        GTEST_SKIP() << "mount namespaces are not allowed here";

    // The volume lies on the disk-backed file system of the build, so the bind mount keeps its
    // block device number (a tmpfs would not count as a removable volume).
    QTemporaryDir dir(QString(TAVREL_BINARY_DIR) + "/launch-XXXXXX");
    ASSERT_TRUE(dir.isValid());
    testsupport::PodFixture pod(dir.filePath("fixture"), "LAUNCHPOD");
    pod.addTrack({1, "Thunder", "Storm", "Weather"});
    pod.addTrack({2, "Rain", "Storm", "Weather"});
    ASSERT_TRUE(pod.write());
    const QString home = dir.filePath("home");
    QDir().mkpath(home + "/Music");
    QDir().mkpath(home + "/run");
    QFile::setPermissions(home + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString mnt = dir.filePath("mnt/LAUNCHPOD");
    const QString shot = QString(TAVREL_SCREENSHOT_DIR) + "/launch-with-pod.png";
    QDir().mkpath(TAVREL_SCREENSHOT_DIR);
    QFile::remove(shot);
    const QString log = dir.filePath("app.log");

    QProcess run;
    run.start("unshare",
              {"-m", "--propagation", "private", "sh", QString(TAVREL_SOURCE_DIR) + "/tests/app/launch_in_namespace.sh",
               pod.mountPath(), mnt, TAVREL_BINARY, shot, home, log});
    ASSERT_TRUE(run.waitForFinished(60000));
    EXPECT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();

    const QByteArray out = testsupport::readFile(log);
    EXPECT_TRUE(out.contains("new pod connected:LAUNCHPOD")) << out.toStdString();
    const QImage img(shot);
    ASSERT_FALSE(img.isNull()) << "no screenshot";
    // Something was drawn: the screen is not one flat colour.
    const QRgb first = img.pixel(0, 0);
    bool varied = false;
    for (int y = 0; y < img.height() && !varied; y += 7)
        for (int x = 0; x < img.width() && !varied; x += 7)
            varied = img.pixel(x, y) != first;
    EXPECT_TRUE(varied);
    // The summary of the device is on screen: the pie of its loaded content, its free space
    // (green) and the others (yellow) each drawn at alpha 0.7 over the white summary page. The
    // welcome page has neither.
    auto shows = [&img](QRgb colour) { return apptest::imageShows(img, colour); };
    EXPECT_TRUE(shows(qRgb(198, 233, 133))) << "no free wedge of the capacity pie";
    EXPECT_TRUE(shows(qRgb(255, 245, 195))) << "no others wedge of the capacity pie";

    // Nothing stays mounted in this namespace.
    EXPECT_FALSE(testsupport::readFile("/proc/self/mountinfo").contains(mnt.toUtf8()));
}
