// The help manual names the program's controls, commands, menus, panes and items as the program
// shows them: every name it sets in bold is found among the texts of the running program.

#include "BrowserTestSupport.h"
#include "QtPrinters.h"

#include "app/main_window/TrackInfoPanel.h"
#include "app/windows/PrefController.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QTextDocumentFragment>

using namespace browsertest;

namespace {

// The names the manual sets in bold, as a reader sees them (entities decoded, blanks joined).
QStringList boldNamesOf(const QString& html)
{
    QStringList out;
    static const QRegularExpression bold("<b>(.*?)</b>", QRegularExpression::DotMatchesEverythingOption);
    for (auto it = bold.globalMatch(html); it.hasNext();) {
        const QString name = QTextDocumentFragment::fromHtml(it.next().captured(1)).toPlainText().simplified();
        if (!out.contains(name))
            out << name;
    }
    return out;
}

// A text as a name of the program: without its mnemonic marks and its blanks joined.
QString asName(QString text)
{
    text.remove(QRegularExpression("&(?=[^&])"));
    return text.simplified();
}

// Every text that the widgets below a root show a user: titles, labels, button and item texts,
// tool tips and placeholders.
void collectTexts(const QObject* root, QSet<QString>& into)
{
    const auto add = [&into](const QString& text) {
        if (!text.trimmed().isEmpty())
            into.insert(asName(text));
    };
    for (const QAction* a : root->findChildren<QAction*>()) {
        add(a->text());
        add(a->toolTip());
        add(a->iconText());
    }
    for (const QWidget* w : root->findChildren<QWidget*>()) {
        add(w->toolTip());
        add(w->windowTitle());
        if (const auto* b = qobject_cast<const QAbstractButton*>(w))
            add(b->text());
        if (const auto* l = qobject_cast<const QLabel*>(w))
            add(l->text());
        if (const auto* e = qobject_cast<const QLineEdit*>(w))
            add(e->placeholderText());
        if (const auto* m = qobject_cast<const QMenu*>(w))
            add(m->title());
        if (const auto* c = qobject_cast<const QComboBox*>(w))
            for (int i = 0; i < c->count(); ++i)
                add(c->itemText(i));
    }
}

}   // namespace

TEST(HelpManual, EveryNameItGivesIsThereInTheProgram)
{
    const QString html =
        QString::fromUtf8(testsupport::readFile(QString(TAVREL_SOURCE_DIR) + "/resources/docs/Tavrel.html"));
    ASSERT_FALSE(html.isEmpty());
    const QStringList names = boldNamesOf(html);
    ASSERT_GT(names.size(), 5) << "the manual names next to nothing of the program";

    // The program: a main window with the tracks page, the track info and the progress window;
    // a jailbroken iPhone shown, so that every item of the outline is there; the preferences.
    QTemporaryDir dir;
    BrowserWindow w;
    w.jailbroken = true;
    TrackInfoController* info = TrackInfoController::attach(&w.window, w.tracks.get());
    auto device = testsupport::FolderDevice::create(dir.filePath("phone"), iMobileDeviceTypeiPhone);
    const MediaLoaderPtr loader = loadLibrary(device, {{1, "One"}}, {{"Road Trip", {1}}});
    w.show(loader);
    Settings::settings().RestoreDefaults();
    Settings::settings().setDefaultPlaylistName(QString("Tavrel"));
    PrefController prefs(Settings::settings());
    w.choose("Library");   // the toolbar with the transfer commands, the player and the search field

    QSet<QString> shown;
    collectTexts(&w.window, shown);
    collectTexts(w.tracks.get(), shown);   // the toolbar's items live with the tracks page
    collectTexts(info->drawer(), shown);
    collectTexts(info, shown);
    collectTexts(prefs.window(), shown);
    collectTexts(ActivityController::controller()->window(), shown);
    for (const QString& pane : prefs.identifiers())
        shown.insert(asName(pane));
    SourceOutlineModel* outline = w.outline();
    for (int r = 0; r < outline->rowCount(); ++r) {
        const QModelIndex top = outline->index(r, 0);
        shown.insert(top.data().toString());
        for (int c = 0; c < outline->rowCount(top); ++c)
            shown.insert(outline->index(c, 0, top).data().toString());
    }
    // The panel that To Folder opens, with its button.
    w.selectRows({0});
    w.dialogs->folderAnswers.push_back(std::nullopt);
    w.tracks->OnCopyToMac();
    for (const auto& asked : w.dialogs->asked) {
        shown.insert(asName(asked.message));
        for (const QString& b : asked.buttons)
            shown.insert(asName(b));
    }

    QStringList missing;
    for (const QString& name : names)
        if (!shown.contains(name))
            missing << name;
    EXPECT_TRUE(missing.isEmpty()) << "the manual names what the program does not have: \""
                                   << missing.join("\", \"").toStdString() << "\"";
}

TEST(HelpManual, ItsNamingExampleIsWhatTheFactorySettingsGive)
{
    // What a new user gets: no organising pattern, so files are named "artist-album-title"
    // in the save folder, as the manual's example shows.
    apptest::testApp();
    const QString html =
        QString::fromUtf8(testsupport::readFile(QString(TAVREL_SOURCE_DIR) + "/resources/docs/Tavrel.html"));
    const QString text = QTextDocumentFragment::fromHtml(html).toPlainText().simplified();
    testsupport::TempFolders folders;
    Settings::settings().RestoreDefaults();
    ASSERT_FALSE(Settings::settings().trackOrganized()) << "the manual says the pattern is off at first";
    EXPECT_TRUE(text.contains("\"Storm-Weather-Thunder.mp3\""));
    auto track = TrackRecord::create();
    track->setString("artist", "Storm");
    track->setString("album", "Weather");
    track->setString("title", "Thunder");
    track->setString("location", "/iPod_Control/Music/F00/ABCD.mp3");
    EXPECT_EQ(TracksTransfer::generateTrackFileName(track), "Storm-Weather-Thunder.mp3");
    // The pattern it offers is the one the preferences start with.
    EXPECT_TRUE(text.contains(Settings::settings().transferFilePattern()));
}
