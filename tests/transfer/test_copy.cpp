/*
 * Drives the track transfer calls against real temporary folders and a folder-backed device, and
 * checks what ends up on disk, what the call returned and what was written back to the track
 * record. A typical test sets the file-exists policy, puts a track and its bytes on the device,
 * runs a copy, then reads the target file, the record's "macpath" and "status", and the list of
 * files below the destination. Skipping counts as success, so a true result alone does not show
 * that bytes were copied; the record and the folder listing do. The policy, the naming pattern and
 * the default destination come from the process-wide settings, so a test that needs other values
 * must set them before the call. Tables that reuse one device also have to reset its delegate,
 * failing paths or journal between rows.
 */
#include "TransferFixture.h"

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

using testsupport::readFile;
using testsupport::writeFile;
using transfertest::filesBelow;
using transfertest::makeTrack;
using transfertest::TransferTest;

namespace {

// The values exercise the naming rules: the artist has a slash, the album a colon, and the track
// number a single digit. The location has no leading slash, so code that needs the device's
// absolute path adds one.
const QVariantMap kThunder{
    {"artist", "AC/DC"}, {"album", "Live: 1991"}, {"title", "Thunder"},
    {"trackNumber", 3},  {"pid", 4242},           {"location", "iTunes_Control/Music/F00/ABCD.mp3"},
};
// What kThunder becomes under the fixture's pattern "/$a/$b/$n $t": "AC/DC" loses its slash,
// "Live: 1991" its colon, 3 is padded to "03", and the extension is taken from the location. It is
// relative, to be joined to a destination folder.
const char* const kThunderName = "ACDC/Live 1991/03 Thunder.mp3";

// Stops every copy after its first chunk, as a cancelled job does.
class CancellingDelegate : public iMobileDeviceCopyDelegate {
public:
    // The delegate is asked while a copy runs, so a file longer than one chunk is needed for the
    // stop to fall in the middle.
    bool shouldContinue() override { return false; }
};

// More than one 256 KiB chunk, so a stopped copy has written part of it.
QByteArray bigBytes(char fill) { return QByteArray(600 * 1024, fill); }

}   // namespace

// Calls the name-choosing step alone, without a device or a copy, on files that really exist. The
// limit is in bytes of the whole name: 251 + 4 makes 255, so adding the four bytes of " (1)"
// leaves room for only 247 of the x's.
TEST_F(TransferTest, FileExistsPolicyOnRealFiles)
{
    struct Case {
        const char* what;
        int policy;
        QStringList existing;
        QString path;
        // Each row must hold a value, because the loop dereferences it without asking.
        std::optional<QString> result;   // relative to the folder; "" is skip
    };
    // Names at the file system's 255 bytes: the number takes the room of the name's end.
    const QString full = QString(251, 'x') + ".mp3";
    // The character takes three bytes in UTF-8, so 83 of them and ".mp3" make 249 + 4 = 253. With
    // " (1)" that would be 257; dropping one whole character gives 246 + 8 = 254, where cutting
    // just two bytes would split a character.
    const QString kanji = QString(u'\u6F22').repeated(83) + ".mp3";   // 253 bytes
    const Case cases[] = {
        {"a full name gives way to its number", FileExistsNumberedCopy, {full}, full, QString(247, 'x') + " (1).mp3"},
        {"... on a character boundary",
         FileExistsNumberedCopy,
         {kanji},
         kanji,
         QString(u'\u6F22').repeated(82) + " (1).mp3"},
        {"... and the next number too",
         FileExistsNumberedCopy,
         {full, QString(247, 'x') + " (1).mp3"},
         full,
         QString(247, 'x') + " (2).mp3"},
        {"free name", FileExistsNumberedCopy, {}, "Thunder.mp3", QString("Thunder.mp3")},
        {"first number", FileExistsNumberedCopy, {"Thunder.mp3"}, "Thunder.mp3", QString("Thunder (1).mp3")},
        {"next number",
         FileExistsNumberedCopy,
         {"Thunder.mp3", "Thunder (1).mp3"},
         "Thunder.mp3",
         QString("Thunder (2).mp3")},
        {"a gap is used",
         FileExistsNumberedCopy,
         {"Thunder.mp3", "Thunder (2).mp3"},
         "Thunder.mp3",
         QString("Thunder (1).mp3")},
        {"no extension", FileExistsNumberedCopy, {"Thunder"}, "Thunder", QString("Thunder (1)")},
        {"two extensions", FileExistsNumberedCopy, {"a.tar.gz"}, "a.tar.gz", QString("a.tar (1).gz")},
        {"a folder in the way counts",
         FileExistsNumberedCopy,
         {"Thunder.mp3/inner"},
         "Thunder.mp3",
         QString("Thunder (1).mp3")},
        {"overwrite", FileExistsOverwrite, {"Thunder.mp3"}, "Thunder.mp3", QString("Thunder.mp3")},
        {"skip", FileExistsSkip, {"Thunder.mp3"}, "Thunder.mp3", QString("")},
        {"skip with a free name", FileExistsSkip, {}, "Thunder.mp3", QString("Thunder.mp3")},
        {"unknown policy numbers", 7, {"Thunder.mp3"}, "Thunder.mp3", QString("Thunder (1).mp3")},
    };
    for (const Case& c : cases) {
        // A new folder for each row, since names left by an earlier row would shift the numbers
        // expected here.
        QTemporaryDir folder;
        for (const QString& f : c.existing)
            ASSERT_TRUE(writeFile(folder.path() + "/" + f, "x"));
        Settings::settings().setFoType(c.policy);
        const std::optional<QString> got = TracksTransfer::incramentFilePathIfExists(folder.path() + "/" + c.path);
        ASSERT_TRUE(got.has_value()) << c.what;
        // The skip answer is a bare empty string, not the folder with nothing after it, so it must
        // not be joined to the folder.
        const QString expected = c.result->isEmpty() ? QString("") : folder.path() + "/" + *c.result;
        EXPECT_EQ(*got, expected) << c.what;
    }
    // No path in gives no path out, which stays distinct from the empty string that means skip.
    EXPECT_FALSE(TracksTransfer::incramentFilePathIfExists(std::nullopt).has_value());
}

TEST_F(TransferTest, NamesTheFileSystemWouldRefuseAreCopiedUnderNamesItTakes)
{
    // No title, no track number, no extension: a placeholder, not the folder itself.
    const TrackRecordPtr untitled = deviceTrack(
        {{"artist", "AC/DC"}, {"album", "Live"}, {"title", ""}, {"location", "iTunes_Control/Music/F00/ABCD"}});
    ASSERT_TRUE(TracksTransfer::copyTrackInto(untitled, device_, destination_));
    // With neither number nor extension, the empty title leaves nothing for the last part of the
    // pattern, so "_" stands in for it. Without that the target would be the folder "ACDC/Live"
    // itself.
    EXPECT_EQ(untitled->stringValue("macpath"), destination_ + "/ACDC/Live/_");
    EXPECT_EQ(readFile(destination_ + "/ACDC/Live/_"), "device bytes");

    // A title of 300 bytes, twice: the name and its numbered copy fit the file system.
    const QString title = QString(u'\u6F22').repeated(100);
    const TrackRecordPtr t = deviceTrack({{"artist", "A"}, {"album", "B"}, {"title", title}});
    ASSERT_TRUE(TracksTransfer::copyTrackInto(t, device_, destination_));
    const QString first = t->stringValue("macpath");
    ASSERT_TRUE(TracksTransfer::copyTrackInto(t, device_, destination_));
    const QString second = t->stringValue("macpath");
    // 83 characters of three bytes plus ".mp3" make 253 bytes; an 84th would make 256. The second
    // copy has to fit " (1)" as well, so it keeps 82 and comes to 254.
    EXPECT_EQ(QFileInfo(first).fileName(), title.left(83) + ".mp3");
    EXPECT_EQ(QFileInfo(second).fileName(), title.left(82) + " (1).mp3");
    for (const QString& copy : {first, second}) {
        EXPECT_EQ(readFile(copy), "device bytes");
        EXPECT_LE(QFileInfo(copy).fileName().toUtf8().size(), 255);
    }

    // A NUL in a field does not fail the track.
    const TrackRecordPtr nul = deviceTrack({{"artist", QString("AC") + QChar(0) + "DC"}, {"title", "Thunder"}});
    ASSERT_TRUE(TracksTransfer::copyTrackInto(nul, device_, destination_));
    // The NUL turns into "_", whereas the slash in "AC/DC" is simply dropped. The absent album
    // adds no folder level, and the absent number leaves no space before the title.
    EXPECT_EQ(nul->stringValue("macpath"), destination_ + "/AC_DC/Thunder.mp3");
}

// Copies the same record three times, so a "macpath" left by an earlier copy must neither stop the
// next one nor affect its name; it is replaced with the newest path.
TEST_F(TransferTest, NumberedCopiesOfOneTrack)
{
    const TrackRecordPtr t = deviceTrack(kThunder);
    const QString base = destination_ + "/ACDC/Live 1991/03 Thunder";
    for (const QString& expected : {base + ".mp3", base + " (1).mp3", base + " (2).mp3"}) {
        ASSERT_TRUE(TracksTransfer::copyTrackInto(t, device_, destination_));
        EXPECT_EQ(t->stringValue("macpath"), expected);
        EXPECT_EQ(t->stringValue("status"), "copied");
        EXPECT_EQ(readFile(expected), "device bytes");
    }
}

TEST_F(TransferTest, OverwriteReplacesTheFile)
{
    Settings::settings().setFoType(FileExistsOverwrite);
    ASSERT_TRUE(writeFile(destination_ + "/" + kThunderName, "old bytes"));
    const TrackRecordPtr t = deviceTrack(kThunder, "new bytes");
    ASSERT_TRUE(TracksTransfer::copyTrackInto(t, device_, destination_));
    EXPECT_EQ(readFile(destination_ + "/" + kThunderName), "new bytes");
    EXPECT_EQ(t->stringValue("macpath"), destination_ + "/" + kThunderName);
    // The listing includes hidden files, so it would also show a temporary file or a numbered copy
    // left beside the target.
    EXPECT_EQ(filesBelow(destination_), QStringList{kThunderName});
}

TEST_F(TransferTest, SkipAnswersYesAndLeavesTheRecord)
{
    Settings::settings().setFoType(FileExistsSkip);
    ASSERT_TRUE(writeFile(destination_ + "/" + kThunderName, "old bytes"));
    const TrackRecordPtr t = deviceTrack(kThunder, "new bytes");
    // Taken before the call so that the whole record can be compared afterwards, not just the two
    // fields a successful copy sets.
    const QVariantMap before = t->toMap();
    // This call is given no folder; it uses the destination preference, which SetUp points at
    // destination_. True here means the track needs no more work, although nothing was downloaded.
    EXPECT_TRUE(TracksTransfer::transferSingleTrack(t, device_, false));
    EXPECT_TRUE(downloads().isEmpty());
    EXPECT_EQ(readFile(destination_ + "/" + kThunderName), "old bytes");
    EXPECT_FALSE(t->contains("macpath"));
    EXPECT_FALSE(t->contains("status"));
    EXPECT_EQ(t->toMap(), before);
}

// A link whose file is gone (on a drive not mounted now, say) is still the user's: numbered
// copies and skip keep it, as they keep a file.
TEST_F(TransferTest, ALinkToAMissingFileIsATakenName)
{
    const QString base = destination_ + "/ACDC/Live 1991/03 Thunder";
    const struct {
        const char* what;
        int policy;
        QStringList links;                // dangling links, by their paths
        std::optional<QString> macpath;   // none: skipped
    } cases[] = {
        {"numbered, the name is a link", FileExistsNumberedCopy, {base + ".mp3"}, base + " (1).mp3"},
        {"numbered, so is the first number",
         FileExistsNumberedCopy,
         {base + ".mp3", base + " (1).mp3"},
         base + " (2).mp3"},
        {"skip", FileExistsSkip, {base + ".mp3"}, std::nullopt},
    };
    // An ordinary existence check follows a link and reports a dangling one as absent, so these
    // rows fail if the name is tested that way alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(destination_).removeRecursively();
        // Creating a link does not create the folders above it, so they are made first. The link's
        // target is never created, which is what leaves it dangling.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(base).path()));
        for (const QString& link : c.links)
            ASSERT_TRUE(QFile::link(work_.path() + "/unmounted/song.mp3", link));
        Settings::settings().setFoType(c.policy);
        const TrackRecordPtr t = deviceTrack(kThunder);
        // The skip row returns true as well; only the missing "macpath" tells it apart from a
        // copy.
        ASSERT_TRUE(TracksTransfer::copyTrackInto(t, device_, destination_));
        EXPECT_EQ(t->contains("macpath"), c.macpath.has_value());
        EXPECT_EQ(t->stringValue("macpath").toStdString(), c.macpath.value_or("").toStdString());
        // An unchanged target shows that the link itself was neither replaced nor removed.
        for (const QString& link : c.links)
            EXPECT_EQ(QFileInfo(link).symLinkTarget().toStdString(),
                      (work_.path() + "/unmounted/song.mp3").toStdString());
        if (c.macpath) {
            EXPECT_EQ(readFile(*c.macpath), "device bytes");
        }
    }
}

// A copy that fails or is stopped part-way never touches a file under the target's name and
// leaves no partial file behind.
TEST_F(TransferTest, StoppedCopyLeavesTheTargetAsItWas)
{
    enum class Stop { DeviceFails, Cancelled };
    struct Case {
        const char* what;
        int policy;
        Stop stop;
    };
    const Case cases[] = {
        {"overwrite, device fails", FileExistsOverwrite, Stop::DeviceFails},
        {"overwrite, cancelled", FileExistsOverwrite, Stop::Cancelled},
        {"numbered, device fails", FileExistsNumberedCopy, Stop::DeviceFails},
        {"numbered, cancelled", FileExistsNumberedCopy, Stop::Cancelled},
    };
    const QByteArray old = bigBytes('o');
    CancellingDelegate cancel;
    for (const Case& c : cases) {
        QDir(destination_).removeRecursively();
        ASSERT_TRUE(writeFile(destination_ + "/" + kThunderName, old));
        Settings::settings().setFoType(c.policy);
        const TrackRecordPtr t = deviceTrack(kThunder, bigBytes('n'));
        // The device is shared by the rows, so the previous row's way of stopping is cleared
        // before this row's is set; otherwise a cancelled row could fail for the device's reason
        // instead.
        device_->failingCopies.clear();
        device_->setCopyDelegate(nullptr);
        if (c.stop == Stop::DeviceFails)
            device_->failingCopies.insert("/" + t->stringValue("location"));
        else
            device_->setCopyDelegate(&cancel);

        EXPECT_FALSE(TracksTransfer::copyTrackInto(t, device_, destination_)) << c.what;
        // The old and new contents have the same length and differ only in their fill byte, so
        // comparing the bytes reveals even a partly overwritten file. For the numbered rows, the
        // listing below also shows that no " (1)" file was left.
        EXPECT_EQ(readFile(destination_ + "/" + kThunderName), old) << c.what;
        EXPECT_EQ(filesBelow(destination_), QStringList{kThunderName}) << c.what;
        EXPECT_FALSE(t->contains("macpath")) << c.what;
        EXPECT_FALSE(t->contains("status")) << c.what;
    }
    // The delegate is a local of this test while the device belongs to the fixture and outlives
    // it, so the pointer is dropped before the delegate goes away.
    device_->setCopyDelegate(nullptr);
}

// Another copy of the program, copying into the same folder, may put a file under the name this
// copy chose while its own copy runs. Numbered copies and skip keep that file as they keep one
// found before the copy; only overwrite replaces it.
TEST_F(TransferTest, AFileThatTakesTheNameDuringTheCopyIsKeptUnlessOverwriting)
{
    // Writes the other program's file at the target as the first chunk is copied.
    class OtherWriter : public iMobileDeviceCopyDelegate {
    public:
        explicit OtherWriter(QString path) : path_(std::move(path)) {}
        // Runs during the copy, after the target name has been chosen. It writes only until one
        // write succeeds, and returns true so that the copy goes on to its end and meets the new
        // file.
        bool shouldContinue() override
        {
            if (!written_)
                written_ = writeFile(path_, "the other copy's bytes");
            return true;
        }
        // Also read by the test: if it stayed false, no file competed for the name and the row
        // would prove nothing.
        bool written_ = false;

    private:
        QString path_;
    };
    const QString base = destination_ + "/ACDC/Live 1991/03 Thunder";
    const struct {
        const char* what;
        int policy;
        QByteArray atName;                // the bytes under the chosen name afterwards
        std::optional<QString> macpath;   // none: skipped
    } cases[] = {
        {"numbered", FileExistsNumberedCopy, "the other copy's bytes", base + " (1).mp3"},
        {"skip", FileExistsSkip, "the other copy's bytes", std::nullopt},
        {"overwrite", FileExistsOverwrite, "device bytes", base + ".mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(destination_).removeRecursively();
        Settings::settings().setFoType(c.policy);
        OtherWriter other(base + ".mp3");
        device_->setCopyDelegate(&other);
        const TrackRecordPtr t = deviceTrack(kThunder);
        EXPECT_TRUE(TracksTransfer::copyTrackInto(t, device_, destination_));
        // Cleared before the ASSERT below, which may leave the test at once, because the delegate
        // lives only for this pass of the loop.
        device_->setCopyDelegate(nullptr);
        ASSERT_TRUE(other.written_);
        EXPECT_EQ(readFile(base + ".mp3"), c.atName);
        EXPECT_EQ(t->stringValue("macpath").toStdString(), c.macpath.value_or("").toStdString());
        EXPECT_EQ(t->contains("status"), c.macpath.has_value());
        // The contested name is present afterwards under each policy, whoever wrote it. The
        // numbered row adds a second name.
        QStringList files{QString(kThunderName)};
        if (c.macpath) {
            EXPECT_EQ(readFile(*c.macpath), "device bytes");
            files << QDir(destination_).relativeFilePath(*c.macpath);
        }
        // For overwrite, "macpath" is the contested name itself, so the list holds it twice until
        // this removes one. Sorting then matches the order of filesBelow: "03 Thunder (1).mp3"
        // comes before "03 Thunder.mp3", as a space sorts before a dot.
        files.removeDuplicates();
        files.sort();
        EXPECT_EQ(filesBelow(destination_), files) << "no partial file is left";
    }
}

// Fails a copy under the numbered policy, then retries under skip. A partial file left at the
// target by the first attempt would count as existing, and the retry would skip the track while
// still answering true.
TEST_F(TransferTest, SkipAfterAFailedCopyStillCopies)
{
    const TrackRecordPtr t = deviceTrack(kThunder, bigBytes('n'));
    device_->failingCopies.insert("/" + t->stringValue("location"));
    ASSERT_FALSE(TracksTransfer::copyTrackInto(t, device_, destination_));
    EXPECT_TRUE(filesBelow(destination_).isEmpty());

    device_->failingCopies.clear();
    Settings::settings().setFoType(FileExistsSkip);
    ASSERT_TRUE(TracksTransfer::copyTrackInto(t, device_, destination_));
    EXPECT_EQ(readFile(destination_ + "/" + kThunderName), bigBytes('n'));
    EXPECT_EQ(t->stringValue("macpath"), destination_ + "/" + kThunderName);
}

TEST(DestinationFolder, FolderText)
{
    struct {
        const char* in;
        std::optional<QString> out;
    } const cases[] = {
        {"/music/100% Rock", QString("/music/100% Rock")},
        {"/music/a%20b", QString("/music/a%20b")},
        {"", QString("")},
        {"file://localhost/Users/me/My%20Music", QString("/Users/me/My Music")},
        {"file:/localhost/Users/me/My%20Music", QString("/Users/me/My Music")},
        {"file://localhost/m/%E2%82%AC%2f", QString("/m/\u20ac/")},
        {"file://localhost/m/100% Rock", std::nullopt},
        {"file://localhost/m/%zz", std::nullopt},
        {"file://localhost/m/%4", std::nullopt},
        {"file://localhost/m/%4z", std::nullopt},
        {"file://localhost/m/%FF", std::nullopt},
        {"file://localhost/m/%00", std::nullopt},
        {"file:///m/a%20b", QString("file:///m/a%20b")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TracksTransfer::destinationFolderPath(c.in), c.out) << c.in;
}

// The folder "My Music" does not exist beforehand, so the copy has to create it under its decoded
// name.
TEST_F(TransferTest, CopiesIntoAFileURLFolder)
{
    const TrackRecordPtr t = deviceTrack(kThunder);
    const QString url = "file://localhost" + destination_ + "/My%20Music";
    ASSERT_TRUE(TracksTransfer::copyTrackInto(t, device_, url));
    EXPECT_EQ(t->stringValue("macpath"), destination_ + "/My Music/" + kThunderName);
    EXPECT_EQ(readFile(destination_ + "/My Music/" + kThunderName), "device bytes");
}

// Goes through the destination preference instead of an argument. "% R" would be a malformed
// escape in a file URL, so this track fails if plain paths are decoded too.
TEST_F(TransferTest, PercentSignInAPlainDestination)
{
    const QString folder = work_.path() + "/x/100% Rock";
    Settings::settings().setTransferDestinationPath(folder);
    const TrackRecordPtr t = deviceTrack(kThunder);
    ASSERT_TRUE(TracksTransfer::transferSingleTrack(t, device_, false));
    EXPECT_EQ(t->stringValue("macpath"), folder + "/" + kThunderName);
    EXPECT_EQ(readFile(folder + "/" + kThunderName), "device bytes");
}

TEST_F(TransferTest, MalformedFileURLFails)
{
    const TrackRecordPtr t = deviceTrack(kThunder);
    EXPECT_FALSE(TracksTransfer::copyTrackInto(t, device_, "file://localhost" + destination_ + "/%zz"));
    // The folder is refused before the device is asked for the file, so the journal holds no
    // download.
    EXPECT_TRUE(downloads().isEmpty());
    EXPECT_FALSE(t->contains("macpath"));
}

// An empty folder would name the file-system root, a relative one the working folder.
TEST_F(TransferTest, EmptyOrRelativeDestinationFails)
{
    // Without a leading slash the pattern cannot by itself turn an empty folder into an absolute
    // path.
    Settings::settings().setTransferFilePattern("$t");
    const QString cwd = QDir::currentPath();
    QTemporaryDir working;
    ASSERT_TRUE(QDir::setCurrent(working.path()));
    // Puts the working folder back even if an ASSERT ends the test early. Being declared after the
    // temporary folder, it runs before that folder is removed, so the process is not left inside a
    // deleted folder.
    auto restore = qScopeGuard([&] { QDir::setCurrent(cwd); });
    for (const QString& folder :
         {QString(""), QString("relative/dest"), QString("file://localhost"), QString("file://localhostrelative")}) {
        // The download check below should see only the calls made for this folder.
        device_->clearJournal();
        // Not on the device either: a copy that went ahead would write nothing.
        const TrackRecordPtr t = makeTrack(kThunder);
        EXPECT_FALSE(TracksTransfer::copyTrackInto(t, device_, folder)) << folder.toStdString();
        Settings::settings().setTransferDestinationPath(folder);
        EXPECT_FALSE(TracksTransfer::transferSingleTrack(t, device_, false)) << folder.toStdString();
        EXPECT_TRUE(downloads().isEmpty()) << folder.toStdString();
        EXPECT_FALSE(t->contains("macpath"));
    }
    EXPECT_TRUE(filesBelow(working.path()).isEmpty());
    // filesBelow lists files only, so a stray "relative/dest" folder with nothing in it would pass
    // the check above; this one catches it.
    EXPECT_TRUE(QDir(working.path()).isEmpty());
}

// Used as they stand, the two fields would make "/../..", a path above the destination. Each
// becomes "_" instead, and the location has no extension that could otherwise make the title a
// harmless name.
TEST_F(TransferTest, DotDotArtistStaysInsideTheFolder)
{
    Settings::settings().setTransferFilePattern("/$a/$t");
    const TrackRecordPtr t =
        deviceTrack({{"artist", ".."}, {"title", ".."}, {"location", "iTunes_Control/Music/F00/ABCD"}});
    ASSERT_TRUE(TracksTransfer::copyTrackInto(t, device_, destination_));
    EXPECT_EQ(t->stringValue("macpath"), destination_ + "/_/_");
    EXPECT_EQ(filesBelow(destination_), QStringList{"_/_"});
    // Lists the parent of the destination as well, since a file that climbed out by one ".." would
    // land there and be missed by the line above.
    EXPECT_EQ(filesBelow(work_.path()), (QStringList{"dest/_/_", "device/iTunes_Control/Music/F00/ABCD"}));
}

// Covers a location that is absent, empty or only blanks, through the three copy calls. The record
// comes from makeTrack because deviceTrack would fill in a location when there is none.
TEST_F(TransferTest, TrackWithoutFileFails)
{
    for (const QVariant& location : {QVariant(), QVariant(""), QVariant("  ")}) {
        QVariantMap values = kThunder;
        values.remove("location");
        TrackRecordPtr t = makeTrack(values);
        if (location.isValid())
            t->setValue("location", location);
        EXPECT_FALSE(TracksTransfer::copyTrackInto(t, device_, destination_));
        EXPECT_FALSE(TracksTransfer::copyTrackTo(t, device_, destination_ + "/x.mp3"));
        EXPECT_FALSE(TracksTransfer::transferSingleTrack(t, device_, true));
        EXPECT_FALSE(t->contains("macpath"));
    }
    EXPECT_TRUE(downloads().isEmpty());
    EXPECT_TRUE(filesBelow(destination_).isEmpty());
}

TEST_F(TransferTest, FailuresBeforeAndDuringTheCopy)
{
    // The device has no such file.
    const TrackRecordPtr missing = makeTrack(kThunder);
    EXPECT_FALSE(TracksTransfer::copyTrackInto(missing, device_, destination_));
    EXPECT_TRUE(filesBelow(destination_).isEmpty());

    // A file where a folder must go.
    QDir(destination_).removeRecursively();
    ASSERT_TRUE(writeFile(destination_ + "/ACDC", "in the way"));
    const TrackRecordPtr t = deviceTrack(kThunder);
    EXPECT_FALSE(TracksTransfer::copyTrackInto(t, device_, destination_));
    EXPECT_EQ(filesBelow(destination_), QStringList{"ACDC"});
    EXPECT_EQ(readFile(destination_ + "/ACDC"), "in the way");
    EXPECT_FALSE(t->contains("macpath"));

    // No device.
    EXPECT_FALSE(TracksTransfer::copyTrackTo(t, nullptr, destination_ + "/x.mp3"));
    EXPECT_FALSE(QFileInfo::exists(destination_ + "/x.mp3"));

    // A NUL in the target: the system calls would take the name cut short there.
    EXPECT_FALSE(TracksTransfer::copyTrackTo(t, device_, destination_ + "/x" + QChar(0) + ".mp3"));
    // A name cut at the NUL would have created a file called "x", which this listing would show.
    EXPECT_EQ(filesBelow(destination_), QStringList{"ACDC"});
    EXPECT_FALSE(t->contains("macpath"));
}

// The given path is used as it is: the naming pattern is not applied, and ".name" is kept although
// the track's own file ends in ".mp3".
TEST_F(TransferTest, CopyToAnExactPath)
{
    const TrackRecordPtr t = deviceTrack(kThunder);
    const QString target = destination_ + "/exact.name";
    ASSERT_TRUE(TracksTransfer::copyTrackTo(t, device_, target));
    EXPECT_EQ(readFile(target), "device bytes");
    EXPECT_EQ(t->stringValue("macpath"), target);
    EXPECT_EQ(t->stringValue("status"), "copied");
    EXPECT_EQ(filesBelow(destination_), QStringList{"exact.name"});
    // The copy gets the permissions of any new file, not those of a private temporary file.
    ASSERT_TRUE(writeFile(work_.path() + "/reference", "x"));
    EXPECT_EQ(QFileInfo(target).permissions(), QFileInfo(work_.path() + "/reference").permissions());
}
