#include "TestEnvironment.h"
#include "platform/BundleInfo.h"
#include "platform/Folders.h"
#include "platform/Plist.h"
#include "platform/UserDefaults.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <plist/plist.h>
#include <sys/stat.h>

TEST(Plist, XmlRoundTripKeepsKindsAndValues)
{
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
    plist_dict_set_item(root, "PID", plist_new_uint(static_cast<uint64_t>(-42LL)));
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(root, &bin, &len);
    QByteArray data(bin, static_cast<int>(len));
    free(bin);
    plist_free(root);
    auto v = platform::plist::fromData(data);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->toMap().value("Serial Number").toString(), "8K1234");
    EXPECT_EQ(v->toMap().value("PID").toLongLong(), -42);
}

TEST(Plist, GarbageIsNoPropertyList)
{
    for (const QByteArray& bad : {QByteArray(), QByteArray("not a plist"), QByteArray("bplist00\x01\x02", 10),
                                  QByteArray("<?xml version=\"1.0\"?><plist><dict><key>a</key>")}) {
        EXPECT_FALSE(platform::plist::fromData(bad).has_value()) << bad.toStdString();
    }
}

TEST(Plist, ControlCharactersAreReplacedSoStrictReadersAcceptTheFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("out.plist");
    ASSERT_TRUE(platform::plist::writeFile(path, QVariantMap{{"Name", QString("bad\x01\x1f text\ttab\nline")}}));
    auto back = platform::plist::readFile(path);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->toMap().value("Name").toString(), QString("bad\uFFFD\uFFFD text\ttab\nline"));
    QProcess py;
    py.start("python3", {"-c", "import plistlib,sys; print(plistlib.load(open(sys.argv[1],'rb'))['Name'].count('\\ufffd'))",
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
        d.setObject("s", QString("a, b"));
        d.setObject("list", QStringList{"file://localhost/x.xml"});
        EXPECT_TRUE(d.synchronize());
    }
    platform::UserDefaults again(dir.path(), "com.example.test");
    EXPECT_TRUE(again.contains("flag"));
    EXPECT_TRUE(again.boolForKey("flag"));
    EXPECT_EQ(again.integerForKey("n"), -7);
    EXPECT_EQ(again.stringForKey("s"), "a, b");
    EXPECT_EQ(again.stringArrayForKey("list"), QStringList{"file://localhost/x.xml"});
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("com.example.test.ini")));
}

TEST(UserDefaults, OtherDomainsLiveBesideTheApplicationsOwn)
{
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
    EXPECT_FALSE(platform::bundleValue("NoSuchKey").isValid());
}

TEST(Folders, PrivateTemporaryFolderIsOwnerOnly)
{
    const QString t = platform::privateTempFolder();
    ASSERT_FALSE(t.isEmpty());
    EXPECT_EQ(t, platform::privateTempFolder());
    struct stat st {};
    ASSERT_EQ(stat(t.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(t, QString("/tmp"));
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
        offsets.push_back(static_cast<quint32>(out.size()));
        if (i + 1 < levels) {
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
    put64(8, levels);
    put64(16, 0);
    put64(24, table);
    return out + trailer;
}

} // namespace

TEST(Plist, DeepOrCyclicNestingIsRefusedInsteadOfExhaustingTheStack)
{
    struct {
        const char* what;
        QByteArray data;
        bool readable;
    } const cases[] = {
        {"shallow binary", nestedBinary(10), true},
        {"binary at the limit", nestedBinary(platform::plist::kMaxNesting), true},
        {"binary 100,000 deep", nestedBinary(100000), false},
        {"binary that refers back to itself", nestedBinary(3, true), false},
        {"XML 1,000,000 deep", "<plist>" + QByteArray("<array>").repeated(1000000) +
                                   QByteArray("</array>").repeated(1000000) + "</plist>", false},
        {"shallow XML", "<plist><array><array><string>x</string></array></array></plist>", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::plist::fromData(c.data).has_value(), c.readable) << c.what;
    EXPECT_FALSE(platform::plist::binaryNestingWithin(QByteArray("bplist00") + QByteArray(32, '\xff'), 64))
        << "a trailer pointing outside the file";
}
