// The file browser's page over a simulated iPhone: status line and toolbar states by the
// selection, the commands (new folder, upload, paste), drops, drags out to other programs, the
// app pictures and the preview, and its place in the main window.

#include "FileBrowserPageSupport.h"
#include "QtPrinters.h"

#include "app/file_browser/FileBrowserDrag.h"
#include "app/file_browser/FileBrowserPreview.h"
#include "app/file_browser/FileSystemBrowserCell.h"
#include "platform/Folders.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QUrl>

using fspage::PageTest;
using fspage::pngBytes;
using States = FileSystemBrowser::CommandStates;

namespace {

bool isFolder(const QString& path)
{
    return QFileInfo(path).isDir();
}

} // namespace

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
