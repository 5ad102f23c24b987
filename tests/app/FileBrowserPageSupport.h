#pragma once

// The file browser's page on its own, over a simulated iOS device: the page with four toolbar
// items of the test's, scripted dialogs, and helpers that click rows as a user does.

#include "AppTestSupport.h"
#include "TestEnvironment.h"

#include "app/file_browser/FileBrowserModel.h"
#include "app/file_browser/FileSystemBrowserPage.h"
#include "device_services/AMDevice.h"
#include "device_services/SimulatedFramework.h"
#include "devices/iPhoneDevice.h"
#include "file_browser/FileSystemNode.h"

#include <QAction>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace fspage {

inline const QString kPhoneId = QStringLiteral("fsphone");

// A simulated iPhone, bound and on its media service as the detector leaves it. Before 8.0 the
// apps' whole containers are served at "/", from 8.0 their shared documents at "/Documents".
struct Phone {
    std::shared_ptr<SimulatedFramework> sim = std::make_shared<SimulatedFramework>();
    std::shared_ptr<AMDevice> handle;
    iPhoneDevicePtr device = std::make_shared<iPhoneDevice>();
    QString media;

    explicit Phone(const QString& productVersion = QStringLiteral("9.0"))
    {
        sim->addDevice(kPhoneId,
                       {{"DeviceName", "Pocket"}, {"ProductType", "iPhone10,3"}, {"ProductVersion", productVersion}});
        media = sim->mediaFolder(kPhoneId);
    }
    // Attaches the device; apps are added before.
    void attach()
    {
        handle = AMDevice::deviceFrom(sim, sim->attachDevice(kPhoneId));
        ASSERT_TRUE(handle);
        ASSERT_TRUE(device->createWithDevice(handle, true));
        ASSERT_TRUE(device->connect(false));
    }
    // An app with file sharing; answers its container folder.
    QString addApp(const QString& bundleId, const QString& name)
    {
        return sim->addApp(kPhoneId, bundleId,
                           {{"ApplicationType", "User"},
                            {"UIFileSharingEnabled", true},
                            {"CFBundleDisplayName", name}});
    }
    // Writes a file of the media area.
    void put(const QString& devicePath, const QByteArray& bytes = "x")
    {
        ASSERT_TRUE(testsupport::writeFile(media + devicePath, bytes));
    }
};

// A PNG of one colour.
inline QByteArray pngBytes(QColor colour, QSize size = QSize(32, 32))
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

struct PageTest : ::testing::Test {
    QApplication& app = apptest::testApp();   // before the actions
    std::unique_ptr<testsupport::TempFolders> folders;
    std::shared_ptr<testsupport::ScriptedDialogs> dialogs;
    std::unique_ptr<Phone> phone;
    QAction newFolder{"New Folder"}, download{"Download"}, upload{"Upload"}, remove{"Delete"};
    std::unique_ptr<FileSystemBrowserPage> page;

    void SetUp() override
    {
        apptest::testApp();
        folders = std::make_unique<testsupport::TempFolders>();
        dialogs = testsupport::ScriptedDialogs::install();
        page = std::make_unique<FileSystemBrowserPage>(nullptr, std::chrono::milliseconds(0));
        page->setToolbarItems({&newFolder, &download, &upload, &remove});
        page->setup();
        page->resize(900, 420);
        page->show();
    }
    void TearDown() override
    {
        page.reset();
        apptest::spinFor(20);
    }

    Phone& makePhone(const QString& version = QStringLiteral("9.0"))
    {
        phone = std::make_unique<Phone>(version);
        return *phone;
    }

    // Shows the root as the outline does: the items' first states, then the root.
    void show(const FileSystemNodePtr& root, bool writable = true)
    {
        newFolder.setEnabled(writable);
        upload.setEnabled(writable);
        download.setEnabled(false);
        remove.setEnabled(false);
        page->showRoot(root);
        settle();
    }
    // What a drag of a photo from another program carries: the file URL of "photo.jpg" in the
    // home folder, which holds "jpeg bytes".
    void dragALocalPhoto(QMimeData& files)
    {
        const QString local = folders->home() + "/photo.jpg";
        ASSERT_TRUE(testsupport::writeFile(local, "jpeg bytes"));
        files.setUrls({QUrl::fromLocalFile(local)});
    }

    // Lets the columns lay out and the picture loader end.
    void settle()
    {
        apptest::spinUntil([&] { return !page->controller()->isLoadingImage(); });
        apptest::spinFor(30);
    }

    // The column, once the browser has opened it (after its scrolling).
    FileBrowserColumn* column(int c)
    {
        FileBrowserColumn* col = nullptr;
        apptest::spinUntil(
            [&] {
                col = page->fsBrowser()->columnFor(page->parentIndexForColumn(c));
                return col != nullptr;
            },
            2000);
        EXPECT_TRUE(col) << "no column " << c;
        return col;
    }
    QModelIndex rowIndex(int c, int row) { return page->model()->index(row, 0, page->parentIndexForColumn(c)); }
    // A click on a row of a column (-1: the column's empty part, below its rows).
    void click(int c, int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        FileBrowserColumn* col = column(c);
        ASSERT_TRUE(col);
        QPoint at;
        if (row >= 0) {
            const QModelIndex index = rowIndex(c, row);
            ASSERT_TRUE(index.isValid()) << "no row " << row << " in column " << c;
            at = col->visualRect(index).center();
        } else {
            at = QPoint(10, col->viewport()->height() - 5);
            ASSERT_FALSE(col->indexAt(at).isValid());
        }
        QTest::mouseClick(col->viewport(), Qt::LeftButton, modifiers, at);
        settleColumns();
    }
    // The browser hands its selection to the column of the current row once it has scrolled
    // there; a click before that would go to a column's own selection.
    void settleColumns()
    {
        apptest::spinUntil(
            [&] {
                const QModelIndex current = page->fsBrowser()->currentIndex();
                if (!current.isValid())
                    return true;
                FileBrowserColumn* col = page->fsBrowser()->columnFor(current.parent());
                return col && col->selectionModel() == page->fsBrowser()->selectionModel();
            },
            1000);
        apptest::spinFor(20);
    }
    QStringList rowNames(int c)
    {
        QStringList names;
        const QModelIndex parent = page->parentIndexForColumn(c);
        for (int r = 0; r < page->model()->rowCount(parent); ++r)
            names << page->model()->index(r, 0, parent).data().toString();
        return names;
    }
    QString status() const { return page->txStatus()->text(); }
    FileSystemBrowser::CommandStates states() const
    {
        return {download.isEnabled(), upload.isEnabled(), remove.isEnabled(), newFolder.isEnabled()};
    }
};

}   // namespace fspage
