/*
 * Runs the library file's own property list reader and writer, readXml and writeXml, side by side
 * with the shared ones in platform::plist, which the tests take as the measure. A value goes
 * through a writer and back through both readers, or hand-written XML goes straight into them, and
 * the results are compared. readXml answers std::nullopt for forms it does not take on, and those
 * belong to the shared reader. Two further checks cover xmlNestingWithin, which bounds depth from
 * the text alone, and storedText, which predicts how a text comes back from a file.
 */
#include "itunes/LibraryPlist.h"
#include "platform/Plist.h"

#include <QDateTime>
#include <QVariantList>
#include <QVariantMap>

#include <gtest/gtest.h>

using namespace itunes::libraryplist;

namespace {

// The values are picked for what a careless writer or reader would lose. 9007199254740993 is 2^53
// + 1, which a double cannot hold, so a detour through floating point would give ...992. The bytes
// get an explicit length of 10 because they begin with a NUL, and the date is a leap day. The
// deepest containers lie at level three: the root dictionary, "Nested", and the lists and
// dictionaries in it. The nesting test below counts on that depth.
QVariant sample()
{
    return QVariantMap{
        {"Text", "plain"},
        {"Markup", "a < b && c > d \"quoted\" 'single'"},
        {"Lines", "one\ntwo\tthree"},
        {"Accents", QString::fromUtf8("Été, ÆØÅ, 東京, \xF0\x9F\x8E\xB5")},
        {"Empty", ""},
        {"Zero", 0},
        {"Negative", qlonglong(-42)},
        {"Big", qlonglong(9007199254740993LL)},
        {"Real", 2.5},
        {"Yes", true},
        {"No", false},
        {"When", QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58), Qt::UTC)},
        {"Bytes", QByteArray("\x00\x01\xFFpayload", 10)},
        {"Nothing", QVariantMap{}},
        {"None", QVariantList{}},
        {"Nested", QVariantList{QVariantMap{{"Track ID", 1}}, QVariantList{"x", 2}, QVariantMap{}}},
        {"", "empty key"},
    };
}

}   // namespace

TEST(LibraryPlist, ReadsWhatBothWritersWriteAsTheSharedReaderDoes)
{
    const QVariant value = sample();
    // Both writers' output goes through both readers, so a mistake that a writer and its own
    // reader share still shows up against the other pair.
    for (const QByteArray& xml : {writeXml(value), platform::plist::toXml(value)}) {
        const std::optional<QVariant> fast = readXml(xml);
        const std::optional<QVariant> shared = platform::plist::fromData(xml);
        // ASSERT and not EXPECT, as the optionals are dereferenced below; the start of the XML is
        // printed to show which writer's output failed.
        ASSERT_TRUE(fast.has_value()) << xml.left(300).toStdString();
        ASSERT_TRUE(shared.has_value());
        EXPECT_EQ(*fast, *shared);
        EXPECT_EQ(*fast, value);
    }
}

// Writers of other systems may begin the file with a UTF-8 byte order mark, which XML allows.
TEST(LibraryPlist, ALeadingByteOrderMarkIsReadPast)
{
    const QByteArray xml = writeXml(sample());
    const std::optional<QVariant> fast = readXml("\xEF\xBB\xBF" + xml);
    const std::optional<QVariant> shared = platform::plist::fromData("\xEF\xBB\xBF" + xml);
    ASSERT_TRUE(fast.has_value());
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(*fast, sample());
    EXPECT_EQ(*shared, sample());
    // Only at the very start.
    EXPECT_EQ(readXml(xml.left(xml.indexOf("<plist")) + "\xEF\xBB\xBF" + xml.mid(xml.indexOf("<plist"))), std::nullopt);
}

TEST(LibraryPlist, TextEdgesSurviveTheRoundTrip)
{
    // XML 1.0 has no place for most control characters, lone surrogates or U+FFFF, so each such
    // unit comes back as one U+FFFD. In the "pair" case D83C DFB5 is a proper pair and stays,
    // while DC00 D800 stands in the wrong order and becomes two replacements. The repeated text
    // takes 2 + 5 + 4 = 11 bytes a round once "&" is escaped, 33000 in all, and the 20000
    // ampersands take 100000.
    const struct {
        QString written;
        QString read;
    } cases[] = {
        {"carriage\rreturn", "carriage\rreturn"},
        {"windows\r\nline", "windows\r\nline"},
        {QString("nul") + QChar(0) + "bell\a", QString("nul") + QChar(0xFFFD) + "bell" + QChar(0xFFFD)},
        {QString("lone ") + QChar(0xD800) + " surrogate", QString("lone ") + QChar(0xFFFD) + " surrogate"},
        {QString("non") + QChar(0xFFFF) + "char", QString("non") + QChar(0xFFFD) + "char"},
        {QString("pair") + QChar(0xD83C) + QChar(0xDFB5) + QChar(0xDC00) + QChar(0xD800),
         QString("pair") + QChar(0xD83C) + QChar(0xDFB5) + QChar(0xFFFD) + QChar(0xFFFD)},
        {"]]> &amp; literally", "]]> &amp; literally"},
        // Longer than the writer's first buffer, in one text: it grows in the middle of one.
        {QString::fromUtf8("\xC3\xA9&\xF0\x9F\x8E\xB5").repeated(3000),
         QString::fromUtf8("\xC3\xA9&\xF0\x9F\x8E\xB5").repeated(3000)},
        // Markup characters, five bytes each once written, longer than that buffer.
        {QString(20000, QChar('&')), QString(20000, QChar('&'))},
    };
    for (const auto& c : cases) {
        // The text stands both as a key and as a list item, so escaping and reading are checked in
        // both places.
        const QVariant value = QVariantMap{{c.written, QVariantList{c.written}}};
        const std::optional<QVariant> back = readXml(writeXml(value));
        ASSERT_TRUE(back.has_value()) << c.written.toStdString();
        EXPECT_EQ(*back, (QVariantMap{{c.read, QVariantList{c.read}}})) << c.written.toStdString();
        // storedText must agree with a real round trip, so that a text in memory can be compared
        // with one read from a file.
        EXPECT_EQ(storedText(c.written), c.read) << c.written.toStdString();
    }
}

TEST(LibraryPlist, ReadsReferencesCommentsAndLineEnds)
{
    // By hand, with forms the writers need not produce: named, decimal and hexadecimal references,
    // comments between entries, and base64 broken over lines. AAEC gives the bytes 0, 1, 2 and
    // Aw== the byte 3; the line ends and blanks around them do not count.
    const QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"x.dtd\">\r\n"
                           "<!-- written by hand -->\r\n"
                           "<plist version=\"1.0\"><dict>\r\n"
                           "  <key>a&amp;b</key><string>&lt;&#233;&#x1F3B5;&gt;</string>\r\n"
                           "  <!-- between -->\r\n"
                           "  <key>crlf</key><string>x\r\ny\rz</string>\r\n"
                           "  <key>empty</key><string/>\r\n"
                           "  <key>int</key><integer> -7 </integer>\r\n"
                           "  <key>data</key><data>\r\n  AAEC\r\n  Aw==\r\n</data>\r\n"
                           "</dict></plist>\r\n";
    const std::optional<QVariant> v = readXml(xml);
    ASSERT_TRUE(v.has_value());
    const QVariantMap m = v->toMap();
    EXPECT_EQ(m.value("a&b").toString(), QString::fromUtf8("<é\xF0\x9F\x8E\xB5>"));
    // An XML parser that follows the standard turns "\r\n" and a lone "\r" into "\n". Neither
    // reader here does, and they must stay alike in this, or a text would depend on which of them
    // read the file.
    EXPECT_EQ(m.value("crlf").toString(), "x\r\ny\rz") << "line ends kept as the shared reader keeps them";
    EXPECT_EQ(platform::plist::fromData(xml)->toMap().value("crlf"), m.value("crlf"));
    // A missing key would give an invalid QVariant, which differs from this empty string, so the
    // check also proves that the entry was read.
    EXPECT_EQ(m.value("empty"), QVariant(QString("")));
    EXPECT_EQ(m.value("int"), QVariant(qlonglong(-7)));
    EXPECT_EQ(m.value("data").toByteArray(), QByteArray("\x00\x01\x02\x03", 4));
}

TEST(LibraryPlist, LeavesOtherFormsToTheSharedReader)
{
    // Some of these are valid property lists and some are broken; for the fast reader it comes to
    // the same, since std::nullopt only says that it does not answer for the file. What matters is
    // that it does not guess: "012" must not become 12 here if it is 10 elsewhere. The text with a
    // NUL is given its length of 42, as a plain literal would end after "nul", and the list would
    // then test a truncated file instead.
    const QByteArray cases[] = {
        "",
        "bplist00\x01\x02",
        "<plist><string><![CDATA[x]]></string></plist>",
        "<!DOCTYPE plist [<!ENTITY e \"boom\">]><plist><string>&e;</string></plist>",
        "<!DOCTYPE plist \"-//x\" !y\"><plist><string>quote \" ></string></plist>",   // an unpaired quote
        "<plist><dict><key>a\xff</key><string>x</string></dict></plist>",             // a key that is not UTF-8
        "<plist><dict><key>a&amp;\xdf</key><string>x</string></dict></plist>",
        "<plist><string>&unknown;</string></plist>",
        "<plist><string>&#0;</string></plist>",   // no NUL, not even as a reference
        "<plist><string>a</string!</plist>",      // a closing tag without its end
        "<plist><integer>0x10</integer></plist>",
        "<plist><integer>99999999999999999999</integer></plist>",
        "<plist><integer>012</integer></plist>",   // octal to the shared reader
        "<plist><integer>-00</integer></plist>",
        QByteArray("<plist><string>nul\0inside</string></plist>", 42),
        "<plist><date>2024-02-30T00:00:00Z</date></plist>",
        "<plist><date>2024-02-03T00:00:00.5Z</date></plist>",
        "<plist><date>2024-02-03T00:00:00Z\f</date></plist>",   // not an XML blank
        "<plist><dict><string>no key</string></dict></plist>",
        "<plist><dict><key>k</key></dict></plist>",
        "<plist><string kind=\"x\">attribute</string></plist>",
        "<plist><array><string>unclosed</array></plist>",
        "<plist><string>a</string><string>b</string></plist>",
        "<plist><string>ok</string></plist> trailing",
        "<plist><data>!!!</data></plist>",
        "<plist><data>AAECAw</data></plist>",   // not padded to whole groups of four
        "<plist><data>AA==AAAA</data></plist>",
        "<plist><string>cut",
    };
    for (const QByteArray& xml : cases)
        EXPECT_EQ(readXml(xml), std::nullopt) << xml.toStdString();
}

TEST(LibraryPlist, DeepNestingIsBounded)
{
    // The document is well formed and closed level by level, so depth is the one thing that can
    // make the reader decline it.
    QByteArray xml = "<plist>";
    for (int i = 0; i < 2000; ++i)
        xml += "<array>";
    for (int i = 0; i < 2000; ++i)
        xml += "</array>";
    xml += "</plist>";
    EXPECT_EQ(readXml(xml), std::nullopt);
}

TEST(LibraryPlist, NestingIsCountedAsTheSharedReaderNestsIt)
{
    // An array or dict counts from its opening tag to its closing tag, and a self-closed one does
    // not count at all. So array, dict, "<array/>" is two deep, while the same with
    // "<array></array>" is three. In the quote case the first ">" ends the tag although a quote is
    // open, and two more arrays follow, which makes three. An opening tag cut off by the end of
    // the text counts as well.
    const struct {
        const char* what;
        QByteArray xml;
        bool within;   // at most 2 deep
    } cases[] = {
        {"two deep", "<plist><array><dict><key>a</key><array/></dict></array></plist>", true},
        {"three deep", "<plist><array><dict><key>a</key><array></array></dict></array></plist>", false},
        {"siblings do not add up", "<plist><array><array></array><array></array><dict></dict></array></plist>", true},
        {"empty elements are not opened", "<plist><array><array/><array /><dict/></array></plist>", true},
        {"attributes", "<plist><array kind=\"x\"><dict a='1'><array></array></dict></array></plist>", false},
        {"a quote does not hide the end of a tag", "<plist><array a='><array><array></array></array></array>'></plist>",
         false},
        {"closing tags in comments close nothing",
         "<plist><array><!-- </array> --><array><!-- </array> --><array></array></array></array></plist>", false},
        {"opening tags in comments open nothing", "<plist><array><!-- <array><array> --></array></plist>", true},
        {"nor in CDATA sections", "<plist><array><string><![CDATA[<array><array></array>]]></string></array></plist>",
         true},
        {"nor in processing instructions", "<plist><array><?x <array><array> ?></array></plist>", true},
        {"other names", "<plist><array><arrays><dictionary><array></array></dictionary></arrays></array></plist>",
         true},
        {"an unknown closing name closes nothing", "<plist><array><array></arrayx><array></array></array></plist>",
         false},
        {"an unclosed tag at the end", "<plist><array><array><array a", false},
        {"no markup", "just text", true},
        {"", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::plist::xmlNestingWithin(c.xml, 2), c.within) << c.what;
    // A real library text ties the count to the writer's output: sample() is exactly three deep,
    // so a limit of 3 holds and 2 does not.
    const QByteArray library = writeXml(sample());
    EXPECT_TRUE(platform::plist::xmlNestingWithin(library, 3));
    EXPECT_FALSE(platform::plist::xmlNestingWithin(library, 2));
}

TEST(LibraryPlist, WritesDatesReadersAccept)
{
    // Three dates that need a decision when written: an invalid one becomes the start of 2001, a
    // year of five digits is held to 9999, and 12:00 at an offset of 3600 seconds is written as
    // 11:00 UTC.
    const QVariantList dates = {QDateTime(), QDateTime(QDate(12000, 1, 1), QTime(0, 0), Qt::UTC),
                                QDateTime(QDate(2020, 6, 1), QTime(12, 0), Qt::OffsetFromUTC, 3600)};
    const std::optional<QVariant> back = readXml(writeXml(dates));
    ASSERT_TRUE(back.has_value());
    const QVariantList read = back->toList();
    ASSERT_EQ(read.size(), 3);
    EXPECT_EQ(read[0].toDateTime(), QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
    EXPECT_EQ(read[1].toDateTime().date().year(), 9999);
    EXPECT_EQ(read[2].toDateTime(), QDateTime(QDate(2020, 6, 1), QTime(11, 0), Qt::UTC));
}

TEST(LibraryPlist, TheSharedReaderRefusesDatesItWouldChangeWhereTheFastOneReadsThem)
{
    // The limits are tested to the second. Counted from 2001-01-01 UTC, the first date the shared
    // reader takes is -2^31 + 1 seconds and the last is 2^31 - 2; one second further on either
    // side is refused. The fast reader takes all six.
    const struct {
        QByteArray text;
        QDateTime when;
        bool sharedReads;
    } cases[] = {
        {"1900-01-01T00:00:00Z", QDateTime(QDate(1900, 1, 1), QTime(0, 0), Qt::UTC), false},
        {"1932-12-13T20:45:52Z", QDateTime(QDate(1932, 12, 13), QTime(20, 45, 52), Qt::UTC), false},
        {"1932-12-13T20:45:53Z", QDateTime(QDate(1932, 12, 13), QTime(20, 45, 53), Qt::UTC), true},
        {"2069-01-19T03:14:06Z", QDateTime(QDate(2069, 1, 19), QTime(3, 14, 6), Qt::UTC), true},
        {"2069-01-19T03:14:07Z", QDateTime(QDate(2069, 1, 19), QTime(3, 14, 7), Qt::UTC), false},
        {"2100-06-30T12:00:00Z", QDateTime(QDate(2100, 6, 30), QTime(12, 0), Qt::UTC), false},
    };
    for (const auto& c : cases) {
        const QByteArray xml = "<plist><dict><key>Play Date UTC</key><date>" + c.text + "</date></dict></plist>";
        const std::optional<QVariant> fast = readXml(xml);
        ASSERT_TRUE(fast.has_value()) << c.text.toStdString();
        EXPECT_EQ(fast->toMap().value("Play Date UTC").toDateTime(), c.when) << c.text.toStdString();
        QString why;
        const std::optional<QVariant> shared = platform::plist::fromData(xml, &why);
        EXPECT_EQ(shared.has_value(), c.sharedReads) << c.text.toStdString();
        // Where the shared reader answers it must agree with the fast one, and where it refuses,
        // the reason has to mention the date, so that a refusal for another cause does not pass.
        if (shared) {
            EXPECT_EQ(*shared, *fast) << c.text.toStdString();
        } else {
            EXPECT_TRUE(why.contains("date")) << why.toStdString();
        }
    }
}
