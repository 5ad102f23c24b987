/*
 * Tries stacked folder overrides and the sweep that removes temporary folders whose process was
 * killed. The sweep test works with real processes: two children each make a held folder under one
 * base and answer with its path, while the test process holds a third. The sweep runs once after
 * each child is killed, and a folder may go only after its own child is gone. Lookalike folders in
 * the same base show what the sweep must leave alone.
 */
#include "WaitingChild.h"
#include "platform/Folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The paths are only compared as text, so none of them has to exist.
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
    // Read before any override exists, so the last check can tell that ending them all leads back
    // to the same folder.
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

// A child that makes a held folder in base with a file in it; its answer is the folder's path.
QByteArray holdFolderIn(const QString& base)
{
    QString error;
    std::unique_ptr<platform::HeldTempFolder> folder = platform::HeldTempFolder::create(base, error);
    if (!folder)
        return QByteArray();
    QFile staged(folder->path() + "/iTunesDB.sqlite");
    // 6 is the length of "staged". A short write gives the empty answer too, which the parent
    // takes as a failure.
    if (!staged.open(QIODevice::WriteOnly) || staged.write("staged") != 6)
        return QByteArray();
    staged.close();
    // The path goes to the parent as bytes in the file name encoding, and the parent turns it back
    // with QFile::decodeName().
    const QByteArray path = QFile::encodeName(folder->path());
    folder.release();   // the process's folder: only its end would remove it
    return path;
}

void makeFolderWithOwnerFile(const QString& path)
{
    ASSERT_TRUE(QDir().mkpath(path));
    QFile owner(path + "/.owner");
    ASSERT_TRUE(owner.open(QIODevice::WriteOnly));
}

TEST(HeldTempFolder, AKilledProcessesFolderGoesWhileLiveOnesAndOthersStay)
{
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const QString root = base.path();

    testsupport::WaitingChild killed([&] { return holdFolderIn(root); });
    testsupport::WaitingChild alive([&] { return holdFolderIn(root); });
    const QString killedFolder = QFile::decodeName(killed.answer());
    const QString aliveFolder = QFile::decodeName(alive.answer());
    ASSERT_FALSE(killedFolder.isEmpty());
    ASSERT_FALSE(aliveFolder.isEmpty());
    QString error;
    const std::unique_ptr<platform::HeldTempFolder> own = platform::HeldTempFolder::create(root, error);
    ASSERT_TRUE(own) << error.toStdString();
    EXPECT_TRUE(QFileInfo(own->path()).isDir());
    EXPECT_TRUE(QFileInfo(own->path()).fileName().startsWith("Tavrel-"));

    // Folders that are not such a folder, though their owner file is free to lock.
    makeFolderWithOwnerFile(root + "/Other-abcdef");
    makeFolderWithOwnerFile(root + "/Tavrel-abcdefg");
    makeFolderWithOwnerFile(root + "/elsewhere");
    // The link's name has six characters after the dash, unlike the seven of Tavrel-abcdefg, and
    // an owner file can be reached through it. The sweep must neither remove the link nor follow
    // it and empty the folder behind it.
    ASSERT_TRUE(QFile::link(root + "/elsewhere", root + "/Tavrel-linked"));
    // The name has the same form as the link's, but there is no owner file in the folder.
    ASSERT_TRUE(QDir().mkpath(root + "/Tavrel-noownr"));

    killed.kill();
    platform::removeAbandonedTempFolders(root);

    EXPECT_FALSE(QFileInfo::exists(killedFolder)) << "a killed process's folder goes";
    // The list includes the folder held by this very process, so a sweep must also spare what its
    // own caller holds.
    const QString stays[] = {aliveFolder,
                             own->path(),
                             root + "/Other-abcdef",
                             root + "/Tavrel-abcdefg",
                             root + "/Tavrel-linked",
                             root + "/elsewhere/.owner",
                             root + "/Tavrel-noownr"};
    for (const QString& path : stays)
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString() << " stays";
    EXPECT_TRUE(QFileInfo::exists(aliveFolder + "/iTunesDB.sqlite")) << "a live process's files stay";

    // Once the live one is killed too, its folder goes at the next sweep.
    alive.kill();
    platform::removeAbandonedTempFolders(root);
    EXPECT_FALSE(QFileInfo::exists(aliveFolder));
    EXPECT_TRUE(QFileInfo::exists(own->path()));
}

}   // namespace
