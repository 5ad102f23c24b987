/*
 * Tries property lists, preferences files, bundle values and the private temporary folder.
 * Property lists come from toXml(), from libplist and from small builders here that lay out the
 * bytes by hand, so that damaged, cyclic or swelling input is exact. The preferences tests set
 * values, call synchronize() and compare the file's bytes, with a file-size limit to make a save
 * fail. The link() defined here stands in front of the C library's and obeys the global
 * noHardLinks flag, so a test that sets the flag has to clear it again.
 */
#include "LogCapture.h"
#include "TestEnvironment.h"

#include "platform/BundleInfo.h"
#include "platform/Folders.h"
#include "platform/Plist.h"
#include "platform/UserDefaults.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <plist/plist.h>
#include <sys/stat.h>

namespace {

// While set, link(2) fails as on a file system without hard links (FAT, exFAT, many network
// shares); otherwise it is the system's.
std::atomic<bool> noHardLinks{false};

}   // namespace

// A definition in the program itself is found before the C library's when calls are resolved
// dynamically, so the code under test reaches this one unchanged. The system's function is looked
// up once with RTLD_NEXT, which searches the objects loaded after this one; calling link() by name
// would only come back here. EPERM is the error link(2) gives on Linux for a file system without
// hard links.
extern "C" int link(const char* from, const char* to)
{
    if (noHardLinks.load()) {
        errno = EPERM;
        return -1;
    }
    using Link = int (*)(const char*, const char*);
    static const Link real = reinterpret_cast<Link>(::dlsym(RTLD_NEXT, "link"));
    // Without a next definition the call fails with an error like any other, instead of jumping
    // through a null pointer.
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(from, to);
}

TEST(Plist, XmlRoundTripKeepsKindsAndValues)
{
    // Count is one above the smallest 64-bit integer, far beyond what a double could carry
    // exactly. Data begins with a zero byte, so its length of 3 is given; without it the array
    // would be empty.
    QVariantMap dict{{"Name", QString("Road Trip \u00e9\U0001F600")},
                     {"Count", qlonglong(-9223372036854775807LL)},
                     {"On", true},
                     {"Ratio", 0.25},
                     {"Data", QByteArray("\x00\x01\xff", 3)},
                     {"When", QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC)},
                     {"Items", QVariantList{QString("a"), qlonglong(2)}}};
    const QByteArray xml = platform::plist::toXml(dict);
    auto back = platform::plist::fromData(xml);
    ASSERT_TRUE(back.has_value());
    const QVariantMap m = back->toMap();
    EXPECT_EQ(m.value("Name").toString(), dict.value("Name").toString());
    EXPECT_EQ(m.value("Count").toLongLong(), -9223372036854775807LL);
    // The type is checked apart from the value, because toBool() would also accept a number or a
    // text and hide that the kind was lost.
    EXPECT_EQ(m.value("On").typeId(), QMetaType::Bool);
    EXPECT_TRUE(m.value("On").toBool());
    EXPECT_DOUBLE_EQ(m.value("Ratio").toDouble(), 0.25);
    EXPECT_EQ(m.value("Data").toByteArray(), QByteArray("\x00\x01\xff", 3));
    EXPECT_EQ(m.value("When").toDateTime().toSecsSinceEpoch(), 1700000000);
    EXPECT_EQ(m.value("Items").toList().size(), 2);
}

TEST(Plist, ReadsBinary)
{
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "Serial Number", plist_new_string("8K1234"));
    // Stored as 18446744073709551574, which has the same 64 bits as -42. Reading must give the
    // negative number back.
    plist_dict_set_item(root, "PID", plist_new_uint(static_cast<uint64_t>(-42LL)));
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(root, &bin, &len);
    QByteArray data(bin, static_cast<int>(len));
    // plist_to_bin() allocates the buffer and leaves it to the caller. QByteArray has its own copy
    // by now, so both the buffer and the tree can go before the data is read.
    free(bin);
    plist_free(root);
    auto v = platform::plist::fromData(data);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->toMap().value("Serial Number").toString(), "8K1234");
    EXPECT_EQ(v->toMap().value("PID").toLongLong(), -42);
}

TEST(Plist, GarbageIsNoPropertyList)
{
    // Nothing at all, plain text, a binary header followed by far less than the 32-byte trailer,
    // and XML that ends inside an open dict.
    for (const QByteArray& bad : {QByteArray(), QByteArray("not a plist"), QByteArray("bplist00\x01\x02", 10),
                                  QByteArray("<?xml version=\"1.0\"?><plist><dict><key>a</key>")}) {
        EXPECT_FALSE(platform::plist::fromData(bad).has_value()) << bad.toStdString();
    }
}

// A file that cannot be read or written says why in the platform log, with its path; a file
// that is not there is an answer and says nothing.
TEST(Plist, FilesThatFailSayWhyAndAbsentOnesSayNothing)
{
    QTemporaryDir dir;
    const QString damaged = dir.filePath("damaged.plist");
    QFile f(damaged);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("<?xml version=\"1.0\"?><plist><dict><key>a</key>");
    f.close();
    {
        testsupport::LogCapture log("tavrel.platform");
        EXPECT_FALSE(platform::plist::readFile(damaged).has_value());
        EXPECT_TRUE(log.has({"the property list", damaged, "was not read", "not a property list"})) << log.text();
    }
    {
        testsupport::LogCapture log("tavrel.platform");
        // The folder "none" was never made, so the file cannot be created there.
        EXPECT_FALSE(platform::plist::writeFile(dir.filePath("none/out.plist"), QVariantMap{{"a", 1}}));
        EXPECT_TRUE(log.has({"cannot write the property list", dir.filePath("none/out.plist")})) << log.text();
    }
    // The captures above ended with their blocks, so the messages of the two failures cannot be
    // counted here.
    testsupport::LogCapture log("tavrel.platform");
    EXPECT_FALSE(platform::plist::readFile(dir.filePath("absent.plist")).has_value());
    EXPECT_TRUE(log.lines().isEmpty()) << log.text();
}

TEST(Plist, ControlCharactersAreReplacedSoStrictReadersAcceptTheFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("out.plist");
    // XML 1.0 allows tab and newline but not 0x01 or 0x1F. The two forbidden ones each become one
    // U+FFFD, so the text keeps its length.
    ASSERT_TRUE(platform::plist::writeFile(path, QVariantMap{{"Name", QString("bad\x01\x1f text\ttab\nline")}}));
    auto back = platform::plist::readFile(path);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->toMap().value("Name").toString(), QString("bad\uFFFD\uFFFD text\ttab\nline"));
    // Python's plistlib serves as an independent strict reader. Exit code 0 shows that it could
    // parse the file, and the count of 2 shows that both replacements arrived. The test needs
    // python3 in the path.
    QProcess py;
    py.start("python3",
             {"-c", "import plistlib,sys; print(plistlib.load(open(sys.argv[1],'rb'))['Name'].count('\\ufffd'))",
              path});
    ASSERT_TRUE(py.waitForFinished(20000));
    EXPECT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
    EXPECT_EQ(py.readAllStandardOutput().trimmed(), "2");
}

TEST(UserDefaults, TypedReadsAbsentValuesAndPersistence)
{
    QTemporaryDir dir;
    {
        platform::UserDefaults d(dir.path(), "com.example.test");
        EXPECT_FALSE(d.contains("flag"));
        EXPECT_FALSE(d.boolForKey("flag"));
        EXPECT_EQ(d.integerForKey("n"), 0);
        EXPECT_TRUE(d.stringForKey("s").isNull());
        d.setBool("flag", true);
        d.setInteger("n", -7);
        // The comma must not turn this text into a list on its way through the file, and the list
        // of one below must still read as a list.
        d.setObject("s", QString("a, b"));
        d.setObject("list", QStringList{"file://localhost/x.xml"});
        EXPECT_TRUE(d.synchronize());
    }
    // The first object is gone, so these values can only come from what it saved for the same
    // folder and domain.
    platform::UserDefaults again(dir.path(), "com.example.test");
    EXPECT_TRUE(again.contains("flag"));
    EXPECT_TRUE(again.boolForKey("flag"));
    EXPECT_EQ(again.integerForKey("n"), -7);
    EXPECT_EQ(again.stringForKey("s"), "a, b");
    EXPECT_EQ(again.stringArrayForKey("list"), QStringList{"file://localhost/x.xml"});
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("com.example.test.ini")));
}

TEST(UserDefaults, ReadsFollowEveryChangeAndWhatSynchronizeFinds)
{
    QTemporaryDir dir;
    platform::UserDefaults d(dir.path(), "com.example.test");
    // Every change below comes after a read of the same key, so an answer remembered from that
    // read would show up as a wrong value.
    EXPECT_FALSE(d.boolForKey("flag"));
    d.setBool("flag", true);
    EXPECT_TRUE(d.boolForKey("flag")) << "a value read before is not kept over a change";
    d.setInteger("flag", 0);
    EXPECT_FALSE(d.boolForKey("flag"));
    d.setObject("flag", QString("YES"));
    EXPECT_TRUE(d.boolForKey("flag"));
    EXPECT_TRUE(d.contains("flag"));
    d.removeObject("flag");
    EXPECT_FALSE(d.objectForKey("flag").isValid());
    EXPECT_FALSE(d.contains("flag")) << "a value read before is not kept over a removal";
    d.setBool("flag", false);
    EXPECT_TRUE(d.contains("flag")) << "an absence read before is not kept over a change";

    // Texts as another program may leave them.
    const struct {
        const char* text;
        bool value;
    } texts[] = {{"true", true},   {" TRUE ", true}, {"Yes", true}, {"1", true}, {"-3", true},
                 {"false", false}, {"no", false},    {"0", false},  {"", false}, {"yess", false}};
    // Case and surrounding blanks do not matter, and any number but 0 is true, so "-3" is true as
    // well. Only the whole word counts: "yess" is false.
    for (const auto& t : texts) {
        d.setObject("text", QString(t.text));
        EXPECT_EQ(d.boolForKey("text"), t.value) << t.text;
    }
    // Number texts, those beyond the integer's range included (the file writes a double so).
    const struct {
        const char* text;
        qint64 value;
    } numbers[] = {{"12", 12},
                   {" -7 ", -7},
                   {"2.9", 2},
                   {"yes", 1},
                   {"1e+30", std::numeric_limits<qint64>::max()},
                   {"-1e+30", std::numeric_limits<qint64>::min()},
                   {"9223372036854775808", std::numeric_limits<qint64>::max()},
                   {"inf", std::numeric_limits<qint64>::max()},
                   {"nan", 0},
                   {"twelve", 0}};
    // Fractions are cut, so "2.9" gives 2. What lies beyond the range stops at its end:
    // "9223372036854775808" is one above the largest qint64 and gives 9223372036854775807.
    // Converting such a double directly would be undefined in C++, so the limits have to be
    // applied first. "yes" gives 1, while "nan" and other words give 0.
    for (const auto& n : numbers) {
        d.setObject("number", QString(n.text));
        EXPECT_EQ(d.integerForKey("number"), n.value) << n.text;
    }

    // Another program writes the file: synchronize() reads what it wrote.
    d.setInteger("n", 1);
    // d saves its own 1 first, so it has no unwritten change left that could compete with the
    // 12345 written below.
    ASSERT_TRUE(d.synchronize());
    EXPECT_EQ(d.integerForKey("n"), 1);
    {
        platform::UserDefaults other(dir.path(), "com.example.test");
        other.setInteger("n", 12345);
        ASSERT_TRUE(other.synchronize());
    }
    ASSERT_TRUE(d.synchronize());
    EXPECT_EQ(d.integerForKey("n"), 12345);
}

// A preferences file the disk cannot take whole (a file-size limit stands in for a full disk) is
// not cut short: the file there stays as it was (none stays none), synchronize() says it failed,
// the values read stay the ones set, and the next synchronize() with room writes them.
TEST(UserDefaults, ASaveThatDoesNotFitLeavesTheFileThereWhole)
{
    const struct {
        const char* what;
        bool fileThere;
    } cases[] = {{"a file there", true}, {"no file yet", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = dir.filePath("com.example.test.ini");
        platform::UserDefaults d(dir.path(), "com.example.test");
        QByteArray before;
        if (c.fileThere) {
            for (int i = 0; i < 40; ++i)
                d.setObject(QString("key%1").arg(i), QString("value%1").arg(i));
            ASSERT_TRUE(d.synchronize());
            before = testsupport::readFile(path);
            ASSERT_TRUE(before.contains("key39=value39\n"));
        }
        // The new line alone needs more than 300 bytes, but the limit below leaves only 100 beyond
        // the present file, or 100 in all when there is none. The save therefore breaks off while
        // writing.
        const QString folder(300, 'f');
        d.setObject("transferDestinationPath", folder);
        EXPECT_FALSE(testsupport::underFileSizeLimit(before.size() + 100, [&] { return d.synchronize(); }));
        if (c.fileThere) {
            EXPECT_EQ(testsupport::readFile(path), before);
        } else {
            EXPECT_FALSE(QFileInfo::exists(path));
        }
        // Hidden files are listed too, so a temporary file or a second name left behind by the
        // failed save would be found.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                  c.fileThere ? QStringList{"com.example.test.ini"} : QStringList{});
        EXPECT_EQ(d.stringForKey("transferDestinationPath"), folder);

        // Nothing is set again before this call: the value that failed to be saved must still be
        // waiting to be written.
        ASSERT_TRUE(d.synchronize());
        EXPECT_EQ(d.stringForKey("transferDestinationPath"), folder);
        const QByteArray after = testsupport::readFile(path);
        EXPECT_TRUE(after.contains("transferDestinationPath=" + folder.toUtf8() + "\n"));
        if (c.fileThere) {
            EXPECT_TRUE(after.contains("key39=value39\n"));
        }
    }
    // Nor when the object goes right after (as those of other domains do): what failed is not
    // written again unchecked as it goes.
    QTemporaryDir dir;
    const QString path = dir.filePath("com.example.test.ini");
    QByteArray before;
    {
        platform::UserDefaults first(dir.path(), "com.example.test");
        for (int i = 0; i < 40; ++i)
            first.setObject(QString("key%1").arg(i), QString("value%1").arg(i));
        ASSERT_TRUE(first.synchronize());
        before = testsupport::readFile(path);
    }
    // briefly is destroyed before the lambda returns, so its destructor still runs under the
    // limit. A further write from there could cut the file short after synchronize() had already
    // reported the failure.
    EXPECT_FALSE(testsupport::underFileSizeLimit(before.size() + 100, [&] {
        platform::UserDefaults briefly(dir.path(), "com.example.test");
        briefly.setObject("transferDestinationPath", QString(300, 'f'));
        return briefly.synchronize();
    }));
    EXPECT_EQ(testsupport::readFile(path), before);

    // Nothing to write is no failure, whether it makes a file or not.
    platform::UserDefaults d(dir.filePath("new"), "com.example.test");
    d.removeObject("absent");
    EXPECT_TRUE(d.synchronize());
    // The test never makes the folder "new", so saving the first value has to work without it
    // being there beforehand.
    d.setBool("flag", true);
    ASSERT_TRUE(d.synchronize());
    d.removeObject("flag");
    EXPECT_TRUE(d.synchronize());
}

// The same on a file system that makes no hard links: the file there must stay whole all the same.
TEST(UserDefaults, ASaveThatDoesNotFitLeavesTheFileThereWholeWithoutHardLinks)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("com.example.test.ini");
    platform::UserDefaults d(dir.path(), "com.example.test");
    for (int i = 0; i < 40; ++i)
        d.setObject(QString("key%1").arg(i), QString("value%1").arg(i));
    ASSERT_TRUE(d.synchronize());
    const QByteArray before = testsupport::readFile(path);
    ASSERT_TRUE(before.contains("key39=value39\n"));
    // The copy that takes the file's place again has the file's permissions, not a copy's own.
    const auto mode = [&path] {
        // The mask keeps the permission bits and drops the file type. A failed stat() gives 0,
        // which cannot pass for 0640.
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
    };
    // 0640 is neither the 0600 of a private temporary file nor the 0644 that a common umask gives,
    // so a copy put in place with its own permissions would be noticed.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);

    const QString folder(300, 'f');
    d.setObject("transferDestinationPath", folder);
    noHardLinks = true;
    // The result is kept in a variable so that the flag can be cleared before anything is checked.
    // The flag is global and would otherwise reach into the checks and later tests.
    const bool saved = testsupport::underFileSizeLimit(before.size() + 100, [&] { return d.synchronize(); });
    noHardLinks = false;
    EXPECT_FALSE(saved);
    EXPECT_EQ(testsupport::readFile(path), before);
    EXPECT_EQ(mode(), 0640u);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"com.example.test.ini"});

    // With room again, the save has to succeed without hard links too: their absence alone is no
    // reason to fail.
    noHardLinks = true;
    EXPECT_TRUE(d.synchronize());
    noHardLinks = false;
    const QByteArray after = testsupport::readFile(path);
    EXPECT_TRUE(after.contains("transferDestinationPath=" + folder.toUtf8() + "\n"));
    EXPECT_TRUE(after.contains("key39=value39\n"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"com.example.test.ini"});
}

TEST(UserDefaults, OtherDomainsLiveBesideTheApplicationsOwn)
{
    // Must be made before the domain is opened, since the domain's file goes into the
    // configuration folder in use at that time.
    testsupport::TempFolders folders;
    auto iApps = platform::UserDefaults::persistentDomain("com.apple.iApps");
    iApps->setObject("iTunesRecentDatabases", QStringList{"file://localhost/a.xml"});
    iApps->synchronize();
    EXPECT_TRUE(QFileInfo::exists(folders.config() + "/com.apple.iApps.ini"));
}

TEST(Bundle, InformationDictionaryComesFromTheResource)
{
    EXPECT_EQ(platform::bundleValue("CFBundleName").toString(), "Tavrel");
    EXPECT_FALSE(platform::bundleValue("CFBundleURLCompany").toString().isEmpty());
    EXPECT_FALSE(platform::bundleValue("CFBundleEmailSupport").toString().isEmpty());
    // An unknown key gives an invalid value rather than an empty text, so the two can be told
    // apart.
    EXPECT_FALSE(platform::bundleValue("NoSuchKey").isValid());
}

TEST(Folders, PrivateTemporaryFolderIsOwnerOnly)
{
    const QString t = platform::privateTempFolder();
    ASSERT_FALSE(t.isEmpty());
    // A second call gives the same path, so the folder is made once and then shared by the whole
    // process.
    EXPECT_EQ(t, platform::privateTempFolder());
    struct stat st {};
    ASSERT_EQ(stat(t.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(t, QString("/tmp"));
}

// Qt's temporary path is empty when TMPDIR names no folder; the private folder is then made in
// /tmp, as the C library's temporary files are. Run in a fresh process: the folder is made once.
TEST(FoldersDeathTest, PrivateTemporaryFolderGoesToTmpWhenTmpdirNamesNoFolder)
{
    // The "threadsafe" style starts the test program anew for the child instead of only forking
    // it. A forked child would inherit the folder that an earlier test may have made already, and
    // the changed TMPDIR would have no effect.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code, 0 meaning that the folder lies directly in /tmp.
    // The comparison uses the canonical path because /tmp may itself be a symbolic link.
    EXPECT_EXIT(
        {
            qputenv("TMPDIR", "/nonexistent-tavrel-temp");
            const QString t = platform::privateTempFolder();
            const bool inTmp = !t.isEmpty() && QFileInfo(t).isDir() &&
                               QFileInfo(t).absolutePath() == QDir(QStringLiteral("/tmp")).canonicalPath();
            std::exit(inTmp ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {

// A binary property list of nested one-element arrays: object i holds object i+1, the last is
// empty; with loopBack the last one holds the first instead.
QByteArray nestedBinary(quint32 levels, bool loopBack = false)
{
    QByteArray out("bplist00");
    std::vector<quint32> offsets;
    auto be32 = [](quint32 v) {
        QByteArray b(4, '\0');
        for (int i = 0; i < 4; ++i)
            b[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
        return b;
    };
    for (quint32 i = 0; i < levels; ++i) {
        // An array with an element takes 5 bytes: its marker and a four-byte reference. For 3
        // levels without loopBack the objects start at 8, 13 and 18, and the offset table at 19.
        offsets.push_back(static_cast<quint32>(out.size()));
        if (i + 1 < levels) {
            // The high half of the marker says array and the low half gives the number of
            // elements, so 0xA1 holds one and 0xA0 none.
            out.append(char(0xA1));
            out.append(be32(i + 1));
        } else if (loopBack) {
            out.append(char(0xA1));
            out.append(be32(0));
        } else {
            out.append(char(0xA0));
        }
    }
    const quint32 table = static_cast<quint32>(out.size());
    for (quint32 o : offsets)
        out.append(be32(o));
    QByteArray trailer(32, '\0');
    trailer[6] = 4;   // offset size
    trailer[7] = 4;   // reference size
    auto put64 = [&](int at, quint64 v) {
        for (int i = 0; i < 8; ++i)
            trailer[at + i] = static_cast<char>((v >> (56 - 8 * i)) & 0xFF);
    };
    // Three big-endian 64-bit numbers end the trailer: the number of objects, the index of the top
    // object and the position of the offset table.
    put64(8, levels);
    put64(16, 0);
    put64(24, table);
    return out + trailer;
}

}   // namespace

TEST(Plist, DeepOrCyclicNestingIsRefusedInsteadOfExhaustingTheStack)
{
    struct {
        const char* what;
        QByteArray data;
        bool readable;
    } const cases[] = {
        {"shallow binary", nestedBinary(10), true},
        {"binary at the limit", nestedBinary(platform::plist::kMaxNesting), true},
        {"binary two past the limit", nestedBinary(platform::plist::kMaxNesting + 2), false},
        {"binary 100,000 deep", nestedBinary(100000), false},
        {"binary that refers back to itself", nestedBinary(3, true), false},
        {"XML 1,000,000 deep",
         "<plist>" + QByteArray("<array>").repeated(1000000) + QByteArray("</array>").repeated(1000000) + "</plist>",
         false},
        {"shallow XML", "<plist><array><array><string>x</string></array></array></plist>", true},
    };
    // The limit itself must still be readable, and two past it must not; one past is left open.
    // The list that refers back to itself has only 3 objects, so a count of objects would not
    // reveal it: the references have to be followed. The deep XML is about 15 MB of tags that a
    // recursive parser would descend into one by one.
    for (const auto& c : cases)
        EXPECT_EQ(platform::plist::fromData(c.data).has_value(), c.readable) << c.what;
    // With every byte 0xFF, the sizes read as 255 and the count, top index and table position as
    // 2^64 - 1. Adding to such numbers can wrap around, so they have to be checked against the
    // data's size without trusting a sum.
    EXPECT_FALSE(platform::plist::binaryObjectsWithin(QByteArray("bplist00") + QByteArray(32, '\xff'), 64))
        << "a trailer pointing outside the file";
}

namespace {

// A binary property list of the given objects (each its marker and contents, references one
// byte, offsets two), the first one the top.
QByteArray binaryList(const std::vector<QByteArray>& objects)
{
    QByteArray out("bplist00");
    QByteArray offsets;
    for (const QByteArray& o : objects) {
        // High byte first, as everywhere in the format. A single one-byte object lies at 8 and its
        // table at 9, and the whole list has 8 + 1 + 2 + 32 = 43 bytes.
        offsets += static_cast<char>(out.size() >> 8);   // the lists here stay below 64 KiB
        offsets += static_cast<char>(out.size() & 0xFF);
        out += o;
    }
    const qsizetype table = out.size();
    out += offsets;
    QByteArray trailer(32, '\0');
    trailer[6] = 2;
    trailer[7] = 1;
    // Only the lowest byte of the 64-bit count is filled, so a list can have at most 255 objects.
    // The top index stays 0, which makes the first object the top.
    trailer[15] = static_cast<char>(objects.size());
    // These are the two lowest bytes of the table's 64-bit position, which begins at byte 24.
    trailer[30] = static_cast<char>(table >> 8);
    trailer[31] = static_cast<char>(table & 0xFF);
    return out + trailer;
}

// levels arrays, each holding the next one twice; the last holds leaf, or is empty. Read as the
// parser reads it, the top holds 2^levels - 1 arrays.
QByteArray doublingBinary(int levels, const QByteArray& leaf = {})
{
    // For 3 levels, object 0 refers twice to object 1, and that twice to object 2, which is empty.
    // Expanded, that makes 1 + 2 + 4 = 7 arrays out of 3 objects. A leaf becomes object number
    // "levels", right after the arrays, and is reached 2^(levels - 1) times.
    std::vector<QByteArray> objects;
    for (int i = 0; i < levels; ++i)
        objects.push_back(i + 1 < levels   ? QByteArray("\xA2") + char(i + 1) + char(i + 1)
                          : leaf.isEmpty() ? QByteArray("\xA0")
                                           : QByteArray("\xA1") + char(levels));
    if (!leaf.isEmpty())
        objects.push_back(leaf);
    return binaryList(objects);
}

QByteArray bigEndianDouble(double d)
{
    quint64 bits = 0;
    // Copying the bytes gives the double's bit pattern without breaking the aliasing rules. The
    // shifts then put the high byte first on any machine: -1.5 becomes BF F8 and six zero bytes.
    std::memcpy(&bits, &d, sizeof bits);
    QByteArray out(8, '\0');
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<char>((bits >> (56 - 8 * i)) & 0xFF);
    return out;
}

QByteArray xmlList(const QByteArray& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

QDateTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

}   // namespace

TEST(Plist, RefusesWhatItCannotReadFaithfullyAndSaysWhy)
{
    // A dict of one pair whose key is object 1 and whose value is object 2, so the binary cases
    // below list the dict, the key and the value in that order.
    const QByteArray dict1 = QByteArray("\xD1\x01\x02", 3);
    // Texts with a NUL inside are given with their length, or the array would end at the NUL and
    // the case would test nothing. The sharing cases are small files that grow when expanded: 17
    // levels make 131,071 arrays, and 14 levels reach a 4000-byte string 8192 times, about 32.8
    // million bytes. The string of three-byte characters is reached 2048 times, which makes about
    // 24.6 million bytes in UTF-8 although each character takes only two bytes in the file.
    struct {
        const char* what;
        QByteArray data;
        const char* reason;   // a part of the reason given
    } const cases[] = {
        {"XML string with a NUL", xmlList(QByteArray("<dict><key>a</key><string>x\0y</string></dict>", 45)), "NUL"},
        {"XML key with a NUL", xmlList(QByteArray("<dict><key>a\0b</key><string>x</string></dict>", 45)), "NUL"},
        {"binary UTF-16 key with a NUL", binaryList({dict1, QByteArray("\x62\x00\x61\x00\x00", 5), "\x51x"}), "NUL"},
        {"binary UTF-16 string with a NUL", binaryList({dict1, "\x51k", QByteArray("\x62\x00\x00\x00\x61", 5)}), "NUL"},
        {"binary ASCII string with a NUL (the parser would cut it)",
         binaryList({dict1, "\x51k", QByteArray("\x53x\0y", 4)}), "NUL"},
        {"XML document type with an unpaired quote, which would pass over the list's elements",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE plist PUBLIC \"-//x\" !y\">\n<plist><dict><key>a</key><string>\"</string>"
         "<key>b</key><string>c</string></dict></plist>",
         "declaration"},
        {"XML date in 1900", xmlList("<date>1900-01-01T00:00:00Z</date>"), "date"},
        {"XML date in 2100", xmlList("<date>2100-06-30T12:00:00Z</date>"), "date"},
        {"empty XML date", xmlList("<date/>"), "date"},
        {"XML date without text", xmlList("<date></date>"), "date"},
        {"XML date longer than the parser reads",
         xmlList("<date>2024-01-01T00:00:00Z" + QByteArray(12, ' ') + "</date>"), "date"},
        {"XML date of no real day", xmlList("<date>2024-02-30T00:00:00Z</date>"), "date"},
        {"XML date with a text time", xmlList("<date>2024-05-01Tnoon:00:00Z</date>"), "date"},
        {"XML date with a form feed", xmlList("<date>2024-05-01T00:00:00Z\f</date>"), "date"},
        {"XML date with markup inside", xmlList("<date><!-- c -->2024-05-01T00:00:00Z</date>"), "date"},
        {"binary date in 1800", binaryList({"\x33" + bigEndianDouble(-6.3e9)}), "date"},
        {"binary date that is not a number", binaryList({"\x33" + bigEndianDouble(std::nan(""))}), "date"},
        {"binary arrays sharing arrays: 2^36 objects expanded", doublingBinary(36), "expands"},
        {"binary arrays sharing arrays: just over the object bound", doublingBinary(17), "expands"},
        {"binary arrays sharing a 4000-byte string 8192 times",
         doublingBinary(14, "\x5F\x11\x0F\xA0" + QByteArray(4000, 'x')), "expands"},
        {"binary arrays sharing a string of 4000 three-byte characters 2048 times",
         doublingBinary(12, "\x6F\x11\x0F\xA0" + QByteArray("\x97\xF3").repeated(4000)), "expands"},
        {"binary array referring to an object past the table", binaryList({"\xA1\x01"}), "outside the table"},
    };
    for (const auto& c : cases) {
        QString why;
        EXPECT_FALSE(platform::plist::fromData(c.data, &why).has_value()) << c.what;
        // The reason is checked as well, because a case refused for some other damage would
        // otherwise pass unnoticed.
        EXPECT_TRUE(why.contains(c.reason)) << c.what << ": " << why.toStdString();
    }
}

TEST(Plist, ReadsDatesEmptyDataAndSharedObjectsAsWritten)
{
    // Binary dates count seconds from the start of 2001 in UTC, with fractions and in both
    // directions. So -1.5 is 23:59:58.500 on the last day of 2000, and the half second must
    // survive as 500 ms. The sharing case is the harmless end of the doubling lists: 3 levels
    // expand to just 7 arrays.
    struct {
        const char* what;
        QByteArray data;
        QVariant value;
    } const cases[] = {
        {"XML date early in 1933", xmlList("<date>1933-01-01T00:00:00Z</date>"), utc(1933, 1, 1)},
        {"XML date late in 2068", xmlList("<date>2068-12-31T23:59:59Z</date>"), utc(2068, 12, 31, 23, 59, 59)},
        {"XML date between blanks", xmlList("<date>\n\t\t2024-05-01T10:20:30Z\n\t</date>"),
         utc(2024, 5, 1, 10, 20, 30)},
        {"dates in comments are no dates", xmlList("<!-- <date>x</date> --><date>2024-05-01T10:20:30Z</date>"),
         utc(2024, 5, 1, 10, 20, 30)},
        {"binary date 1.5 s before 2001", binaryList({"\x33" + bigEndianDouble(-1.5)}),
         utc(2000, 12, 31, 23, 59, 58, 500)},
        {"binary date 1.25 s after 2001", binaryList({"\x33" + bigEndianDouble(1.25)}), utc(2001, 1, 1, 0, 0, 1, 250)},
        {"empty XML data", xmlList("<array><data/><data></data></array>"), QVariantList{QByteArray(), QByteArray()}},
        {"empty binary data", binaryList({"\x40"}), QByteArray()},
        {"XML behind a UTF-8 byte order mark", "\xEF\xBB\xBF" + xmlList("<string>x</string>"), QString("x")},
        {"arrays sharing arrays, a little", doublingBinary(3),
         QVariantList{QVariantList{QVariantList{}, QVariantList{}}, QVariantList{QVariantList{}, QVariantList{}}}},
    };
    for (const auto& c : cases) {
        QString why;
        const std::optional<QVariant> v = platform::plist::fromData(c.data, &why);
        ASSERT_TRUE(v.has_value()) << c.what << ": " << why.toStdString();
        EXPECT_EQ(*v, c.value) << c.what;
    }

    // Writers share equal keys and strings among many containers: that is read.
    std::vector<QByteArray> objects{QByteArray("\xAF\x10") + char(200)};
    // The count of 200 does not fit the marker's low half, so 0xAF says that an integer follows,
    // and 0x10 introduces one of a single byte. All 200 references then name object 1, the dict
    // whose key is object 2 and value object 3. Expanded, that is 1 + 200 * 3 = 601 objects from
    // 4, which must stay within the bounds that refuse the swelling lists above.
    for (int i = 0; i < 200; ++i)
        objects[0] += char(1);
    objects.push_back("\xD1\x02\x03");
    objects.push_back("\x54Name");
    objects.push_back("\x53One");
    QByteArray shared = binaryList(objects);
    const std::optional<QVariant> v = platform::plist::fromData(shared);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->toList().size(), 200);
    // The last element is looked at, so sharing must give every place its full contents and not
    // only the first.
    EXPECT_EQ(v->toList().value(199).toMap().value("Name"), QVariant("One"));
}
