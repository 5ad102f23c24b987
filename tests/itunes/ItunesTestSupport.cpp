/*
 * Gives the iTunes tests one application object and preferences domain for the whole run, a wait
 * that keeps events moving, a recorder in place of the script handler, and builders for library
 * files. The environment registers itself during static initialization, so linking this code in is
 * enough. A test typically builds tracks with fileTrack and hands them to writeLibraryFile, which
 * takes the target path from MusicLibrary so both agree on where the library lies.
 */
#include "ItunesTestSupport.h"
#include "TestEnvironment.h"

#include "itunes/MusicLibrary.h"
#include "platform/MainThread.h"
#include "platform/Plist.h"
#include "settings/Settings.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>

#include <gtest/gtest.h>

#include <memory>

namespace itunestest {
namespace {

// One application object for the whole run (handlers go to its thread), and a preferences
// domain of its own that outlives every test's folders.
class ItunesEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so
        // these must outlast SetUp; ordinary locals would dangle.
        static int argc = 1;
        static char name[] = "test_itunes";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QCoreApplication>(argc, argv);
        preferences_ = std::make_unique<testsupport::TempFolders>();
        Settings::settings();   // factory values: every meta preference on
    }
    // After the last test: the folders go, then the application object.
    void TearDown() override
    {
        preferences_.reset();
        app_.reset();
    }

private:
    std::unique_ptr<QCoreApplication> app_;
    std::unique_ptr<testsupport::TempFolders> preferences_;
};

// GoogleTest takes ownership of the environment and deletes it. Registration has to come before
// RUN_ALL_TESTS, which a namespace-scope initializer guarantees.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new ItunesEnvironment);

}   // namespace

bool spinUntil(const std::function<bool()>& pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        // The condition is tested before the clock, so a timeout of 0 still gets one check.
        if (deadline.hasExpired())
            return false;
        // Work queued to this thread by a worker runs here. The short limit brings control back to
        // the condition, and the sleep avoids a busy loop when nothing is pending.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// The handler captures this. Since scope_ is declared last, the maps it uses exist before it is
// installed and are destroyed after it is removed.
RecordingScript::RecordingScript()
    : scope_([this](const QString& handler, const QVariantList& params) {
          // Recorded before the lookup, so a call whose entry is nullopt is counted too.
          calls.push_back({handler, params, platform::isMainThread()});
          const auto it = answers.find(handler);
          if (it != answers.end())
              return it->second;
          return std::optional<QVariant>(QVariant(QString("")));
      })
{
}

QVariantMap fileTrack(qint64 id, const QString& artist, const QString& album, const QString& name,
                      const QString& persistentID)
{
    QVariantMap t{{"Track ID", id},
                  {"Persistent ID", persistentID},
                  {"Track Type", "File"},
                  {"Location", "file://localhost/music/" + QString::number(id) + ".mp3"}};
    // An empty argument leaves the key out altogether, which models a track without that tag.
    if (!artist.isEmpty())
        t.insert("Artist", artist);
    if (!album.isEmpty())
        t.insert("Album", album);
    if (!name.isEmpty())
        t.insert("Name", name);
    return t;
}

QString writeLibraryFile(const QString& musicFolder, const std::map<qint64, QVariantMap>& tracks,
                         const QVariantList& playlists)
{
    QVariantMap trackMap;
    // The map iterates by number, but QVariantMap orders its keys as text, so "10" comes before
    // "9" from here on.
    for (const auto& [id, track] : tracks)
        trackMap.insert(QString::number(id), track);
    const QVariantMap root{{"Major Version", 1},           {"Minor Version", 1},
                           {"Application Version", "1.0"}, {"Library Persistent ID", "00000000000000AA"},
                           {"Tracks", trackMap},           {"Playlists", playlists}};
    const MusicLibrary paths(musicFolder);
    QDir().mkpath(paths.libraryFolder());
    // A failed write marks the test as failed but doesn't stop it; the path is returned either
    // way.
    EXPECT_TRUE(platform::plist::writeFile(paths.libraryFilePath(), root));
    return paths.libraryFilePath();
}

}   // namespace itunestest
