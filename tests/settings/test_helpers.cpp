/*
 * Checks the Helpers functions mostly through tables of input and expected text. Formatting tests
 * run their table once under each of several default locales, with a guard that sets the locale
 * and puts the old one back, so digits and calendars of the user's region cannot leak into the
 * texts. Path functions that work on text alone get plain strings, while the search for a free
 * file name uses real files in a temporary folder. Lookups of system folders run against a
 * replaced set of folders.
 */
#include "TestEnvironment.h"
#include "settings/Helpers.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Runs every check once under each of these default locales: the texts must not change.
const char* const kLocales[] = {"C", "de_DE", "th_TH@calendar=buddhist", "ar_EG"};

// Changes the process-wide default locale for one scope. Inside a loop the guard ends with each
// pass, so the next pass starts from the original locale again.
struct LocaleGuard {
    // Filled in before the constructor body runs, so it holds the previous default and not the one
    // being set.
    QLocale saved = QLocale();
    explicit LocaleGuard(const char* name) { QLocale::setDefault(QLocale(QString::fromLatin1(name))); }
    ~LocaleGuard() { QLocale::setDefault(saved); }
};

}   // namespace

TEST(Helpers, CapacityString)
{
    // The unit is picked from the exact byte count and the number rounded afterwards. 1048575 is
    // one byte short of a megabyte, so it stays in KB and 1023.999 rounds to "1024.00 KB". Zero
    // has no unit, and one byte is singular.
    struct {
        quint64 n;
        const char* text;
    } const cases[] = {
        {0, "0"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048575, "1024.00 KB"},
        {1048576, "1.00 MB"},
        {1073741823, "1024.00 MB"},
        {1073741824, "1.00 GB"},
        {5000000000ull, "4.66 GB"},
    };
    for (const char* loc : kLocales) {
        LocaleGuard g(loc);
        for (const auto& c : cases)
            EXPECT_EQ(Helpers::CapacityString(c.n), c.text) << c.n << " in " << loc;
    }
}

TEST(Helpers, StringOfTime)
{
    // Milliseconds are cut, not rounded: 59999 is still "0:59". The hour appears only from 3600000
    // on, without padding. Negative input is not treated specially: -61000 is -61 s, and division
    // toward zero leaves -1 minute and -1 second.
    struct {
        qint32 ms;
        const char* text;
    } const cases[] = {
        {0, "0:00"},          {59999, "0:59"},        {60000, "1:00"},   {3599999, "59:59"},
        {3600000, "1:00:00"}, {36000000, "10:00:00"}, {-61000, "-1:-1"},
    };
    for (const char* loc : kLocales) {
        LocaleGuard g(loc);
        for (const auto& c : cases)
            EXPECT_EQ(Helpers::stringOfTime(c.ms), c.text) << c.ms << " in " << loc;
    }
}

TEST(Helpers, StringWithSeconds)
{
    // Unlike stringOfTime this rounds to whole seconds first and pads the leading field. 59.5
    // becomes 60 and carries into "01:00"; 3599.5 becomes 3600 and brings in the hour. NaN reads
    // as zero.
    struct {
        double s;
        const char* text;
    } const cases[] = {
        {0, "00:00"},      {59.4, "00:59"},      {59.5, "01:00"},
        {3599.4, "59:59"}, {3599.5, "01:00:00"}, {std::nan(""), "00:00"},
    };
    for (const char* loc : kLocales) {
        LocaleGuard g(loc);
        for (const auto& c : cases)
            EXPECT_EQ(Helpers::stringWithSeconds(c.s), c.text) << c.s << " in " << loc;
    }
    // Values beyond the int range and infinities give a text instead of undefined behaviour.
    for (double x : {1e300, -1e300, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(Helpers::stringWithSeconds(x).isEmpty());
    // Infinity is held at the largest int, 2147483647 s: 596523 hours take 2147482800, and the 847
    // s left are 14 minutes and 7 seconds.
    EXPECT_EQ(Helpers::stringWithSeconds(std::numeric_limits<double>::infinity()), "596523:14:07");
}

TEST(Helpers, IsEmpty)
{
    // Spaces, tabs and the no-break space count as blank, but a line break does not, so a text of
    // just "\n" is not empty. An absent value is.
    struct {
        std::optional<QString> s;
        bool blank;
    } const cases[] = {
        {std::nullopt, true},   {QString(""), true},     {QString(" \t"), true},      {QString("\u00A0"), true},
        {QString("\n"), false}, {QString(" a "), false}, {QString("\u2003x"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Helpers::IsEmpty(c.s), c.blank) << (c.s ? c.s->toStdString() : "nil");
}

TEST(Helpers, GuidIsANewUpperCaseUuidText)
{
    // Anchored at both ends, so braces around the id or lower-case digits would fail.
    const QRegularExpression form("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    const QString a = Helpers::guid(), b = Helpers::guid();
    EXPECT_TRUE(form.match(a).hasMatch()) << a.toStdString();
    EXPECT_NE(a, b);
}

TEST(Helpers, Iso8601OffsetHasNoColonInAnyLocale)
{
    // The moment is 14 November 2023, 22:13:20 UTC, which is already 15 November, 03:43:20 in
    // Kolkata. The prefix checked below fits both days; a Buddhist calendar would give the year
    // 2566. The half-hour zone also puts minutes into the offset.
    const QDateTime moment = QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone("Asia/Kolkata"));
    const QRegularExpression form(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{4}$)");
    for (const char* loc : kLocales) {
        LocaleGuard g(loc);
        const QString text = iso8601DatetimeString(moment);
        EXPECT_TRUE(form.match(text).hasMatch()) << text.toStdString() << " in " << loc;
        EXPECT_TRUE(text.startsWith("2023-11-1")) << "Gregorian year: " << text.toStdString();
        EXPECT_TRUE(form.match(iso8601DatetimeString()).hasMatch());
    }
    const QDateTime now = QDateTime::currentDateTime();
    const QString nowText = iso8601DatetimeString(std::nullopt);
    // Just the date is compared, since the clock may move on between the two calls.
    EXPECT_EQ(nowText.left(10), now.toString("yyyy-MM-dd"));
}

TEST(Helpers, StringOfDateIsGregorianInAnyLocale)
{
    const QDateTime moment = QDateTime::fromSecsSinceEpoch(1700000000);
    // No date gives an empty text, not today's date, unlike iso8601DatetimeString, which falls
    // back to the present.
    EXPECT_EQ(Helpers::stringOfDate(std::nullopt), "");
    for (const char* loc : kLocales) {
        LocaleGuard g(loc);
        EXPECT_TRUE(Helpers::stringOfDate(moment).contains("2023")) << loc;
    }
}

TEST(Helpers, IncrementedPathSkipsTakenNames)
{
    QTemporaryDir dir;
    const QString p = dir.filePath("Thunder.mp3");
    // A free name comes back unchanged. The function does not create the file, which is why the
    // test writes each name itself before asking again.
    EXPECT_EQ(Helpers::incramentFilePathIfExists(p).value_or(""), p);
    testsupport::writeFile(p, "x");
    EXPECT_EQ(Helpers::incramentFilePathIfExists(p).value_or(""), dir.filePath("Thunder (1).mp3"));
    testsupport::writeFile(dir.filePath("Thunder (1).mp3"), "x");
    // The original path is asked for again, and the number counts up from it until a name is free;
    // it goes before the extension.
    EXPECT_EQ(Helpers::incramentFilePathIfExists(p).value_or(""), dir.filePath("Thunder (2).mp3"));
    const QString bare = dir.filePath("README");
    testsupport::writeFile(bare, "x");
    // Without an extension the number goes at the end.
    EXPECT_EQ(Helpers::incramentFilePathIfExists(bare).value_or(""), dir.filePath("README (1)"));
    EXPECT_FALSE(Helpers::incramentFilePathIfExists(std::nullopt).has_value());
}

TEST(Helpers, SmallTextHelpers)
{
    EXPECT_EQ(Helpers::sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The text is encoded as UTF-8 before it is written as hex: "é" gives c3 a9 and "!" gives 21.
    EXPECT_EQ(Helpers::hexString("é!"), "c3a921");
    EXPECT_EQ(Helpers::decodeHex("c3a921"), "é!");
    // The ten separator and wildcard characters between the letters are dropped, not replaced, so
    // names that differ only in them become equal.
    EXPECT_EQ(Helpers::safeFilename("a/b\\c?d%e*f|g\"h<i>j:k"), "abcdefghijk");
    EXPECT_EQ(Helpers::safeString(std::nullopt), "");
    EXPECT_EQ(Helpers::MIMETypeForExtension("mp3").value_or(""), "audio/mpeg");
    EXPECT_FALSE(Helpers::MIMETypeForExtension("nosuchextension").has_value());
    const QColor c = Helpers::colorWithRedGreenBlueAlpha(255, 0, 51, 255);
    EXPECT_EQ(c.red(), 255);
    EXPECT_EQ(c.blue(), 51);
}

TEST(Helpers, PreferencesFolderIsTheConfigFolder)
{
    testsupport::TempFolders folders;
    EXPECT_EQ(Helpers::GetPreferencesDirectory().value_or(""), folders.config());
    // Works on a copy, so the folders object keeps its own config path.
    platform::Folders none = folders.folders();
    none.config.clear();
    // The override needs a name: an unnamed temporary would be destroyed at the end of this line,
    // before the check.
    const platform::FoldersOverride noConfig(none);
    EXPECT_FALSE(Helpers::GetPreferencesDirectory().has_value());
}

TEST(Helpers, TypeLookupsKeyPathsAndFolderCodes)
{
    EXPECT_EQ(Helpers::UTITypeForExtension("mp3").value_or(""), "audio/mpeg");
    EXPECT_FALSE(Helpers::descriptionForExtension("mp3").value_or("").isEmpty());
    EXPECT_EQ(Helpers::descriptionForExtension("mp3"), Helpers::fullDescriptionForExtension("mp3"));
    EXPECT_FALSE(Helpers::fullDescriptionForExtension("nosuchextension").has_value());

    const QVariantList tracks{QVariantMap{{"info", QVariantMap{{"name", "Thunder"}}}},
                              QVariantMap{{"info", QVariantMap{{"name", "Rain"}}}}};
    // The key path goes down one map per dot, so "info.name" reaches the text. Plain "name" finds
    // nothing, because the outer maps hold just "info".
    EXPECT_TRUE(Helpers::inArray("Rain", tracks, "info.name"));
    EXPECT_FALSE(Helpers::inArray("Snow", tracks, "info.name"));
    EXPECT_FALSE(Helpers::inArray("Rain", tracks, "name"));

    testsupport::TempFolders folders;
    // Both numbers must match: the two checks below change one each and get no folder.
    EXPECT_EQ(Helpers::findSystemFolderType(0x70726566, -32763).value_or(""), folders.config());
    EXPECT_FALSE(Helpers::findSystemFolderType(0x70726566, -32766).has_value()) << "another domain";
    EXPECT_FALSE(Helpers::findSystemFolderType(0x64657371, -32763).has_value()) << "another folder type";
}

TEST(Helpers, ParentFoldersAndRelativePaths)
{
    // Slashes at the end do not count as a component, so "/a/b/" has the parent "/a" and not
    // "/a/b". The root is its own parent, and a lone relative name has an empty one.
    struct {
        const char* path;
        const char* parent;
    } const parents[] = {
        {"/a/b/c.txt", "/a/b"}, {"/a/b/", "/a"}, {"/a//", "/"}, {"/a", "/"}, {"/", "/"},
        {"a/b", "a"},           {"b", ""},       {"b/", ""},    {"", ""},    {"/ü/ñ é", "/ü"},
    };
    for (const auto& c : parents)
        EXPECT_EQ(Helpers::deletingLastPathComponent(c.path), c.parent) << c.path;

    // The results are the receiver with the parent of the second path taken off its front. For
    // "/a/b/x" that parent is "/a/b", leaving "/c.txt"; for "/a/b/" it is "/a", leaving
    // "/b/c.txt"; for "/file" it is "/", so the leading slash goes. An empty parent leaves the
    // receiver as it was.
    struct {
        const char* receiver;
        const char* path;
        const char* out;
    } const relative[] = {
        {"/a/b/c.txt", "/a/b/x", "/c.txt"},   {"/a/b/c.txt", "/a/b/", "/b/c.txt"},
        {"/photos/x", "/file", "photos/x"},   {"/a/b.c/d.mp3", "file.txt", "/a/b.c/d.mp3"},
        {"/a/b.c/d.mp3", "", "/a/b.c/d.mp3"},
    };
    for (const auto& c : relative)
        EXPECT_EQ(Helpers::relativePathTo(c.receiver, c.path), c.out) << c.receiver << " to " << c.path;
}

TEST(Helpers, LexicalCleanUpNeverClimbsAboveTheTop)
{
    // Works on the text alone, without looking at the disk. Each ".." removes the component before
    // it, as F00 in the first row, and is dropped when there is none. The result starts with a
    // slash even for relative or empty input, and has none at the end.
    struct {
        const char* in;
        const char* out;
    } const cases[] = {
        {"/iPod_Control/./Music//F00/../F01/x.mp3", "/iPod_Control/Music/F01/x.mp3"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"relative/..", "/"},
        {"", "/"},
        {"a/b/", "/a/b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Helpers::lexicallyCleanPath(c.in), c.out) << c.in;
}

TEST(Helpers, AppendPathComponentJoinsWithOneSlash)
{
    // An empty base adds no slash, so the result stays relative even when the component starts
    // with one. Repeated slashes inside a component are merged, and an empty component returns the
    // base without its trailing slash, except for the root.
    struct {
        const char* base;
        const char* component;
        const char* out;
    } const cases[] = {
        {"/var/mobile/Media", "iTunes_Control/Music/F00/A.mp3", "/var/mobile/Media/iTunes_Control/Music/F00/A.mp3"},
        {"/var/mobile/Media/", "/F00/A.mp3", "/var/mobile/Media/F00/A.mp3"},
        {"/home/u/Music", "/Artist//Album/01 Song.mp3", "/home/u/Music/Artist/Album/01 Song.mp3"},
        {"/", "/Artist/Song.mp3", "/Artist/Song.mp3"},
        {"/", "Ringtones", "/Ringtones"},
        {"", "F00/A.mp3", "F00/A.mp3"},
        {"", "/F00/A.mp3", "F00/A.mp3"},
        {"/var/mobile/Media/", "", "/var/mobile/Media"},
        {"/", "", "/"},
        {"", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Helpers::appendPathComponent(c.base, c.component), c.out) << c.base << " + " << c.component;
}
