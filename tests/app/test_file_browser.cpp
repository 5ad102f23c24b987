// The file browser's page over a simulated iPhone: status line and toolbar states by the
// selection, the commands (new folder, upload, paste), drops, drags out to other programs, the
// app pictures and the preview, and its place in the main window.

#include "BrowserTestSupport.h"
#include "FileBrowserPageSupport.h"
#include "MarkupTexts.h"
#include "QtPrinters.h"
#include "SimulatedPhoneApp.h"

#include "app/file_browser/FileBrowserDrag.h"
#include "app/file_browser/FileBrowserPreview.h"
#include "app/file_browser/FileSystemBrowserCell.h"
#include "platform/Folders.h"
#include "platform/NotificationCenter.h"
#include "settings/Helpers.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QMimeData>
#include <QPainter>
#include <QScopeGuard>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QToolTip>
#include <QUrl>

#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>

using fspage::PageTest;
using fspage::pngBytes;
using States = FileSystemBrowser::CommandStates;

namespace {

bool isFolder(const QString& path) { return QFileInfo(path).isDir(); }

// The process's local time zone, a POSIX zone text, while it lives.
class LocalZone {
public:
    explicit LocalZone(const char* zone) : had_(qEnvironmentVariableIsSet("TZ")), old_(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        ::tzset();
    }
    ~LocalZone()
    {
        if (had_)
            qputenv("TZ", old_);
        else
            qunsetenv("TZ");
        ::tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    bool had_;
    QByteArray old_;
};

// The files of that name below a folder, at any depth.
QStringList filesNamed(const QString& folder, const QString& name)
{
    QStringList out;
    QDirIterator it(folder, {name}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    return out;
}

// The alerts asked for, by message.
QStringList alertMessages(const testsupport::ScriptedDialogs& dialogs)
{
    QStringList out;
    for (const auto& a : dialogs.asked)
        if (a.kind == "alert")
            out << a.message;
    return out;
}

}   // namespace

TEST_F(PageTest, StatusCountsTheChildrenOfTheRootAndOfTheFolderChosen)
{
    auto& p = makePhone();
    p.put("/one/a.txt");
    p.put("/two/a.txt");
    p.put("/two/b.txt");
    ASSERT_TRUE(QDir().mkpath(p.media + "/none"));
    p.attach();
    show(FileSystemNode::fileSystemRootNodeWithMobileDevice(p.device));
    EXPECT_EQ(rowNames(0), (QStringList{"none", "one", "two"}));
    EXPECT_EQ(status(), "3 items");

    struct Case {
        int row;
        const char* status;
    } const cases[] = {{0, "0 items"}, {1, "1 item"}, {2, "2 items"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        click(0, c.row);
        EXPECT_EQ(status(), c.status);
    }

    // The one file of "one": no singular form.
    click(0, 1);
    click(1, 0);
    EXPECT_EQ(status(), "1 of 1 items selected");
    // Two of "two".
    click(0, 2);
    click(1, 0);
    click(1, 1, Qt::ControlModifier);
    EXPECT_EQ(status(), "2 of 2 items selected");
}

TEST_F(PageTest, AScreenReaderNamesTheBrowserAndItsColumnsAndHearsWhichRowsAreFolders)
{
    auto& p = makePhone();
    p.put("/two/a.txt");
    p.put("/b.txt");
    p.attach();
    show(FileSystemNode::fileSystemRootNodeWithMobileDevice(p.device));
    ASSERT_EQ(rowNames(0), (QStringList{"two", "b.txt"}));
    click(0, 0);

    const auto spokenName = [](QWidget* w) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
        return face ? face->text(QAccessible::Name) : QString("(no interface)");
    };
    EXPECT_EQ(spokenName(page->fsBrowser()), "File System");
    EXPECT_EQ(spokenName(column(0)), "Top level");
    EXPECT_EQ(spokenName(column(1)), "two");

    const struct {
        int column, row;
        const char* description;
    } rows[] = {{0, 0, "Folder"}, {0, 1, "File"}, {1, 0, "File"}};
    for (const auto& r : rows)
        EXPECT_EQ(rowIndex(r.column, r.row).data(Qt::AccessibleDescriptionRole).toString(), r.description)
            << rowIndex(r.column, r.row).data().toString().toStdString();
}

TEST_F(PageTest, ToolbarItemsFollowTheSelection)
{
    auto& p = makePhone();
    p.put("/a/f.txt");
    p.addApp("com.example.notes", "Notes");
    p.attach();
    const States all{true, true, true, true};

    // The media area: the outline lets New Folder and Upload on.
    show(FileSystemNode::fileSystemRootNodeWithMobileDevice(p.device));
    EXPECT_EQ(states(), (States{false, true, false, true}));
    click(0, 0);
    EXPECT_EQ(states(), all) << "a row of column 0";
    click(1, -1);
    EXPECT_EQ(states(), all) << "the empty part of column 1";
    click(0, -1);
    EXPECT_EQ(states(), (States{false, true, false, true})) << "the empty part of column 0 keeps Upload and New Folder";

    // The app list: nothing goes into the list itself.
    show(FileSystemNode::appRootNodeWithMobileDevice(p.device), false);
    EXPECT_EQ(states(), (States{false, false, false, false}));
    click(0, 0);
    EXPECT_EQ(states(), all) << "an app";
    upload.setEnabled(true);
    newFolder.setEnabled(true);
    click(0, -1);
    EXPECT_EQ(states(), (States{false, false, false, false})) << "the empty part of the app list";
}

TEST_F(PageTest, NewFolderGoesIntoTheFolderOfTheSelectionOrTheDiskRoot)
{
    auto& p = makePhone();
    p.put("/.TavrelDisk/Welcome.pdf");
    p.put("/a/f");
    p.attach();

    // The disk root without a selection, the name trimmed of spaces and tabs.
    show(FileSystemNode::diskRootNodeWithMobileDevice(p.device));
    dialogs->textAnswers.push_back(QString(" \tNew\t "));
    page->OnNewFolder();
    ASSERT_FALSE(dialogs->asked.empty());
    EXPECT_EQ(dialogs->asked.back().kind, "text");
    EXPECT_EQ(dialogs->asked.back().message, "Create New Folder");
    EXPECT_EQ(dialogs->asked.back().buttons, QStringList{"Create"}) << "the alert's button";
    EXPECT_TRUE(isFolder(p.media + "/.TavrelDisk/New"));
    EXPECT_EQ(rowNames(0), (QStringList{"New", "Welcome.pdf"}));

    // The media root without a selection: nothing.
    show(FileSystemNode::fileSystemRootNodeWithMobileDevice(p.device));
    dialogs->textAnswers.push_back(QString("New"));
    page->OnNewFolder();
    EXPECT_FALSE(QFileInfo::exists(p.media + "/New"));

    // Beside a selected file.
    click(0, 0);
    click(1, 0);
    ASSERT_EQ(page->selection().rows.size(), 1u);
    dialogs->textAnswers.push_back(QString("New"));
    page->OnNewFolder();
    EXPECT_TRUE(isFolder(p.media + "/a/New"));
    EXPECT_EQ(rowNames(1), (QStringList{"New", "f"}));

    // Into the one folder chosen, whose rows the next column shows.
    click(0, 0);
    dialogs->textAnswers.push_back(QString("Inner"));
    page->OnNewFolder();
    EXPECT_TRUE(isFolder(p.media + "/a/Inner"));
    EXPECT_EQ(rowNames(1), (QStringList{"Inner", "New", "f"}));
    EXPECT_TRUE(alertMessages(*dialogs).isEmpty());
}

TEST_F(PageTest, NewFolderThatCannotBeMadeShowsTheFailureBox)
{
    auto& p = makePhone();
    p.put("/a/f");
    p.attach();
    show(FileSystemNode::fileSystemRootNodeWithMobileDevice(p.device));
    click(0, 0);
    const QStringList before = QDir(p.media + "/a").entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    struct Case {
        QString name;
        bool deviceRefuses;
    } const cases[] = {
        {"x/y", false}, {"..", false}, {" . ", false}, {QString("n") + QChar(0) + "ul", false}, {"Refused", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        dialogs->asked.clear();
        if (c.deviceRefuses)
            p.sim->injectFailure({.call = "AFCDirectoryCreate"});
        dialogs->textAnswers.push_back(c.name);
        page->OnNewFolder();
        p.sim->clearFailures();
        EXPECT_EQ(alertMessages(*dialogs),
                  QStringList{QString("Failed to create folder \"%1\"").arg(c.name.trimmed())});
        EXPECT_EQ(QDir(p.media + "/a").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
        EXPECT_FALSE(QFileInfo::exists(p.media + "/y"));
    }
}

TEST_F(PageTest, UploadAndPasteIntoAnAppNeedExactlyOneAppChosen)
{
    auto& p = makePhone();
    const QString notes = p.addApp("com.example.notes", "Notes");
    const QString maps = p.addApp("com.example.maps", "Maps");
    p.attach();
    const QString local = folders->home() + "/report.txt";
    ASSERT_TRUE(testsupport::writeFile(local, "quarterly"));
    QApplication::clipboard()->setMimeData([&] {
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(local), QUrl::fromLocalFile(folders->home() + "/missing.txt")});
        return data;
    }());
    show(FileSystemNode::appRootNodeWithMobileDevice(p.device), false);
    const int notesRow = static_cast<int>(rowNames(0).indexOf("Notes"));
    const int mapsRow = static_cast<int>(rowNames(0).indexOf("Maps"));
    ASSERT_GE(notesRow, 0);
    ASSERT_GE(mapsRow, 0);

    // Everything of the device: its media area and the apps' containers.
    const QString deviceFolder = QFileInfo(notes + "/../..").canonicalFilePath();
    ASSERT_TRUE(p.media.startsWith(deviceFolder + "/"));
    const auto uploaded = [&] { return filesNamed(deviceFolder, "report.txt"); };
    // Nothing chosen, then both apps: no job, nothing on the device.
    for (bool both : {false, true}) {
        SCOPED_TRACE(both ? "two apps" : "none");
        if (both) {
            click(0, notesRow);
            click(0, mapsRow, Qt::ControlModifier);
            ASSERT_EQ(page->selection().rows.size(), 2u);
        }
        dialogs->filesAnswers.push_back(QStringList{local});
        page->OnUpload();
        page->OnPaste();
        apptest::spinFor(50);
        EXPECT_EQ(uploaded(), QStringList());
    }

    // One app: into its "/Documents", on its own service (in its own container).
    struct Case {
        const char* command;
        int row;
        QString container;
    } const cases[] = {{"upload", mapsRow, maps}, {"paste", notesRow, notes}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        click(0, c.row);
        p.sim->clearJournal();
        if (QString(c.command) == "upload") {
            dialogs->filesAnswers.push_back(QStringList{local});
            page->OnUpload();
            ASSERT_FALSE(dialogs->asked.empty());
            EXPECT_EQ(dialogs->asked.back().kind, "files");
            EXPECT_EQ(dialogs->asked.back().message, "Choose Folders and Files");
            EXPECT_EQ(dialogs->asked.back().buttons, QStringList{"Continue"}) << "the panel's button";
        } else {
            page->menuWillOpen();
            EXPECT_TRUE(page->anyFilesInPasteBoard());
            page->OnPaste();
        }
        const QStringList copies = uploaded();
        ASSERT_EQ(copies.size(), 1);
        EXPECT_TRUE(copies[0].startsWith(c.container + "/")) << copies[0].toStdString();
        EXPECT_EQ(testsupport::readFile(copies[0]), "quarterly");
        QStringList opened;
        for (const auto& call : p.sim->journal())
            if (call.name == "AFCFileRefOpen")
                opened << call.argument;
        // The copy is written beside its target and then takes its name.
        ASSERT_EQ(opened.size(), 1);
        EXPECT_TRUE(opened[0].startsWith("/Documents/.report.txt.part-")) << opened[0].toStdString();
        QFile::remove(copies[0]);
    }
}

TEST(FileBrowserDrop, TheLadderOfDrops)
{
    struct Case {
        const char* what;
        DropProposal p;
        DropDecision expected;
    };
    // hasFileNames, fromThisBrowser, draggedColumn, column, row, above, rowIsFolder, rootIsAppNode
    const Case cases[] = {
        {"no file names", {false, false, -1, 1, 2, false, true, false}, {false, -1}},
        {"no column", {true, false, -1, -1, -1, false, false, false}, {false, -1}},
        {"empty part of a column", {true, false, -1, 1, -1, false, false, false}, {true, -1}},
        {"between rows lands in the column", {true, false, -1, 1, 2, true, true, false}, {true, -1}},
        {"on a folder", {true, false, -1, 1, 2, false, true, false}, {true, 2}},
        {"on a file lands in its column", {true, false, -1, 2, 0, false, false, false}, {true, -1}},
        {"on a file of the drag's own column", {true, true, 2, 2, 0, false, false, false}, {false, -1}},
        {"empty part of the drag's own column", {true, true, 2, 2, -1, false, false, false}, {false, -1}},
        {"on a folder of the drag's own column", {true, true, 2, 2, 1, false, true, false}, {true, 1}},
        {"on a file of another column than the drag's", {true, true, 1, 2, 0, false, false, false}, {true, -1}},
        {"empty part of the app list", {true, false, -1, 0, -1, false, false, true}, {false, -1}},
        {"between apps", {true, false, -1, 0, 1, true, true, true}, {false, -1}},
        {"on an app", {true, false, -1, 0, 1, false, true, true}, {true, 1}},
        {"empty part of an app's column", {true, false, -1, 1, -1, false, false, true}, {true, -1}},
        {"empty part of column 0 of the media area", {true, false, -1, 0, -1, false, false, false}, {true, -1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validateDrop(c.p), c.expected) << c.what;
}

TEST_F(PageTest, DropsOfLocalFilesUploadWhereTheyLandAndOwnDragsAreRefused)
{
    auto& p = makePhone();
    const QString notes = p.addApp("com.example.notes", "Notes");
    p.attach();
    QMimeData files;
    ASSERT_NO_FATAL_FAILURE(dragALocalPhoto(files));
    // One app: its row is 0.
    show(FileSystemNode::appRootNodeWithMobileDevice(p.device), false);

    EXPECT_FALSE(page->acceptDrop(&files, nullptr, 0, -1, false)) << "the empty part of the app list";
    apptest::spinFor(50);
    EXPECT_EQ(filesNamed(notes, "photo.jpg"), QStringList());
    ASSERT_TRUE(page->acceptDrop(&files, nullptr, 0, 0, false)) << "on the app";
    EXPECT_TRUE(apptest::spinUntil([&] { return !filesNamed(notes, "photo.jpg").isEmpty(); }));
    EXPECT_EQ(testsupport::readFile(filesNamed(notes, "photo.jpg").value(0)), "jpeg bytes");

    // The browser's own drag: refused without its data being asked for.
    click(0, 0);
    std::unique_ptr<DeviceDragMimeData> own(page->mimeDataForRows(1, {rowIndex(1, 0)}));
    EXPECT_FALSE(page->dropDecision(own.get(), column(0), 0, 0, false).accept);
    EXPECT_FALSE(page->acceptDrop(own.get(), column(0), 0, 0, false));
    EXPECT_FALSE(own->fetched());
}

namespace {

// Drags the data over a column to a point of its rows and drops it there, as the window system
// does; whether the column took the drop.
bool dropOnColumn(FileBrowserColumn* column, const QPoint& at, const QMimeData& data)
{
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(column->viewport(), &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(column->viewport(), &move);
    if (!move.isAccepted())
        return false;
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(column->viewport(), &drop);
    return drop.isAccepted();
}

}   // namespace

TEST_F(PageTest, DroppedItemsThatAreNoLocalFilesAreNamedToTheUser)
{
    auto& p = makePhone();
    p.put("/A/f.txt", "device f");
    p.attach();
    const QString here = folders->home() + "/here.txt";
    ASSERT_TRUE(testsupport::writeFile(here, "local"));
    const QString dangling = folders->home() + "/dangling";
    ASSERT_TRUE(QFile::link(folders->home() + "/nowhere", dangling));
    show(FileSystemNode::fileSystemRootNodeWithMobileDevice(p.device));
    click(0, 0);

    struct Case {
        const char* what;
        QList<QUrl> urls;
        bool taken;              // the drop is taken (something is copied)
        QString alert;           // the alert about what cannot be copied; empty: none
        QStringList named;       // names the alert lists
        bool allNamed = false;   // the lines above the explanation are the names, in order
    };
    // Web addresses of that many files, x1.txt, x2.txt ...; their names, and the line that
    // counts those not named.
    const auto webFiles = [](int count) {
        QList<QUrl> urls;
        for (int i = 1; i <= count; ++i)
            urls << QUrl(QString("https://example.com/x%1.txt").arg(i));
        return urls;
    };
    const auto names = [](int count, const QString& last = QString()) {
        QStringList out;
        for (int i = 1; i <= std::min(count, 10); ++i)
            out << QString("x%1.txt").arg(i);
        if (!last.isEmpty())
            out << last;
        return out;
    };
    const Case cases[] = {
        {"a web address only",
         {QUrl("https://example.com/notes/x.txt")},
         false,
         "\"x.txt\" cannot be copied to the device.",
         {}},
        {"a link that leads nowhere only",
         {QUrl::fromLocalFile(dangling)},
         false,
         "\"dangling\" cannot be copied to the device.",
         {}},
        {"a local file among the trash, a share and a web site's root",
         {QUrl("trash:/old.txt"), QUrl::fromLocalFile(here), QUrl("smb://server/share/report.odt"),
          QUrl("https://example.com/")},
         true,
         "3 items cannot be copied to the device.",
         {"old.txt", "report.odt", "https://example.com/"}},
        {"local files only", {QUrl::fromLocalFile(here)}, true, QString(), {}},
        {"ten web addresses: each named", webFiles(10), false, "10 items cannot be copied to the device.", names(10),
         true},
        {"eleven web addresses: ten named and the count of the rest", webFiles(11), false,
         "11 items cannot be copied to the device.", names(10, "and 1 more"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(p.media + "/A/here.txt");
        dialogs->asked.clear();
        QMimeData data;
        data.setUrls(c.urls);
        FileBrowserColumn* col = column(1);
        ASSERT_TRUE(col);
        EXPECT_EQ(dropOnColumn(col, QPoint(10, col->viewport()->height() - 5), data), c.taken);
        if (c.taken) {
            EXPECT_TRUE(apptest::spinUntil([&] { return QFileInfo::exists(p.media + "/A/here.txt"); }));
        }
        apptest::spinFor(50);
        const QStringList alerts = alertMessages(*dialogs);
        if (c.alert.isEmpty()) {
            EXPECT_EQ(alerts, QStringList());
            continue;
        }
        ASSERT_EQ(alerts, QStringList{c.alert});
        const QString informative = dialogs->asked.front().informative;
        for (const QString& name : c.named)
            EXPECT_TRUE(informative.split('\n').contains(name))
                << name.toStdString() << " in " << informative.toStdString();
        if (c.allNamed) {
            QStringList lines = informative.split('\n');
            lines.removeLast();   // the explanation
            EXPECT_EQ(lines, c.named);
        }
        EXPECT_EQ(testsupport::readFile(p.media + "/A/f.txt"), "device f");
    }
}

// A drop on a folder's row goes into that folder; one at the row's top edge, between it and the
// row above, goes into the folder of the column.
TEST_F(PageTest, ADropAtTheTopEdgeOfAFolderRowLandsInTheColumnsFolder)
{
    auto& p = makePhone();
    p.put("/A/first.txt");
    p.put("/A/B/inner.txt");
    p.attach();
    QMimeData files;
    ASSERT_NO_FATAL_FAILURE(dragALocalPhoto(files));
    show(FileSystemNode::fileSystemRootNodeWithMobileDevice(p.device));
    click(0, 0);
    ASSERT_EQ(rowNames(1), (QStringList{"B", "first.txt"}));

    struct Case {
        const char* what;
        int fromTop;           // points below the top of the folder's row
        const char* landsIn;   // the device folder the copy goes to
    } const cases[] = {{"on the row", 8, "/A/B"}, {"at its top edge", 1, "/A"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(p.media + "/A/photo.jpg");
        QFile::remove(p.media + "/A/B/photo.jpg");
        settle();
        FileBrowserColumn* col = column(1);
        ASSERT_TRUE(col);
        const QRect folderRow = col->visualRect(rowIndex(1, 0));
        ASSERT_GT(folderRow.height(), 8);
        ASSERT_TRUE(dropOnColumn(col, QPoint(folderRow.center().x(), folderRow.top() + c.fromTop), files));
        const QString expected = p.media + c.landsIn + "/photo.jpg";
        EXPECT_TRUE(apptest::spinUntil([&] { return QFileInfo::exists(expected); })) << expected.toStdString();
        settle();
        EXPECT_EQ(filesNamed(p.media, "photo.jpg"), QStringList{expected});
    }
}

TEST_F(PageTest, DraggedDeviceFilesAreCopiedWhenTheDropAsksForThem)
{
    auto& p = makePhone();
    p.put("/DCIM/100APPLE/IMG_0001.JPG", "first picture");
    p.put("/DCIM/100APPLE/IMG_0002.JPG", QByteArray(300000, 'b'));
    p.attach();
    show(FileSystemNode::fileSystemRootNodeWithMobileDevice(p.device));
    click(0, 0);
    click(1, 0);
    click(2, 0);
    click(2, 1, Qt::ControlModifier);
    ASSERT_EQ(page->selection().rows.size(), 2u);

    // A folder of copies an earlier run left, of the name this drag's would have, is not used.
    const QString stale = FileSystemBrowserPage::stagingFolder() + "/1/IMG_0001.JPG";
    ASSERT_TRUE(testsupport::writeFile(stale, "left over"));
    dialogs->asked.clear();

    std::unique_ptr<DeviceDragMimeData> drag(page->mimeDataForRows(2, {rowIndex(2, 0), rowIndex(2, 1)}));
    EXPECT_EQ(page->draggedColumnIndex(), 2);
    EXPECT_TRUE(drag->hasFormat("text/uri-list"));
    EXPECT_TRUE(drag->hasUrls());
    EXPECT_FALSE(drag->fetched()) << "asking what is offered copies nothing";

    const QList<QUrl> urls = drag->urls();
    ASSERT_EQ(urls.size(), 2);
    const QString staging = QFileInfo(FileSystemBrowserPage::stagingFolder()).canonicalFilePath();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(urls[i].isLocalFile());
        const QString copy = urls[i].toLocalFile();
        EXPECT_TRUE(QFileInfo(copy).canonicalFilePath().startsWith(staging + "/"));
        EXPECT_EQ(testsupport::readFile(copy),
                  testsupport::readFile(p.media + "/DCIM/100APPLE/" + QFileInfo(copy).fileName()));
    }
    EXPECT_EQ(QFileInfo(urls[0].toLocalFile()).fileName(), "IMG_0001.JPG");
    EXPECT_EQ(testsupport::readFile(stale), "left over");
    EXPECT_EQ(alertMessages(*dialogs), QStringList()) << "no question of replacing";
    // Asked again: the same copies, not copied again.
    p.sim->clearJournal();
    EXPECT_EQ(drag->urls(), urls);
    EXPECT_EQ(p.sim->callCount("AFCFileRefOpen"), 0);
    // As bytes, for programs that read the list as text.
    EXPECT_EQ(drag->data("text/uri-list"), urls[0].toEncoded() + "\r\n" + urls[1].toEncoded() + "\r\n");
}

// A drag whose copies find no folder to go to (a file stands where the staging folder would be,
// as a full or unwritable temporary folder leaves none) drops nothing, and the user is told why.
TEST_F(PageTest, DraggedDeviceFilesWithNoFolderForTheirCopiesSayThatTheyWereNotCopied)
{
    auto& p = makePhone();
    p.put("/DCIM/100APPLE/IMG_0001.JPG", "first picture");
    p.put("/DCIM/100APPLE/IMG_0002.JPG", "second picture");
    p.attach();
    show(FileSystemNode::fileSystemRootNodeWithMobileDevice(p.device));
    click(0, 0);
    click(1, 0);

    const QString staging = FileSystemBrowserPage::stagingFolder();
    ASSERT_FALSE(staging.isEmpty());
    ASSERT_TRUE(!QFileInfo(staging).isDir() || QDir(staging).removeRecursively());
    ASSERT_TRUE(testsupport::writeFile(staging, "not a folder"));
    const auto restore = qScopeGuard([&staging] { QFile::remove(staging); });

    struct Case {
        QList<int> rows;
        QString alert;
    } const cases[] = {
        {{0}, "\"IMG_0001.JPG\" could not be copied."},
        {{0, 1}, "2 items could not be copied."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alert.toStdString());
        dialogs->asked.clear();
        QModelIndexList rows;
        for (int row : c.rows)
            rows << rowIndex(2, row);
        std::unique_ptr<DeviceDragMimeData> drag(page->mimeDataForRows(2, rows));
        EXPECT_EQ(drag->urls(), QList<QUrl>());
        apptest::spinFor(50);
        ASSERT_EQ(alertMessages(*dialogs), QStringList{c.alert});
        EXPECT_TRUE(dialogs->asked.front().informative.contains("temporary folder"));
    }
}

TEST(FileSystemBrowserCell, IconSitsFourInAndCentredInATwentyPointRow)
{
    apptest::testApp();
    const QRect row(0, 40, 200, 20);
    EXPECT_EQ(FileSystemBrowserCell::imageRectForBounds(row), QRect(4, 42, 16, 16));
    EXPECT_EQ(FileSystemBrowserCell::titleRectForBounds(row), QRect(22, 40, 178, 20));
    // An odd height rounds the offset down.
    EXPECT_EQ(FileSystemBrowserCell::imageRectForBounds(QRect(10, 0, 100, 25)), QRect(14, 4, 16, 16));
    EXPECT_EQ(FileSystemBrowserCell::cellSizeForBounds(QSize(50, 14)), QSize(72, 20));

    // Drawn: the picture covers exactly its square.
    QStandardItemModel model;
    auto* item = new QStandardItem("IMG_0001.JPG");
    QImage red(32, 32, QImage::Format_ARGB32);
    red.fill(Qt::red);
    item->setData(red, FileBrowserModel::PictureRole);
    item->setFlags(item->flags() | Qt::ItemNeverHasChildren);
    model.appendRow(item);
    FileSystemBrowserCell cell;
    QImage canvas(200, 20, QImage::Format_ARGB32);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 200, 20);
    option.palette = QApplication::palette();
    option.fontMetrics = QFontMetrics(QApplication::font());
    cell.paint(&painter, option, model.index(0, 0));
    painter.end();
    EXPECT_EQ(cell.sizeHint(option, model.index(0, 0)).height(), 20);
    for (const QPoint at : {QPoint(4, 2), QPoint(19, 17), QPoint(11, 9)})
        EXPECT_EQ(canvas.pixel(at), QColor(Qt::red).rgb()) << at.x() << "," << at.y();
    for (const QPoint at : {QPoint(3, 9), QPoint(20, 9), QPoint(11, 1), QPoint(11, 18)})
        EXPECT_NE(canvas.pixel(at), QColor(Qt::red).rgb()) << at.x() << "," << at.y();
}

namespace {

// A phone whose apps' whole containers are served, each with its artwork: the given number of
// apps, in colours that differ.
void addAppsWithArtwork(fspage::Phone& p, int count)
{
    for (int i = 0; i < count; ++i) {
        const QString container =
            p.addApp(QString("com.example.app%1").arg(i, 2, 10, QChar('0')), QString("App %1").arg(i));
        ASSERT_TRUE(
            testsupport::writeFile(container + "/iTunesArtwork", pngBytes(QColor::fromHsv(i * 360 / count, 200, 220))));
    }
}

int picturesRead(const FileSystemNodePtr& appList)
{
    int n = 0;
    for (const FileSystemNodePtr& app : appList->listedChildren().value_or(FileSystemNodeList()))
        n += !app->image().isNull();
    return n;
}

}   // namespace

TEST_F(PageTest, AppPicturesLoadUntilAFolderIsClicked)
{
    auto& p = makePhone("7.1");
    addAppsWithArtwork(p, 12);
    p.attach();
    const FileSystemNodePtr apps = FileSystemNode::appRootNodeWithMobileDevice(p.device);
    page->showRoot(apps);
    FileBrowserColumn* first = page->fsBrowser()->columnFor(QModelIndex());
    ASSERT_TRUE(first);
    // The loader starts once the root is shown; its reloads wait for this thread, which is not
    // serving them yet.
    QCoreApplication::sendPostedEvents(page->controller(), QEvent::MetaCall);
    ASSERT_TRUE(page->controller()->isLoadingImage());

    QTest::mouseClick(first->viewport(), Qt::LeftButton, Qt::NoModifier, first->visualRect(rowIndex(0, 3)).center());
    EXPECT_FALSE(page->controller()->isLoadingImage()) << "the click waits for the loader to stop";
    EXPECT_LE(picturesRead(apps), 2);

    // Shown again, the list loads from its first app to its last.
    page->showRoot(apps);
    EXPECT_TRUE(apptest::spinUntil([&] { return picturesRead(apps) == 12; }, 30000)) << picturesRead(apps);
    settle();
    EXPECT_EQ(picturesRead(apps), 12);
    apptest::saveScreenshot(page.get(), "fs-app-list-pictures");
}

TEST_F(PageTest, AppPicturesStopWhenThePageIsLeftOrTheLibraryReloaded)
{
    auto& p = makePhone("7.1");
    addAppsWithArtwork(p, 40);
    p.attach();
    const std::pair<const char*, std::function<void()>> leaving[] = {
        {"page hidden", [&] { page->hide(); }},
        {"library reloaded", [&] { platform::NotificationCenter::defaultCenter().post("msgReloadMediaTracks"); }},
    };
    for (const auto& [what, leave] : leaving) {
        SCOPED_TRACE(what);
        page->show();
        const FileSystemNodePtr apps = FileSystemNode::appRootNodeWithMobileDevice(p.device);
        page->showRoot(apps);
        QCoreApplication::sendPostedEvents(page->controller(), QEvent::MetaCall);
        ASSERT_TRUE(page->controller()->isLoadingImage());
        leave();
        EXPECT_TRUE(apptest::spinUntil([&] { return !page->controller()->isLoadingImage(); }, 3000));
        EXPECT_LT(picturesRead(apps), 40);
    }
}

TEST_F(PageTest, TheLastAppPictureIsShownAlsoWhenItIsATenth)
{
    auto& p = makePhone("7.1");
    addAppsWithArtwork(p, 10);
    p.attach();
    const FileSystemNodePtr apps = FileSystemNode::appRootNodeWithMobileDevice(p.device);
    bool lastRedrawnWithPicture = false;
    FileBrowserModel* const model = page->model();
    const QMetaObject::Connection redraws =
        QObject::connect(model, &QAbstractItemModel::dataChanged, page.get(),
                         [&, model](const QModelIndex& top, const QModelIndex& bottom) {
                             if (!top.parent().isValid() && top.row() <= 9 && bottom.row() >= 9)
                                 lastRedrawnWithPicture |= !model->nodeForIndex(bottom)->image().isNull();
                         });
    page->showRoot(apps);
    EXPECT_TRUE(apptest::spinUntil([&] { return lastRedrawnWithPicture; }, 30000)) << picturesRead(apps);
    settle();
    QObject::disconnect(redraws);
    EXPECT_EQ(picturesRead(apps), 10);
    EXPECT_TRUE(lastRedrawnWithPicture);
}

TEST_F(PageTest, PreviewShowsThePictureOrTheIconOfTheChosenFile)
{
    auto& p = makePhone();
    const QByteArray png = pngBytes(QColor(30, 144, 255), QSize(48, 32));
    p.put("/DCIM/100APPLE/IMG_0001.PNG", png);
    p.put("/DCIM/100APPLE/notes.txt", "plain words");
    p.attach();
    show(FileSystemNode::fileSystemRootNodeWithMobileDevice(p.device));
    click(0, 0);
    click(1, 0);

    struct Case {
        int row;
        const char* name;
        bool picture;
        qint64 size;
        const char* dimension;
    } const cases[] = {{1, "notes.txt", false, 11, ""}, {0, "IMG_0001.PNG", true, png.size(), "48 x 32"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        click(2, c.row);
        ASSERT_TRUE(apptest::spinUntil(
            [&] { return page->preview()->node() && page->preview()->node()->displayName() == c.name; }));
        EXPECT_EQ(page->preview()->showsPicture(), c.picture);
        EXPECT_EQ(page->preview()->name()->text(), c.name);
        EXPECT_EQ(page->preview()->size()->text(), Helpers::CapacityString(static_cast<uint64_t>(c.size)));
        EXPECT_EQ(page->preview()->dimension()->text(), c.dimension);
        EXPECT_FALSE(page->preview()->picture()->pixmap().isNull());
    }
    EXPECT_TRUE(apptest::imageShows(page->preview()->picture()->pixmap().toImage(), qRgb(30, 144, 255)));
    apptest::saveScreenshot(page.get(), "fs-preview");
}

// The device gives a file's modification time as an instant; the preview shows it on the
// computer's clock, as a file manager would.
TEST_F(PageTest, PreviewShowsTheModificationTimeInTheLocalZone)
{
    const LocalZone zone("XST-5:30");   // 5 h 30 min east of UTC, without summer time
    auto& p = makePhone();
    p.put("/notes.txt", "plain words");
    const QDateTime modified(QDate(2020, 6, 15), QTime(12, 0), Qt::UTC);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(modified.toSecsSinceEpoch()), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(p.media + "/notes.txt").constData(), times, 0), 0);
    p.attach();
    show(FileSystemNode::fileSystemRootNodeWithMobileDevice(p.device));
    const int row = static_cast<int>(rowNames(0).indexOf("notes.txt"));
    ASSERT_GE(row, 0);
    click(0, row);
    ASSERT_TRUE(apptest::spinUntil(
        [&] { return page->preview()->node() && page->preview()->node()->displayName() == "notes.txt"; }));
    EXPECT_EQ(page->preview()->date()->text(),
              QLocale().toString(QDateTime(QDate(2020, 6, 15), QTime(17, 30)), QLocale::ShortFormat));
}

// A row's tool tip is its path on the device, whose names may hold markup. A tool tip reads markup
// in its text, and an image tag in it has the tip read the local file it names.
TEST_F(PageTest, ToolTipsShowTheDevicePathAsWrittenAndReadNoFileItNames)
{
    const apptest::MarkupPicture picture;
    ASSERT_TRUE(picture.made);
    const QString name = picture.tag();
    auto& p = makePhone();
    p.put("/Notes/" + name);
    p.attach();
    show(FileSystemNode::fileSystemRootNodeWithMobileDevice(p.device));
    click(0, 0);
    ASSERT_EQ(rowNames(1), QStringList{name});

    QToolTip::showText(QPoint(0, 0), rowIndex(1, 0).data(Qt::ToolTipRole).toString(), page.get());
    QLabel* tip = apptest::shownToolTip();
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(apptest::textAsShown(tip->text(), tip->textFormat()), "/Notes/" + name);
    EXPECT_LT(tip->sizeHint().height(), picture.kHeight);
    QToolTip::hideText();
}

// The whole application with an iPhone on the simulated framework: the outline's storage and apps
// items show their trees on the file browser's page.
struct FileBrowserInApp : apptest::SimulatedPhoneApp {
    const QString phone = "00008020-000A1B2C3D4E5F61";
    QString phoneId() const override { return phone; }
};

TEST_F(FileBrowserInApp, StorageAndAppsItemsShowTheirTreesOnTheFilePage)
{
    sim->addDevice(phone, {{"DeviceName", "Road Phone"}, {"ProductType", "iPhone10,3"}, {"ProductVersion", "7.1"}});
    const QString media = sim->mediaFolder(phone);
    for (const char* path : {"/DCIM/100APPLE/IMG_0001.JPG", "/Downloads/manual.pdf", "/Podcasts/episode.mp3"})
        ASSERT_TRUE(testsupport::writeFile(media + path, "bytes"));
    const QColor colours[] = {QColor(220, 60, 60), QColor(60, 160, 90), QColor(70, 110, 220)};
    const char* names[] = {"Maps", "Notes", "Weather"};
    for (int i = 0; i < 3; ++i) {
        const QString container = sim->addApp(phone, QString("com.example.%1").arg(names[i]).toLower(),
                                              {{"ApplicationType", "User"}, {"CFBundleDisplayName", names[i]}});
        ASSERT_TRUE(testsupport::writeFile(container + "/iTunesArtwork", pngBytes(colours[i], QSize(57, 57))));
        ASSERT_TRUE(QDir().mkpath(container + "/Library"));
    }
    launch();
    ASSERT_NO_FATAL_FAILURE(connectPhone());
    FileSystemBrowserPage* page = delegate->fileBrowser();
    ASSERT_TRUE(page);
    EXPECT_EQ(tracks()->fileBrowserPage(), page);
    EXPECT_EQ(tracks()->tabContents()->findChildren<QWidget*>("fs", Qt::FindDirectChildrenOnly).size(), 1)
        << "the stand-in page is gone";

    browsertest::chooseOutlineItem(*tracks(), "File System");
    ASSERT_EQ(tracks()->tabContents()->currentWidget(), page);
    apptest::spinFor(50);
    const FileSystemNodePtr media_root = page->model()->root();
    ASSERT_TRUE(media_root);
    EXPECT_EQ(media_root->fullPath(), "/");
    EXPECT_FALSE(media_root->isAppNode());
    QStringList shown;
    for (int r = 0; r < page->model()->rowCount(); ++r)
        shown << page->model()->index(r, 0).data().toString();
    EXPECT_EQ(shown, (QStringList{"DCIM", "Downloads", "Podcasts"})) << "the disk folder is hidden";
    EXPECT_EQ(page->txStatus()->text(), "3 items");
    EXPECT_TRUE(tracks()->tbiNewFolder()->isEnabled());
    EXPECT_FALSE(tracks()->tbiDelete()->isEnabled());
    apptest::saveScreenshot(delegate->window(), "fs-media-root");

    browsertest::chooseOutlineItem(*tracks(), "Apps");
    ASSERT_TRUE(
        apptest::spinUntil([&] { return page->model()->root() && page->model()->root()->fsType() == FSTypeAppList; }));
    EXPECT_EQ(page->txStatus()->text(), "3 items");
    EXPECT_FALSE(tracks()->tbiUpload()->isEnabled());
    // The picture loader starts after the list is shown (a queued call), so the loader's flag
    // may still be down here: the pictures themselves are waited for.
    const auto pictures = [&] {
        int shown = 0;
        for (int r = 0; r < page->model()->rowCount(); ++r)
            shown += !page->model()->index(r, 0).data(FileBrowserModel::PictureRole).value<QImage>().isNull();
        return shown;
    };
    EXPECT_TRUE(apptest::spinUntil([&] { return pictures() == 3; })) << pictures() << " pictures shown";
    ASSERT_TRUE(apptest::spinUntil([&] { return !page->controller()->isLoadingImage(); }));
    apptest::saveScreenshot(delegate->window(), "fs-apps-in-window");

    // The device goes: nothing of it stays shown.
    sim->detachDevice(phone);
    ASSERT_TRUE(apptest::spinUntil([&] { return app()->cmbDevices()->count() == 0; }));
    EXPECT_FALSE(page->model()->root());
}

// A file's name in the preview breaks into lines that fit the preview: one without spaces as well,
// which no break between words can make fit.
TEST_F(PageTest, PreviewNameFitsThePreviewWhateverItsLength)
{
    auto& p = makePhone();
    const QString names[] = {QString("NameWithoutAnySpaces").repeated(10) + ".PNG",
                             QString("A name of many words ").repeated(8) + "end.txt", "short.txt"};
    for (const QString& name : names)
        p.put("/DCIM/" + name, "x");
    p.attach();
    show(FileSystemNode::fileSystemRootNodeWithMobileDevice(p.device));
    click(0, 0);
    for (int row = 2; row >= 0; --row) {
        click(1, row);
        ASSERT_TRUE(apptest::spinUntil([&] { return page->preview()->node() != nullptr; }));
        const QString name = page->preview()->node()->displayName();
        SCOPED_TRACE(name.toStdString());
        apptest::spinFor(50);
        QLabel* label = page->preview()->name();
        EXPECT_EQ(label->text(), name);
        const QRect inPreview(label->mapTo(page->preview(), QPoint(0, 0)), label->size());
        EXPECT_GE(inPreview.left(), 0);
        EXPECT_LE(inPreview.right(), page->preview()->width());
        // Tall enough for the lines its width takes, at the fewest.
        const QFontMetrics metrics(label->font());
        const int lines = (metrics.horizontalAdvance(name) + label->width() - 1) / std::max(1, label->width());
        EXPECT_GE(label->height(), lines * metrics.height()) << lines << " lines";
    }
    apptest::saveScreenshot(page.get(), "fs-preview-long-name");
}

// Under a large font the preview's size and date show whole inside its column, below their
// labels and on more lines where they do not fit beside them, each as high as its lines.
TEST_F(PageTest, PreviewValuesShowWholeAtALargeFont)
{
    const QFont before = QApplication::font();
    const auto restore = qScopeGuard([&] { QApplication::setFont(before); });
    auto& p = makePhone();
    p.put("/notes.txt", "x");
    const QDateTime modified(QDate(2024, 12, 20), QTime(23, 59));
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(modified.toSecsSinceEpoch()), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(p.media + "/notes.txt").constData(), times, 0), 0);
    p.attach();
    for (const int points : {0, 18, 20}) {
        SCOPED_TRACE(testing::Message() << points << " pt");
        QApplication::setFont(apptest::atPointSize(before, points));
        page = std::make_unique<FileSystemBrowserPage>(nullptr, std::chrono::milliseconds(0));
        page->setToolbarItems({&newFolder, &download, &upload, &remove});
        page->setup();
        page->resize(900, 420);
        page->show();
        show(FileSystemNode::fileSystemRootNodeWithMobileDevice(p.device));
        const int row = static_cast<int>(rowNames(0).indexOf("notes.txt"));
        ASSERT_GE(row, 0);
        click(0, row);
        ASSERT_TRUE(apptest::spinUntil([&] { return page->preview()->node() != nullptr; }));
        settle();
        apptest::spinFor(300);
        apptest::saveScreenshot(page.get(), QString("fs-preview-%1pt").arg(points));
        FileBrowserPreview* preview = page->preview();
        QWidget* column = preview->parentWidget();
        ASSERT_NE(column, nullptr);
        for (QLabel* value : {preview->size(), preview->date()}) {
            SCOPED_TRACE(value->text().toStdString());
            ASSERT_FALSE(value->text().isEmpty());
            // Within the column's width, and within the preview, whose column scrolls it upward.
            const QRect inColumn(value->mapTo(column, QPoint(0, 0)), value->size());
            EXPECT_GE(inColumn.left(), 0);
            EXPECT_LT(inColumn.right(), column->width()) << inColumn.width() << " wide at " << inColumn.x();
            const QRect inPreview(value->mapTo(preview, QPoint(0, 0)), value->size());
            EXPECT_TRUE(preview->rect().contains(inPreview))
                << inPreview.width() << "x" << inPreview.height() << " at " << inPreview.x() << "," << inPreview.y()
                << " in " << preview->width() << "x" << preview->height();
            const QFontMetrics metrics(value->font());
            const int needed =
                metrics.boundingRect(QRect(0, 0, value->width(), 100000), Qt::TextWordWrap, value->text()).height();
            EXPECT_GE(value->height(), needed) << value->width() << " wide";
            if (metrics.horizontalAdvance(value->text()) > value->width()) {
                EXPECT_TRUE(value->wordWrap()) << "cut at " << value->width();
            }
            // No line breaks within a word: each word fits on a line of its own.
            for (const QString& word : value->text().split(' '))
                EXPECT_LE(metrics.horizontalAdvance(word), value->width()) << word.toStdString();
        }
    }
}

TEST_F(PageTest, AFolderChangedByAJobShowsItsNewRowsWhenOpenedAgain)
{
    auto& p = makePhone();
    p.put("/a/f");
    p.put("/a/g");
    p.put("/b/h");
    p.attach();
    QMimeData files;
    ASSERT_NO_FATAL_FAILURE(dragALocalPhoto(files));
    show(FileSystemNode::fileSystemRootNodeWithMobileDevice(p.device));
    click(0, 0);
    EXPECT_EQ(rowNames(1), (QStringList{"f", "g"}));

    // Copied onto the row of "a" while "b" is open: "a" is not among the columns refreshed.
    click(0, 1);
    ASSERT_TRUE(page->acceptDrop(&files, nullptr, 0, 0, false));
    EXPECT_TRUE(apptest::spinUntil([&] { return QFileInfo::exists(p.media + "/a/photo.jpg"); }));
    settle();
    click(0, 0);
    EXPECT_EQ(rowNames(1), (QStringList{"f", "g", "photo.jpg"}));

    // Deleted from "a" while "b" is open; a click on "a" then shows what is left.
    click(1, 0);
    const FileSystemNodePtr f = page->model()->nodeForIndex(rowIndex(1, 0));
    click(0, 1);
    page->controller()->runDelete({{f}, f->parent()});
    settle();
    EXPECT_FALSE(QFileInfo::exists(p.media + "/a/f"));
    click(0, 0);
    EXPECT_EQ(rowNames(1), (QStringList{"g", "photo.jpg"}));
}

// A copy into the folder shown renews its rows; the rows chosen before, a run of them, stay
// chosen, and the current row stays the one the user last clicked.
TEST_F(PageTest, AJobInTheFolderShownKeepsTheRowsChosenAndTheCurrentRow)
{
    auto& p = makePhone();
    p.put("/a/f");
    p.put("/a/g");
    p.put("/a/h");
    p.attach();
    QMimeData files;
    ASSERT_NO_FATAL_FAILURE(dragALocalPhoto(files));
    show(FileSystemNode::fileSystemRootNodeWithMobileDevice(p.device));
    click(0, 0);
    click(1, 1);
    click(1, 2, Qt::ControlModifier);
    const auto chosen = [&] {
        QStringList names;
        for (const FileSystemNodePtr& node : page->selection().rows)
            names << node->displayName();
        return names;
    };
    ASSERT_EQ(chosen(), (QStringList{"g", "h"}));

    ASSERT_TRUE(page->acceptDrop(&files, nullptr, 1, -1, false));
    EXPECT_TRUE(apptest::spinUntil([&] { return QFileInfo::exists(p.media + "/a/photo.jpg"); }));
    settle();
    ASSERT_EQ(rowNames(1), (QStringList{"f", "g", "h", "photo.jpg"}));
    EXPECT_EQ(chosen(), (QStringList{"g", "h"}));
    const auto current = [&] {
        const FileSystemNodePtr node = page->model()->nodeForIndex(page->fsBrowser()->currentIndex());
        return node ? node->fullPath() : QString();
    };
    EXPECT_EQ(current(), "/a/h");

    // A copy into the top folder renews the rows above: the columns still lead to the row clicked.
    ASSERT_TRUE(page->acceptDrop(&files, nullptr, 0, -1, false));
    EXPECT_TRUE(apptest::spinUntil([&] { return QFileInfo::exists(p.media + "/photo.jpg"); }));
    settle();
    ASSERT_EQ(rowNames(0), (QStringList{"a", "photo.jpg"}));
    EXPECT_EQ(current(), "/a/h");
    EXPECT_EQ(rowNames(1), (QStringList{"f", "g", "h", "photo.jpg"}));
}

// Each row is drawn with an icon, and a folder's row with the arrow at its right (a row that can
// have children); a file's row has neither the arrow nor a place to drop into.
TEST_F(PageTest, EachRowShowsAnIconAndOnlyAFoldersRowTheArrow)
{
    auto& p = makePhone();
    p.put("/a/f");
    p.put("/notes.txt");
    p.attach();
    show(FileSystemNode::fileSystemRootNodeWithMobileDevice(p.device));
    ASSERT_EQ(rowNames(0), (QStringList{"a", "notes.txt"}));

    struct Case {
        int row;
        bool folder;
    } const cases[] = {{0, true}, {1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        const QModelIndex index = rowIndex(0, c.row);
        EXPECT_FALSE(index.data(Qt::DecorationRole).value<QIcon>().isNull()) << "the icon";
        EXPECT_EQ(!(index.flags() & Qt::ItemNeverHasChildren), c.folder) << "the arrow";
        EXPECT_EQ(bool(index.flags() & Qt::ItemIsDropEnabled), c.folder);
    }
}
