// The music library is walked for its index at the first device load of a run and never again,
// also when that walk found nothing.

#include "AppTestSupport.h"
#include "PodFixture.h"
#include "TestEnvironment.h"
#include "app/main_window/AppController.h"
#include "app/main_window/TavrelAppDelegate.h"
#include "devices/DeviceManager.h"
#include "itunes/iTunesLibrary.h"
#include "itunes/iTunesWrapper.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

// Loads two devices one after the other while the music library answers nothing, and counts how
// often its tracks are asked for. A script handler stands in for the library and does the
// counting; the devices come and go through posted notifications, as in a normal run. The index
// has to be reset before the first load, since its loaded state is shared by the process and
// decides whether a walk takes place.
TEST(LibraryIndexOnce, AFailedWalkIsNotRepeatedByTheNextDeviceLoad)
{
    apptest::testApp();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    testsupport::TempFolders folders;

    // A library that answers nothing to the walk, as one that cannot be read.
    std::atomic<int> walks{0};
    const iTunesWrapper::ScopedScriptHandler unreadable(
        [&](const QString& handler, const QVariantList&) -> std::optional<QVariant> {
            // Other requests get no answer either, but they are not walks and must not raise the
            // count.
            if (handler == "library_tracks")
                ++walks;
            return std::nullopt;
        });
    iTunesLibrary::itLibrary().resetForTesting();

    testsupport::writeFile(dir.filePath("empty-mountinfo"), "");
    iPodEnvironment env;
    env.mountInfoPath = dir.filePath("empty-mountinfo");
    auto manager = std::make_unique<DeviceManager>(platform::NotificationCenter::defaultCenter(), env);
    auto delegate = std::make_unique<TavrelAppDelegate>(Qt::NoModifier);
    delegate->awakeFromNib();
    auto dialogs = testsupport::ScriptedDialogs::install();
    delegate->applicationDidFinishLaunching(manager.get());
    AppController* app = delegate->app();

    // Keeps the fixtures alive after load() returns, for as long as their devices are in use.
    std::vector<std::shared_ptr<testsupport::PodFixture>> pods;
    const auto load = [&](const QString& name) {
        auto pod = std::make_shared<testsupport::PodFixture>(dir.filePath(name), name);
        pod->addTrack({1, "Song", "Artist", "Album"});
        EXPECT_TRUE(pod->write());
        pods.push_back(pod);
        return pod->device();
    };
    const auto announce = [](const QString& what, const iMobileDevicePtr& device) {
        platform::NotificationCenter::defaultCenter().post(what, {}, DeviceNotifications::userInfoForDevice(device));
    };

    auto first = load("FIRSTPOD");
    announce(DeviceNotifications::NewPodConnected, first);
    ASSERT_TRUE(apptest::spinUntil([&] { return app->mediaLoader() && !app->mediaLoader()->busy(); }));
    EXPECT_EQ(walks.load(), 1);
    // The index counts as loaded although the walk gave nothing, so a later load has no cause to
    // repeat it.
    EXPECT_TRUE(iTunesLibrary::itLibrary().IsLoaded());

    // The first device leaves, the second one is loaded in its place.
    auto second = load("SECONDPOD");
    announce(DeviceNotifications::NewPodConnected, second);
    announce(DeviceNotifications::PodDisconnected, first);
    // The second device is announced before the first leaves, so an idle loader alone could still
    // be the first one's; the device is compared as well.
    ASSERT_TRUE(apptest::spinUntil(
        [&] { return app->mediaLoader() && app->mediaLoader()->myDevice() == second && !app->mediaLoader()->busy(); }));
    // Shows that the second load really ran, without which the unchanged count would prove
    // nothing.
    EXPECT_EQ(app->mediaLoader()->allTracks().size(), 1u);
    EXPECT_EQ(walks.load(), 1) << "the second load walks the library again";

    manager->stop();
    delegate.reset();
    manager.reset();
    // Leaves no empty index marked as loaded for a later test in the same process.
    iTunesLibrary::itLibrary().resetForTesting();
}
