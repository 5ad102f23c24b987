#pragma once

#include "FolderDevice.h"
#include "TestEnvironment.h"
#include "itunes/iTunesWrapper.h"
#include "media_library/TrackKeys.h"
#include "settings/Settings.h"
#include "transfer/TracksTransfer.h"

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace transfertest {

// The process's folders, installed once before the preferences object is first made; each test
// then sets every preference the engine reads, so no test sees another's choices.
inline void installProcessFolders()
{
    // Kept to the end of the process, which then removes them.
    static testsupport::TempFolders folders;
    (void)folders;
}

inline TrackRecordPtr makeTrack(const QVariantMap& values)
{
    auto t = TrackRecord::create();
    for (auto it = values.begin(); it != values.end(); ++it)
        t->setValue(it.key(), it.value());
    return t;
}

// The music library behind the script handlers: persistent ids with their files, playlists whose
// "add_to_playlist" fails, and the calls made, in order.
struct FakeLibrary {
    std::map<QString, QString> files;     // persistent id -> the file the library holds (answered as a URL)
    std::set<QString> failingPlaylists;   // add_to_playlist answers an error text for these
    std::vector<std::pair<QString, QVariantList>> calls;
    std::optional<iTunesWrapper::ScopedScriptHandler> script;   // while installed

    void install()
    {
        script.emplace([this](const QString& handler, const QVariantList& params) -> std::optional<QVariant> {
            calls.emplace_back(handler, params);
            if (handler == "get_track_path") {
                auto it = files.find(params.value(0).toString());
                if (it == files.end())
                    return std::nullopt;
                return QVariant(QUrl::fromLocalFile(it->second).toString());
            }
            if (handler == "add_to_playlist") {
                if (failingPlaylists.count(params.value(0).toString()))
                    return QVariant(QString("Can't make playlist"));
                return QVariant(QString(""));
            }
            return std::nullopt;
        });
    }

    // "handler(param, param)" for each call.
    QStringList journal() const
    {
        QStringList out;
        for (const auto& [handler, params] : calls) {
            QStringList p;
            for (const QVariant& v : params)
                p << v.toString();
            out << handler + "(" + p.join(", ") + ")";
        }
        return out;
    }
};

// Every file below a folder, relative to it, sorted.
inline QStringList filesBelow(const QString& folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(folder).relativeFilePath(it.next());
    out.sort();
    return out;
}

// A destination folder, a folder-backed device and a fake music library, with the naming and
// file-exists preferences at their factory values.
class TransferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        installProcessFolders();
        Settings& s = Settings::settings();
        s.setTrackOrganized(true);
        s.setTransferFilePattern("/$a/$b/$n $t");
        s.setFoType(FileExistsNumberedCopy);
        ASSERT_TRUE(work_.isValid());
        destination_ = work_.path() + "/dest";
        QDir().mkpath(destination_);
        s.setTransferDestinationPath(destination_);
        device_ = testsupport::FolderDevice::create(work_.path() + "/device");
        library_.install();
    }

    void TearDown() override { library_.script.reset(); }

    // A track whose file is on the device with the given bytes.
    TrackRecordPtr deviceTrack(const QVariantMap& values, const QByteArray& bytes = QByteArray("device bytes"))
    {
        TrackRecordPtr t = makeTrack(values);
        if (!t->contains(TrackKeys::Location))
            t->setString(TrackKeys::Location, "iTunes_Control/Music/F00/ABCD.mp3");
        EXPECT_TRUE(testsupport::writeFile(device_->localPath(t->stringValue(TrackKeys::Location)), bytes));
        return t;
    }

    QStringList downloads() const { return device_->journal().filter("download "); }

    QTemporaryDir work_;
    QString destination_;
    std::shared_ptr<testsupport::FolderDevice> device_;
    FakeLibrary library_;
};

}   // namespace transfertest
