// The windows under a large system font, as a user who needs one sets it: rows, bars and panes
// that have a size of their own at the normal font keep it there and grow only to hold their
// text at the large one.
#include "AppTestSupport.h"

#include "app/file_browser/FileSystemBrowserCell.h"
#include "app/file_browser/FileSystemBrowserPage.h"
#include "app/main_window/SourceOutline.h"
#include "app/main_window/TrackInfoRecord.h"
#include "app/main_window/TracksPage.h"
#include "app/player/PlayerControls.h"
#include "app/player/TrackSlider.h"
#include "app/views/GradientView.h"
#include "app/views/TransparentTableView.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QListView>
#include <QPixmap>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>
#include <QTableView>

#include <gtest/gtest.h>

namespace {

// Sets the application's font to a point size for the test, and back after it.
struct FontTest : ::testing::Test {
    QFont saved;
    void SetUp() override
    {
        apptest::testApp();
        saved = QApplication::font();
    }
    void TearDown() override { QApplication::setFont(saved); }
    // 0: the normal font.
    void usePointSize(double points) { QApplication::setFont(apptest::atPointSize(saved, points)); }
};

QFont sectionFont(QFont f)
{
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() + 1);
    return f;
}

}   // namespace

TEST_F(FontTest, OutlineAndFileBrowserRowsHoldTheirTextAndKeepTheirHeightsAtTheNormalFont)
{
    const struct {
        double points;
        const char* shot;
    } cases[] = {{0, "outline-normal-font"}, {18, "outline-18pt"}, {20, "outline-20pt"}};
    for (const auto& c : cases) {
        usePointSize(c.points);
        const QFont font = QApplication::font();

        QStandardItemModel outlineModel;
        auto* section = new QStandardItem("MEDIA");
        section->setData(true, SourceOutlineModel::SectionRole);
        auto* music = new QStandardItem("Music");
        QPixmap icon(16, 16);
        icon.fill(Qt::darkBlue);
        music->setData(icon, Qt::DecorationRole);
        section->appendRow(music);
        outlineModel.appendRow(section);
        SourceOutlineView outline;
        outline.setModel(&outlineModel);
        outline.expandAll();
        outline.resize(220, 120);
        outline.show();
        apptest::saveScreenshot(&outline, c.shot);
        const int sectionHeight = outline.visualRect(outlineModel.index(0, 0)).height();
        const int rowHeight = outline.visualRect(music->index()).height();

        QStandardItemModel fileModel;
        fileModel.appendRow(new QStandardItem("Documents"));
        QListView files;
        files.setItemDelegate(new FileSystemBrowserCell(&files));
        files.setModel(&fileModel);
        files.resize(220, 60);
        files.show();
        const int fileHeight = files.visualRect(fileModel.index(0, 0)).height();

        if (c.points == 0) {
            EXPECT_EQ(sectionHeight, ImageAndTextCell::kSectionRowHeight);
            EXPECT_EQ(rowHeight, ImageAndTextCell::kRowHeight);
            EXPECT_EQ(fileHeight, FileSystemBrowserCell::kRowHeight);
        } else {
            EXPECT_GE(sectionHeight, QFontMetrics(sectionFont(font)).height()) << c.points;
            EXPECT_GE(rowHeight, QFontMetrics(font).height()) << c.points;
            // The name is drawn from a point below the row's top.
            EXPECT_GE(fileHeight - 1, QFontMetrics(font).height()) << c.points;
        }
    }
}

TEST_F(FontTest, BottomBarsHoldTheirStatusLineAndKeepTwentySixPointsAtTheNormalFont)
{
    for (const double points : {0.0, 18.0, 20.0}) {
        usePointSize(points);
        TracksPage tracks;
        tracks.resize(600, 300);
        tracks.txStatus()->setText("12 tracks, 48.2 MB");
        tracks.show();
        FileSystemBrowserPage files;
        files.resize(600, 300);
        files.txStatus()->setText("3 items");
        files.show();
        apptest::saveScreenshot(&tracks, QString("tracks-bar-%1pt").arg(points));
        const struct {
            const char* what;
            QWidget* bar;
            QLabel* status;
        } bars[] = {{"tracks", tracks.bottomView(), tracks.txStatus()},
                    {"file browser", files.txStatus()->parentWidget(), files.txStatus()}};
        for (const auto& b : bars) {
            if (points == 0) {
                EXPECT_EQ(b.bar->height(), 26) << b.what;
                continue;
            }
            EXPECT_GE(b.status->height(), b.status->fontMetrics().height()) << b.what << " " << points;
            // Its buttons and labels are neither squeezed nor cut at its bottom edge.
            for (QWidget* child : b.bar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                if (!child->isVisible())
                    continue;
                EXPECT_GE(child->height(), child->minimumSizeHint().height())
                    << b.what << " " << child->objectName().toStdString() << " " << points;
                EXPECT_LE(child->geometry().bottom(), b.bar->height() - 1)
                    << b.what << " " << child->objectName().toStdString() << " " << points;
            }
        }
    }
}

TEST_F(FontTest, PlayerPositionColumnKeepsItsSliderAndTimesAtEveryFit)
{
    // The font the controls are made under, and the one set while they are shown.
    const struct {
        double made, shown;
    } cases[] = {{0, 0}, {18, 18}, {20, 20}, {0, 20}, {20, 0}};
    for (const auto& c : cases) {
        for (int fit = PlayerControls::kFull; fit <= PlayerControls::kLeast; ++fit) {
            SCOPED_TRACE(QString("%1 then %2 pt, fit %3").arg(c.made).arg(c.shown).arg(fit).toStdString());
            usePointSize(c.made);
            PlayerControls controls(nullptr);
            controls.setFit(fit);
            controls.txtNow()->setText("1:02:03");
            controls.txtDuration()->setText("12:34:56");
            controls.resize(controls.sizeHint());
            controls.show();
            QCoreApplication::processEvents();
            if (c.shown != c.made) {
                usePointSize(c.shown);
                QCoreApplication::processEvents();
                controls.resize(controls.sizeHint());
                QCoreApplication::processEvents();
            }
            if (fit == PlayerControls::kFull && c.made == c.shown)
                apptest::saveScreenshot(&controls, QString("player-%1pt").arg(c.shown));
            const QWidget* centre = controls.findChild<QWidget*>("playerCentre");
            const QWidget* slider = controls.sliderTrack();
            const QLabel* now = controls.txtNow();
            const QLabel* duration = controls.txtDuration();
            if (c.shown == 0) {
                EXPECT_EQ(centre->width(), PlayerControls::centreWidthFor(fit));
            }
            // The texts are two points smaller than the font in force.
            for (const QLabel* text :
                 {static_cast<const QLabel*>(controls.findChild<QLabel*>("txtPlaying")), now, duration})
                EXPECT_EQ(text->font().pointSizeF(), std::max(7.0, QApplication::font().pointSizeF() - 2))
                    << text->objectName().toStdString();
            // The slider keeps its narrowest width between the two times, neither covering it.
            EXPECT_GE(slider->width(), slider->minimumWidth());
            EXPECT_LT(now->geometry().right(), slider->x());
            EXPECT_LT(slider->geometry().right(), duration->x());
            EXPECT_LE(duration->geometry().right(), centre->width() - 1);
            for (const QLabel* time : {now, duration})
                EXPECT_GE(time->width(), time->fontMetrics().horizontalAdvance(time->text()));
        }
    }
}

// The tracks table and the info panel's table give all their rows one height, never measuring a
// row on its own: twenty points at the normal font, and at a large one as much as the style says a
// line of text takes, so that no row cuts the letters of its neighbour; also when the system font
// grows while the tables are open.
TEST_F(FontTest, TableRowsHoldALineOfTextAndKeepTwentyPointsAtTheNormalFont)
{
    for (const bool whileOpen : {false, true}) {
        for (const double points : {0.0, 18.0, 20.0}) {
            SCOPED_TRACE(testing::Message() << points << (whileOpen ? " pt, set while open" : " pt"));
            usePointSize(whileOpen ? 0 : points);
            QStandardItemModel tracksModel;
            for (const char* title : {"Thunder", "Rain on the Roof", "Quiet"})
                tracksModel.appendRow({new QStandardItem(title), new QStandardItem("3:45")});
            TableViewWithContextMenu tracks;
            tracks.setModel(&tracksModel);
            tracks.resize(400, 200);
            tracks.show();

            TransparentTableView info;
            QVariantMap summary{{TrackInfo::kTitle, "Thunder"}, {TrackInfo::kArtist, "The Storms"}};
            summary.insert(TrackInfo::kKeys, QStringList{TrackInfo::kTitle, TrackInfo::kArtist});
            summary.insert(TrackInfo::kShowAnyway, TrackInfo::kShow);
            info.OnUpdateTrackInfo({QString(), {}, summary});
            info.resize(300, 200);
            info.show();
            if (whileOpen)
                usePointSize(points);
            apptest::saveScreenshot(&tracks, QString("tracks-rows-%1pt%2").arg(points).arg(whileOpen ? "-later" : ""));

            const struct {
                const char* what;
                QTableView* table;
                int designed;
            } tables[] = {{"tracks", &tracks, TableViewWithContextMenu::kRowHeight},
                          {"track info", &info, TransparentTableView::kRowHeight}};
            for (const auto& t : tables) {
                const QAbstractItemModel* model = t.table->model();
                ASSERT_GE(model->rowCount(), 2) << t.what;
                const int height = t.table->rowHeight(0);
                for (int row = 1; row < model->rowCount(); ++row)
                    EXPECT_EQ(t.table->rowHeight(row), height) << t.what << " " << row;
                if (points == 0) {
                    EXPECT_EQ(height, t.designed) << t.what;
                    continue;
                }
                QStyleOptionViewItem option;
                option.initFrom(t.table->viewport());
                option.font = t.table->font();
                const QSize needed = t.table->itemDelegate()->sizeHint(option, model->index(0, 0));
                EXPECT_GE(height, needed.height()) << t.what;
                EXPECT_GE(height, QFontMetrics(t.table->font()).height()) << t.what;
            }
        }
    }
}
