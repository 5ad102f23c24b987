/*
 * Pins down the file names built from a track's tags: which characters a tag loses, how the
 * pattern's tokens are filled in, how the path is tidied and how each component is cut to the file
 * system's limit. Tables give exact results first. A plain naming by successive replacements then
 * serves as the model that generated names must equal for thousands of random tags. The pattern
 * and the choice between folders and a flat name live in shared settings, which have to be right
 * before a name is asked for.
 */
#include "TransferFixture.h"
#include "settings/Helpers.h"

#include <QFileInfo>

#include <random>

using transfertest::makeTrack;
using transfertest::TransferTest;

namespace {

const QVariantMap kThunder{
    {"artist", "AC/DC"},
    {"album", "Live: 1991"},
    {"title", "Thunder"},
    {"trackNumber", 3},
    {"location", "iTunes_Control/Music/F00/ABCD.mp3"},
};

// Changes a copy, so kThunder stays as it is. A valid but empty text is stored, not removed, which
// lets the tables tell an empty tag from a missing one.
QVariantMap with(QVariantMap base, const QVariantMap& changes)
{
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.value().isValid())
            base.insert(it.key(), it.value());
        else
            base.remove(it.key());
    }
    return base;
}

const QVariant kRemove;   // an invalid value removes the key in with()

}   // namespace

TEST(TrackNaming, RemoveSpecialCharacters)
{
    struct {
        std::optional<QString> in;
        const char* out;
    } const cases[] = {
        {std::nullopt, ""},
        {QString(""), ""},
        {QString("AC/DC"), "ACDC"},
        {QString("Live: 1991"), "Live 1991"},
        {QString("100%% Pure"), "100 Pure"},
        {QString("100% Pure"), "100% Pure"},
        {QString("%%%"), "%"},
        // "/" goes before "%%" is looked for, "$" only after it.
        {QString("50%/%50"), "5050"},
        {QString("50%$%50"), "50%%50"},
        {QString("Ke$ha"), "Keha"},
        {QString("Back-in"), "Backin"},
        {QString("Rock & Roll"), "Rock  Roll"},
        {QString(" .Dots. and blanks "), " .Dots. and blanks "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TracksTransfer::removeSpecialCharacters(c.in), c.out) << (c.in ? c.in->toStdString() : "nil");
}

// Zero gives an empty text, so a track without a number leaves nothing in the name. The last case
// is the largest 32-bit value, which would turn negative if handled as signed.
TEST(TrackNaming, NumberText)
{
    struct {
        uint32_t n;
        const char* text;
    } const cases[] = {
        {0, ""}, {1, "01"}, {9, "09"}, {10, "10"}, {12, "12"}, {4294967295u, "4294967295"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TracksTransfer::getUIntAsPathString(c.n), c.text) << c.n;
}

// Once the tokens are filled in, a doubled slash becomes one, and then a slash with a blank after
// it loses the blank, each in a single pass. With neither number nor album, "/ACDC// Thunder"
// becomes "/ACDC/ Thunder" and then "/ACDC/Thunder". A pass does not look at its own result again,
// so three slashes leave two, and a pair formed by the second pass stays.
TEST_F(TransferTest, GeneratedNames)
{
    struct Case {
        const char* what;
        // When false the pattern is ignored and artist, album and title are joined by hyphens,
        // without folders.
        bool organized;
        const char* pattern;
        QVariantMap track;
        QString name;
    };
    // Names past the file system's 255 bytes a component.
    const QString x300(300, 'x'), a300(300, 'A');
    const QString kanji100 = QString(u'\u6F22').repeated(100);                      // 3 bytes each
    const QString guitars70 = QString::fromUtf8("\xF0\x9F\x8E\xB8").repeated(70);   // 4 bytes each
    // With the factory pattern the last component is then just a blank, which goes with the slash
    // before it, so nothing is left to name the file.
    const QVariantMap untitled = with(kThunder, {{"title", ""}, {"trackNumber", 0}});
    // The limit of 255 bytes includes the extension. Beside .mp3 there is room for 251 letters, 83
    // three-byte characters (249 bytes) or 62 four-byte ones (248 bytes), the latter being 124
    // UTF-16 units. The flat name spends 5 bytes on "ACDC-" and 4 on the extension, leaving 246
    // for the album. An extension too long to keep is cut at its end: "Thunder." takes 8 bytes,
    // leaving 247 letters or 82 lone surrogates of 3 bytes each.
    const Case cases[] = {
        {"factory pattern", true, "/$a/$b/$n $t", kThunder, "/ACDC/Live 1991/03 Thunder.mp3"},
        {"no track number: the blank after the slash goes", true, "/$a/$b/$n $t", with(kThunder, {{"trackNumber", 0}}),
         "/ACDC/Live 1991/Thunder.mp3"},
        {"missing track number reads as 0", true, "/$a/$b/$n $t", with(kThunder, {{"trackNumber", kRemove}}),
         "/ACDC/Live 1991/Thunder.mp3"},
        {"no album either: the doubled slash goes", true, "/$a/$b/$n $t",
         with(kThunder, {{"trackNumber", 0}, {"album", kRemove}}), "/ACDC/Thunder.mp3"},
        {"track 12", true, "/$a/$b/$n $t", with(kThunder, {{"trackNumber", 12}}), "/ACDC/Live 1991/12 Thunder.mp3"},
        {"disc 2", true, "/$a/$d-$n $t", with(kThunder, {{"disc_number", 2}}), "/ACDC/02-03 Thunder.mp3"},
        {"disc 0", true, "/$a/$d-$n $t", with(kThunder, {{"disc_number", 0}}), "/ACDC/-03 Thunder.mp3"},
        {"genre", true, "/$g/$t", with(kThunder, {{"genre", "Hard Rock/Metal"}}), "/Hard RockMetal/Thunder.mp3"},
        {"a token everywhere it occurs", true, "/$a/$a $t", kThunder, "/ACDC/ACDC Thunder.mp3"},
        {"unknown token stays", true, "/$a/$x $t", kThunder, "/ACDC/$x Thunder.mp3"},
        {"a \"$\" at the end stays", true, "/$t$", kThunder, "/Thunder$.mp3"},
        {"\"///\" in one pass", true, "///$t", kThunder, "//Thunder.mp3"},
        {"\"//\" pass before \"/ \" pass", true, "$a/ /$t", kThunder, "ACDC//Thunder.mp3"},
        {"\"$\" of a value removed", true, "/$a/$t", with(kThunder, {{"artist", "Ke$ha"}}), "/Keha/Thunder.mp3"},
        {"a title \"$b\" is not expanded", true, "/$a/$b/$t", with(kThunder, {{"title", "$b"}}),
         "/ACDC/Live 1991/b.mp3"},
        {"a pattern \"$\" before a value forms the later token", true, "/$$a", with(kThunder, {{"artist", "tom"}}),
         "/Thunderom.mp3"},
        {"... and \"$t\" is replaced before \"$b\"", true, "/$$t", with(kThunder, {{"title", "bob"}}),
         "/Live 1991ob.mp3"},
        {"%% of a title", true, "/$t", with(kThunder, {{"title", "100%% Pure"}}), "/100 Pure.mp3"},
        {"% of a title", true, "/$t", with(kThunder, {{"title", "100% Pure"}}), "/100% Pure.mp3"},
        {"no extension", true, "/$a/$t", with(kThunder, {{"location", "iTunes_Control/Music/F00/ABCD"}}),
         "/ACDC/Thunder"},
        {"last extension only", true, "/$t", with(kThunder, {{"location", "Music/x.tar.gz"}}), "/Thunder.gz"},
        {"not organized", false, "/$a/$b/$n $t", kThunder, "ACDC-Live 1991-Thunder.mp3"},
        {"not organized: hyphens and ampersands", false, "/$a/$b/$n $t",
         with(kThunder, {{"title", "Rock & Roll"}, {"album", "Back-in"}}), "ACDC-Backin-Rock  Roll.mp3"},
        {"not organized: missing values are empty", false, "/$a/$b/$n $t",
         with(kThunder, {{"artist", kRemove}, {"album", kRemove}, {"title", kRemove}}), "--.mp3"},
        {"\"..\" artist", true, "/$a/$b/$n $t", with(kThunder, {{"artist", ".."}}), "/_/Live 1991/03 Thunder.mp3"},
        {"\".\" album", true, "/$a/$b/$n $t", with(kThunder, {{"album", "."}}), "/ACDC/_/03 Thunder.mp3"},
        {"\"..\" title without extension", true, "/$a/$t",
         with(kThunder, {{"title", ".."}, {"location", "Music/ABCD"}}), "/ACDC/_"},
        {"\"..\" in the pattern", true, "/../$t", kThunder, "/_/Thunder.mp3"},
        {"\"...\" stays", true, "/$a/$t", with(kThunder, {{"artist", "..."}}), "/.../Thunder.mp3"},
        {"no title, no number, no extension: a placeholder", true, "/$a/$b/$n $t",
         with(untitled, {{"location", "Music/ABCD"}}), "/ACDC/Live 1991/_"},
        {"no title, no number: the placeholder before the extension", true, "/$a/$b/$n $t", untitled,
         "/ACDC/Live 1991/_.mp3"},
        {"an empty name altogether", true, "$t", with(untitled, {{"location", "Music/ABCD"}}), "_"},
        {"a NUL in a field", true, "/$a/$t", with(kThunder, {{"artist", QString("AC") + QChar(0) + "DC"}}),
         "/AC_DC/Thunder.mp3"},
        {"a long title keeps its extension", true, "/$a/$t", with(kThunder, {{"title", x300}}),
         "/ACDC/" + QString(251, 'x') + ".mp3"},
        {"three-byte characters end on a character", true, "/$a/$t", with(kThunder, {{"title", kanji100}}),
         "/ACDC/" + kanji100.left(83) + ".mp3"},
        {"a surrogate pair stays whole", true, "/$a/$t", with(kThunder, {{"title", guitars70}}),
         "/ACDC/" + guitars70.left(124) + ".mp3"},
        {"a folder of 86 three-byte characters is cut to 85", true, "/$a/$b/$t",
         with(kThunder, {{"album", kanji100.left(86)}}), "/ACDC/" + kanji100.left(85) + "/Thunder.mp3"},
        {"a long folder", true, "/$a/$b/$t", with(kThunder, {{"album", a300}}),
         "/ACDC/" + QString(255, 'A') + "/Thunder.mp3"},
        {"not organized: the joined name is cut", false, "", with(kThunder, {{"album", a300}}),
         "ACDC-" + QString(246, 'A') + ".mp3"},
        {"a NUL in the extension", true, "/$t", with(kThunder, {{"location", QString("Music/x.m") + QChar(0) + "p3"}}),
         "/Thunder.m_p3"},
        {"an extension too long to keep", true, "/$t", with(kThunder, {{"location", "Music/x." + x300}}),
         "/Thunder." + QString(247, 'x')},
        // A lone surrogate takes the three bytes of U+FFFD in the file system's name.
        {"an extension of lone surrogates too long to keep", true, "/$t",
         with(kThunder, {{"location", "Music/x." + QString(100, QChar(0xD800))}}),
         "/Thunder." + QString(82, QChar(0xD800))},
        {"a long title beside an extension of lone surrogates", true, "/$t",
         with(kThunder, {{"title", x300}, {"location", "Music/x." + QString(60, QChar(0xD800))}}),
         "/" + QString(74, 'x') + "." + QString(60, QChar(0xD800))},
    };
    for (const Case& c : cases) {
        Settings::settings().setTrackOrganized(c.organized);
        Settings::settings().setTransferFilePattern(c.pattern);
        EXPECT_EQ(TracksTransfer::generateTrackFileName(makeTrack(c.track)), c.name) << c.what;
    }
}

// The same track is named three times with only the settings changed in between, so a name or a
// parsed pattern kept from an earlier call would show. The first check relies on the settings the
// test starts with.
TEST_F(TransferTest, NamesFollowThePreferencesAsTheyChange)
{
    const TrackRecordPtr t = makeTrack(kThunder);
    EXPECT_EQ(TracksTransfer::generateTrackFileName(t), "/ACDC/Live 1991/03 Thunder.mp3");
    Settings::settings().setTransferFilePattern("/$b/$t");
    EXPECT_EQ(TracksTransfer::generateTrackFileName(t), "/Live 1991/Thunder.mp3");
    Settings::settings().setTrackOrganized(false);
    EXPECT_EQ(TracksTransfer::generateTrackFileName(t), "ACDC-Live 1991-Thunder.mp3");
}

namespace {

// The naming as plain string replacements one after another, with the components fitted one by
// one: what the one-pass naming must give for any pattern and any texts.
QString removeOneAfterAnother(QString s)
{
    // Each entry is removed everywhere before the next is looked for, so the order matters: "%:%"
    // becomes "%%" and then nothing, whereas "%$%" ends as "%%".
    for (const char* special : {"/", ":", "%%", "$", "-", "&"})
        s.remove(QString::fromLatin1(special));
    return s;
}

QString nameByReplacements(const QString& pattern, const QVariantMap& values)
{
    const auto text = [&](const char* key) { return removeOneAfterAnother(values.value(key).toString()); };
    const auto number = [&](const char* key) {
        const uint n = values.value(key).toUInt();
        return n == 0 ? QString() : n < 10 ? QString::asprintf("0%u", n) : QString::number(n);
    };
    QString name = pattern;
    // The order of these calls decides what happens when a "$" of the pattern lands before a
    // value. "$$a" with artist "tom" gives "$tom", whose "$t" is still to come and becomes the
    // title. "$$b" with album "abc" gives "$abc" and stays so, because "$a" is already done. A
    // value cannot bring in a token by itself, as text() has removed every "$" from it.
    name.replace("$a", text("artist"));
    name.replace("$t", text("title"));
    name.replace("$b", text("album"));
    name.replace("$g", text("genre"));
    name.replace("$n", number("trackNumber"));
    name.replace("$d", number("disc_number"));
    name.replace("//", "/");
    name.replace("/ ", "/");
    QString extension = QFileInfo(values.value("location").toString()).suffix();
    extension.replace(QChar(0), QLatin1Char('_'));
    const QString suffix = extension.isEmpty() ? QString() : "." + extension;
    // Added after the slashes are tidied and before the split, so it ends the last component. Its
    // NUL characters were replaced beforehand, so the text given to fitFileName() matches the end
    // of the name.
    name += suffix;
    name.replace(QChar(0), QLatin1Char('_'));
    QStringList parts = name.split('/');
    for (qsizetype i = 0; i < parts.size(); ++i) {
        QString& part = parts[i];
        if (i + 1 < parts.size()) {
            part = Helpers::fitFileName(part, QString());
        } else {
            // The last component always ends with the suffix, so taking off that length leaves the
            // base. An empty base gets a placeholder: "/ACDC/.mp3" becomes "/ACDC/_.mp3". Folder
            // components get none, since a leading slash makes the first one empty.
            QString base = part.left(part.size() - suffix.size());
            part = Helpers::fitFileName(base.isEmpty() ? QStringLiteral("_") : base, suffix);
        }
        // Such a component would mean the current or the parent folder and move the file
        // elsewhere. The whole component is compared, so a title of two dots is replaced only if
        // no extension follows.
        if (part == "." || part == "..")
            part = "_";
    }
    return parts.join('/');
}

}   // namespace

TEST_F(TransferTest, NamesAreWhatReplacingOneTokenAfterAnotherGives)
{
    // Patterns and texts drawn from the characters the naming treats apart, plus one of three
    // bytes in UTF-8, at lengths around the file system's limit.
    const QString alphabet = QString::fromUtf8("$$$atbgndx//.:%%-& \xE6\xBC\xA2");
    // The fixed seed makes a failing round come back on the next run with the same standard
    // library.
    std::mt19937 random(20261219);
    const auto draw = [&](int longest) {
        QString s;
        const int n = std::uniform_int_distribution<int>(0, longest)(random);
        for (int i = 0; i < n; ++i)
            s += alphabet[std::uniform_int_distribution<int>(0, static_cast<int>(alphabet.size()) - 1)(random)];
        return s;
    };
    Settings::settings().setTrackOrganized(true);
    QString pattern;
    for (int round = 0; round < 3000; ++round) {
        // Every tenth round draws up to 120 characters a value, enough to pass 255 bytes where
        // values share a component or hold many three-byte characters.
        const int longest = round % 10 == 0 ? 120 : 12;
        if (round % 10 == 0) {   // each change of the pattern is written out
            pattern = draw(16);
            Settings::settings().setTransferFilePattern(pattern);
        }
        // The track number covers nothing, one padded digit and two digits, and every third round
        // has a location without an extension. Braced values are evaluated left to right, so the
        // draws keep their order.
        const QVariantMap values{
            {"artist", draw(longest)},
            {"title", draw(longest)},
            {"album", draw(longest)},
            {"genre", draw(longest)},
            {"trackNumber", std::uniform_int_distribution<int>(0, 12)(random)},
            {"disc_number", std::uniform_int_distribution<int>(0, 2)(random)},
            {"location", round % 3 ? "Music/F00/ABCD.mp3" : "Music/F00/ABCD"},
        };
        ASSERT_EQ(TracksTransfer::generateTrackFileName(makeTrack(values)), nameByReplacements(pattern, values))
            << "pattern " << pattern.toStdString() << " values " << values.value("artist").toString().toStdString()
            << " | " << values.value("title").toString().toStdString() << " | "
            << values.value("album").toString().toStdString();
    }
}
