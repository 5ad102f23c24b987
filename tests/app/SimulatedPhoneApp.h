#pragma once

// The whole application in-process over the simulated device framework: its registry listens
// through the iOS detector, no disk-mode volume is mounted, the dialogs are scripted and the
// standard folders are the test's own.

#include "AppTestSupport.h"
#include "TestEnvironment.h"

#include "app/main_window/AppController.h"
#include "app/main_window/TavrelAppDelegate.h"
#include "app/main_window/TracksController.h"
#include "device_services/Kestrova.h"
#include "device_services/SimulatedFramework.h"
#include "devices/DeviceManager.h"
#include "devices/iPhoneDetector.h"
#include "itunes/iTunesLibrary.h"
#include "itunes/iTunesWrapper.h"
#include "platform/NotificationCenter.h"
#include "settings/Settings.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace apptest {

struct SimulatedPhoneApp : ::testing::Test {
    QTemporaryDir dir;
    std::unique_ptr<testsupport::TempFolders> folders;
    std::shared_ptr<testsupport::ScriptedDialogs> dialogs;
    std::shared_ptr<SimulatedFramework> sim;
    std::unique_ptr<Kestrova> registry;
    std::unique_ptr<DeviceManager> manager;
    std::unique_ptr<TavrelAppDelegate> delegate;

    // The phone a test attaches; it is detached before the application goes.
    virtual QString phoneId() const = 0;

    void SetUp() override
    {
        testApp();
        folders = std::make_unique<testsupport::TempFolders>();
        iTunesWrapper::closeMusicLibrary();
        iTunesLibrary::itLibrary().resetForTesting();
        Settings::settings().RestoreDefaults();
        sim = std::make_shared<SimulatedFramework>();
    }

    void TearDown() override
    {
        // The phone goes first, so that the detectors' process-wide list keeps nothing of this test.
        if (sim && sim->handleOf(phoneId()))
            sim->detachDevice(phoneId());
        spinFor(50);
        if (manager)
            manager->stop();
        delegate.reset();
        manager.reset();
        registry.reset();
        iTunesWrapper::closeMusicLibrary();
        iTunesLibrary::itLibrary().resetForTesting();
    }

    void launch()
    {
        testsupport::writeFile(dir.filePath("empty-mountinfo"), "");
        iPodEnvironment env;
        env.mountInfoPath = dir.filePath("empty-mountinfo");
        registry = std::make_unique<Kestrova>(sim);
        manager = std::make_unique<DeviceManager>(platform::NotificationCenter::defaultCenter(), env);
        manager->setPhoneDetectorFactory(iPhoneDetector::factoryFor(*registry));
        delegate = std::make_unique<TavrelAppDelegate>(Qt::NoModifier);
        delegate->awakeFromNib();
        dialogs = testsupport::ScriptedDialogs::install();
        delegate->applicationDidFinishLaunching(manager.get());
        delegate->window()->resize(1100, 680);
    }

    AppController* app() { return delegate->app(); }
    TracksController* tracks() { return delegate->tracks(); }

    // Attaches the phone and waits until its library is loaded and shown.
    void connectPhone()
    {
        sim->attachDevice(phoneId());
        ASSERT_TRUE(spinUntil([&] {
            return app()->mediaLoader() && !app()->mediaLoader()->busy() && tracks()->loader() == app()->mediaLoader();
        }));
    }
};

}   // namespace apptest
