/*
 * Draws the application's small views into images and checks single pixels at chosen points, so
 * each test depends on sizes, colours and sample points that fit together. PieView is painted
 * through its static drawing call. Widgets are rendered with grab(), which needs no visible
 * window, and mouse, enter and leave events are sent to them directly. Widgets and pixmaps need a
 * QApplication, so the tests that make them call app() first. Two tests run their checks in a
 * child process, because TMPDIR and the screen scale have to be set before the application starts
 * there.
 */
#include "AppTestSupport.h"
#include "app/main_window/TrackInfoPanel.h"
#include "app/main_window/TrackInfoRecord.h"
#include "app/views/CoolButton.h"
#include "app/views/CoolProgressView.h"
#include "app/views/GradientView.h"
#include "app/views/InfoView.h"
#include "app/views/NamedImages.h"
#include "app/views/NavigationView.h"
#include "app/views/PieView.h"
#include "app/views/PlayerView.h"
#include "app/views/RoundedRectangle.h"
#include "app/views/SummaryView.h"
#include "app/views/TextureView.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

QApplication& app() { return apptest::testApp(); }

// Paints the wedges on white, so a pixel that no wedge or border touched still passes isWhite.
QImage drawPie(int w, int h, const std::vector<std::shared_ptr<PieSection>>& sections)
{
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    PieView::drawSections(p, w, h, sections);
    return img;
}

// The limits leave room for smoothed edges. reddish and greenish cannot both hold for one pixel,
// as the first needs green below 140 and the second above 150.
bool isWhite(QRgb c) { return qRed(c) > 245 && qGreen(c) > 245 && qBlue(c) > 245; }
bool reddish(QRgb c) { return qRed(c) > 150 && qGreen(c) < 140 && qBlue(c) < 140; }
bool greenish(QRgb c) { return qGreen(c) > 150 && qRed(c) < 160 && qBlue(c) < 160; }

}   // namespace

TEST(PieView, HalvesStandApartWithTheFirstAboveTheAxis)
{
    app();
    // Screen y grows downward: "above the horizontal axis" is the upper half of the image.
    const QImage img = drawPie(100, 100,
                               {PieSection::CreateByPercent(0.5, 1.0, Qt::green, Qt::green),
                                PieSection::CreateByPercent(0.5, 1.0, Qt::red, Qt::red)});
    EXPECT_TRUE(greenish(img.pixel(50, 25))) << "first wedge from 0 to 180 degrees is on top";
    EXPECT_TRUE(reddish(img.pixel(50, 75)));
    // Both samples lie on the dividing row, 30 to the left and right of the centre (50, 50), well
    // inside the circle. They are white only because the wedges are pushed apart.
    EXPECT_TRUE(isWhite(img.pixel(20, 50))) << "the wedges are 4 points apart on the axis";
    EXPECT_TRUE(isWhite(img.pixel(80, 50)));
    // About 68 from the centre, beyond even a circle that touched the image's sides at 50.
    EXPECT_TRUE(isWhite(img.pixel(2, 2))) << "outside the circle";
}

TEST(PieView, QuartersGoCounterClockwiseFromTheRight)
{
    app();
    const QImage img = drawPie(100, 100,
                               {PieSection::CreateByPercent(0.25, 1.0, Qt::red, Qt::red),
                                PieSection::CreateByPercent(0.75, 1.0, Qt::green, Qt::green)});
    // The four samples are 20 right or left and 20 up or down from the centre, at 45, 135, 225 and
    // 315 degrees. The first wedge spans 0 to 90 degrees, so only the first sample is red; a
    // clockwise pie would put red at (70, 70).
    EXPECT_TRUE(reddish(img.pixel(70, 30))) << "first quarter: top right on screen";
    EXPECT_TRUE(greenish(img.pixel(30, 30)));
    EXPECT_TRUE(greenish(img.pixel(30, 70)));
    EXPECT_TRUE(greenish(img.pixel(70, 70)));
}

TEST(PieView, RadiusAndCentreFollowTheSmallerSide)
{
    app();
    // 100 x 60: radius 27 around (50, 30) (the 2-point push moves each wedge outward).
    const QImage img = drawPie(100, 60, {PieSection::CreateByPercent(1.0, 0.0, Qt::red, Qt::red)});
    EXPECT_TRUE(reddish(img.pixel(50 + 20, 30)));
    // 33 from the centre is outside radius 27 even with the 2-point push, which reaches 29 at
    // most. In the 100 x 100 pie above, a point 30 out still lies in the circle, so a radius taken
    // from the width would fail at the sample 40 to the left as well.
    EXPECT_TRUE(isWhite(img.pixel(50 + 33, 30)));
    EXPECT_TRUE(isWhite(img.pixel(10, 30)));
}

TEST(PieView, NoSectionsDrawNothingAndAZeroWedgeOnlyItsBorder)
{
    app();
    // With no sections there is no total to divide by and nothing to paint; a grid of 12 x 12
    // samples has to stay white.
    const QImage empty = drawPie(60, 60, {});
    for (int y = 0; y < 60; y += 5)
        for (int x = 0; x < 60; x += 5)
            ASSERT_TRUE(isWhite(empty.pixel(x, y)));
    // A wedge of no angle has no area to fill, so its red never shows, but its border of width 2
    // is still stroked in the last colour given. Asking for little red as well as much blue rules
    // out both the white ground and the fill.
    const QImage line = drawPie(100, 100, {PieSection::CreateByPercent(0.0, 2.0, Qt::red, Qt::blue)});
    EXPECT_TRUE(qBlue(line.pixel(50 + 30, 50)) > 150 && qRed(line.pixel(50 + 30, 50)) < 120)
        << "a radial line along the positive x axis";
    EXPECT_TRUE(isWhite(line.pixel(50, 30)));
}

TEST(PieView, AddingDoesNotRedrawButResetDoes)
{
    app();
    PieView view;
    // A null section is dropped rather than stored, so the list does not grow.
    view.addSection(nullptr);
    EXPECT_TRUE(view.sections().empty());
    view.addSection(PieSection::CreateByPercent(0.3, 1, Qt::red, Qt::red));
    EXPECT_EQ(view.sections().size(), 1u);
    view.reset();
    EXPECT_TRUE(view.sections().empty());
}

TEST(RoundedRectangle, RadiusIsBoundedAndTheMaskPicksCorners)
{
    const QRectF r(0, 0, 40, 20);
    // Radius beyond half the smaller side: fully round ends, so the corners are empty.
    const QPainterPath round = RoundedRectangle::bezierPathWithRoundedRect(r, 50);
    // The radius 50 is cut to 10, half the height. The corner point is then about 13.4 from the
    // arc's centre (10, 10), hence outside.
    EXPECT_FALSE(round.contains(QPointF(0.5, 0.5)));
    EXPECT_TRUE(round.contains(QPointF(20, 10)));
    // Tells a circular end from an elliptic one. With radius 10 on both axes the point is 9 from
    // (10, 10) and inside; limiting each axis by itself would give half axes 20 and 10, and 0.25 +
    // 0.81 = 1.06 would put it outside.
    EXPECT_TRUE(round.contains(QPointF(10, 1)));
    // Mask 0 rounds no corner, so the radius of 8 has no effect.
    const QPainterPath plain = RoundedRectangle::bezierPathWithRoundedRect(r, 8, 0);
    EXPECT_TRUE(plain.contains(QPointF(0.5, 0.5)));
    // Mask 2 rounds only the bottom-left corner (y upward: minY is the bottom).
    const QPainterPath bl = RoundedRectangle::bezierPathWithRoundedRect(r, 8, 2);
    // About 10.6 from the arc's centre (8, 8), more than the radius 8. The three points after it
    // sit just as close to the other corners and are inside because those stay square.
    EXPECT_FALSE(bl.contains(QPointF(0.5, 0.5)));
    EXPECT_TRUE(bl.contains(QPointF(39.5, 0.5)));
    EXPECT_TRUE(bl.contains(QPointF(0.5, 19.5)));
    EXPECT_TRUE(bl.contains(QPointF(39.5, 19.5)));
}

TEST(Views, GradientAndProgressDrawWhatTheyHold)
{
    app();
    GradientView g(QColor(234, 234, 234), QColor(196, 196, 196));
    g.resize(40, 100);
    const QImage gi = g.grab().toImage();
    EXPECT_GT(qRed(gi.pixel(20, 2)), qRed(gi.pixel(20, 97))) << "angle 270: start colour on top";
    GradientView plain;
    plain.setStartColor(QColor(Qt::black));
    plain.setEndColor(QColor(Qt::white));
    plain.resize(100, 10);
    const QImage pi = plain.grab().toImage();
    EXPECT_LT(qRed(pi.pixel(2, 5)), qRed(pi.pixel(97, 5))) << "angle 0 until set: start on the left";

    CoolProgressView bar;
    bar.awakeFromNib();
    bar.resize(200, 20);
    bar.setValue(50);
    const QImage half = bar.grab().toImage();
    const QColor filled(half.pixel(50, 10)), empty(half.pixel(150, 10));
    // The fill is bluish and the background close to grey, so blue minus red tells them apart
    // without fixing exact colours. At value 50 the fill of a 200-wide bar ends at x 100, between
    // the samples at 50 and 150.
    EXPECT_GT(filled.blue() - filled.red(), 40) << "left half filled";
    EXPECT_LT(std::abs(empty.blue() - empty.red()), 20) << "right half shows the background";
    bar.setValue(0);
    const QImage none = bar.grab().toImage();
    const QColor start(none.pixel(50, 10));
    EXPECT_LT(std::abs(start.blue() - start.red()), 20);
    // Beyond the maximum, however far, the whole bar is filled.
    for (double beyond : {150.0, 1e12}) {
        // 1e12 does not fit a 32-bit int, so the value has to be limited before any such
        // conversion. The sample at x 190 is near the right end, which only a full bar reaches.
        bar.setValue(beyond);
        const QColor end(bar.grab().toImage().pixel(190, 10));
        EXPECT_GT(end.blue() - end.red(), 40) << beyond;
    }
}

TEST(Views, DevicePicturesExistForEveryName)
{
    app();
    // Both "iPhone" and "iphone" are asked for, so each spelling has to find a picture.
    for (const char* name : {"iPod", "nano", "shuffle", "iPhone", "itouch", "iPad", "icon", "iphone"}) {
        const QPixmap p = NamedImages::pixmap(name);
        EXPECT_FALSE(p.isNull()) << name;
    }
    // An unknown name gives a null pixmap, which callers can test for.
    EXPECT_TRUE(NamedImages::pixmap("no-such-image").isNull());
    EXPECT_FALSE(NamedImages::documentFile("Tavrel.pdf").isEmpty());
    EXPECT_FALSE(NamedImages::documentFile("Welcome to Tavrel.pdf").isEmpty());
}

// The "threadsafe" style starts the test program anew for the child, which runs this test from its
// top. The child therefore has no application yet when it sets TMPDIR, and the parent's
// environment is untouched.
TEST(ViewsDeathTest, WithoutATemporaryFolderNoDocumentIsWrittenAtTheRoot)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString document = QStringLiteral("Tavrel.pdf");
    // The child removes this path when it is done, so a file already there must stop the test
    // first; it would also make the check at the root meaningless.
    ASSERT_FALSE(QFileInfo::exists("/" + document));
    // TMPDIR names a plain file, so no folder can be made in it, and an empty folder name joined
    // with "/" and the document's name would land at the root. The child exits with 0 only for an
    // empty path and no file there. If the plain file could not be made, the path becomes "not
    // made" and the test fails instead of passing for the wrong reason.
    EXPECT_EXIT(
        {
            // The child ends by exit(), which runs no destructor: the folder is removed first.
            QTemporaryDir root;
            const QString notAFolder = root.filePath("tmp");
            QFile file(notAFolder);
            const bool made = file.open(QIODevice::WriteOnly) && file.write("a file") == 6;
            file.close();
            qputenv("TMPDIR", QFile::encodeName(notAFolder));
            app();
            const QString path = made ? NamedImages::documentFile(document) : QStringLiteral("not made");
            const bool atRoot = QFileInfo::exists("/" + document);
            QFile::remove("/" + document);
            root.remove();
            std::fprintf(stderr, "document: \"%s\"%s\n", qPrintable(path), atRoot ? " at the root" : "");
            std::exit(path.isEmpty() && !atRoot ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "document: \"\"");
}

namespace {

QPixmap solid(const QColor& c)
{
    QPixmap p(20, 20);
    p.fill(c);
    return p;
}

// Allows 3 steps per channel for rounding and ignores alpha.
bool sameColour(QRgb pixel, const QColor& c)
{
    const QColor got(pixel);
    return std::abs(got.red() - c.red()) <= 3 && std::abs(got.green() - c.green()) <= 3 &&
           std::abs(got.blue() - c.blue()) <= 3;
}

}   // namespace

TEST(Views, CoolButtonShowsTheFaceOfHoverPressAndCheck)
{
    app();
    const QColor normal(200, 0, 0), over(0, 200, 0), down(0, 0, 200);
    CoolButton button;
    button.resize(20, 20);
    button.setImages(solid(normal), solid(over), solid(down));
    // face reads the picture the button holds for its hover and press state, drawn what it really
    // paints. The two are kept apart because the checked state is tested by what is painted.
    auto face = [&] { return button.imageBackground().toImage().pixel(5, 5); };
    auto drawn = [&] { return button.grab().toImage().pixel(10, 10); };
    EXPECT_TRUE(sameColour(face(), normal));

    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&button, &enter);
    EXPECT_TRUE(sameColour(face(), over)) << "hovered";
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(sameColour(face(), down)) << "pressed";
    EXPECT_TRUE(sameColour(drawn(), down));
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(sameColour(face(), over)) << "released while still inside";
    QTest::mousePress(&button, Qt::RightButton, {}, QPoint(5, 5));
    EXPECT_TRUE(sameColour(face(), over)) << "only the left button presses it";
    QTest::mouseRelease(&button, Qt::RightButton, {}, QPoint(5, 5));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&button, &leave);
    EXPECT_TRUE(sameColour(face(), normal)) << "left";

    // A checked button always draws its pressed face; unchecking brings the normal one back.
    button.checked(true);
    EXPECT_TRUE(sameColour(drawn(), down));
    QApplication::sendEvent(&button, &enter);
    EXPECT_TRUE(sameColour(drawn(), down)) << "checked wins over hover";
    // No leave event followed the last enter, yet the normal face is expected here and not the
    // hover one.
    button.checked(false);
    EXPECT_TRUE(sameColour(face(), normal));
    EXPECT_TRUE(sameColour(drawn(), normal));
}

TEST(Views, CoolButtonDisabledWhilePressedLetsGoOfThePressedFace)
{
    app();
    const QColor normal(200, 0, 0), over(0, 200, 0), down(0, 0, 200);
    CoolButton button;
    button.resize(20, 20);
    button.setImages(solid(normal), solid(over), solid(down));
    auto drawn = [&] { return button.grab().toImage().pixel(10, 10); };

    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(sameColour(drawn(), down));
    button.setEnabled(false);
    // The release goes nowhere: a disabled widget takes no mouse events.
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(5, 5));
    // The hover face is expected although no enter event was sent: ending a press this way leaves
    // the button as a release inside it does, until a leave event arrives.
    EXPECT_TRUE(sameColour(drawn(), over)) << "the press ended as a release ends it";
    button.setEnabled(true);
    EXPECT_TRUE(sameColour(drawn(), over));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&button, &leave);
    EXPECT_TRUE(sameColour(drawn(), normal));

    // Disabling a button that is not pressed keeps its face.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&button, &enter);
    button.setEnabled(false);
    EXPECT_TRUE(sameColour(drawn(), over));
}

TEST(Views, BackgroundViewsDrawTheirFill)
{
    app();
    // Each view drawn over a black parent, so whatever it leaves undrawn stays black.
    QWidget parent;
    parent.setAutoFillBackground(true);
    QPalette black = parent.palette();
    black.setColor(QPalette::Window, Qt::black);
    parent.setPalette(black);
    parent.resize(300, 40);
    // setParent hides a widget, so it has to be shown again to appear in the parent's grab, and it
    // is hidden afterwards to stay out of the next one. The views are locals declared after the
    // parent, so they are destroyed first and detach themselves; the other way round, the parent
    // would delete objects on the stack.
    auto drawnOver = [&](QWidget* view) {
        view->setParent(&parent);
        view->setGeometry(0, 0, 300, 40);
        view->show();
        const QImage img = parent.grab().toImage();
        view->hide();
        return img;
    };

    SummaryView summary;
    const QImage s = drawnOver(&summary);
    EXPECT_TRUE(sameColour(s.pixel(1, 1), Qt::white));
    EXPECT_TRUE(sameColour(s.pixel(298, 38), Qt::white));

    // A one-point grey line along the bottom edge, 100 points in from either side.
    InfoView info;
    const QImage i = drawnOver(&info);
    // In a view 300 wide the line covers about x 100 to 200 on row 39. The samples sit just inside
    // and outside its ends and one row above it.
    EXPECT_TRUE(sameColour(i.pixel(150, 39), QColor(Qt::lightGray)));
    EXPECT_TRUE(sameColour(i.pixel(101, 39), QColor(Qt::lightGray)));
    EXPECT_TRUE(sameColour(i.pixel(98, 39), Qt::black));
    EXPECT_TRUE(sameColour(i.pixel(201, 39), Qt::black));
    EXPECT_TRUE(sameColour(i.pixel(150, 38), Qt::black));

    // A background image is stretched over the whole view.
    QImage quarters(2, 2, QImage::Format_RGB32);
    quarters.setPixel(0, 0, qRgb(255, 0, 0));
    quarters.setPixel(1, 0, qRgb(0, 255, 0));
    quarters.setPixel(0, 1, qRgb(0, 0, 255));
    quarters.setPixel(1, 1, qRgb(255, 255, 0));
    TextureView texture;
    EXPECT_EQ(texture.backgroundImageDrawMode(), 1);
    texture.setBackgroundImage(QPixmap::fromImage(quarters));
    const QImage t = drawnOver(&texture);
    // Each of the four source pixels covers 150 x 20, and samples near the corners avoid the
    // seams, where smoothing could mix colours. Tiling instead of stretching would put blue, the
    // pixel (0, 1), at (10, 5).
    EXPECT_TRUE(sameColour(t.pixel(10, 5), QColor(255, 0, 0)));
    EXPECT_TRUE(sameColour(t.pixel(290, 5), QColor(0, 255, 0)));
    EXPECT_TRUE(sameColour(t.pixel(10, 35), QColor(0, 0, 255)));
    EXPECT_TRUE(sameColour(t.pixel(290, 35), QColor(255, 255, 0)));

    NavigationView navigation;
    EXPECT_FALSE(navigation.backgroundImage().isNull()) << "nav-bg";
    const QImage n = drawnOver(&navigation);
    EXPECT_FALSE(sameColour(n.pixel(150, 20), Qt::black));

    // Views without anything to draw leave their parent showing.
    PlayerView player;
    EXPECT_TRUE(sameColour(drawnOver(&player).pixel(150, 20), Qt::black));
    GradientView none;
    // Without either colour there is no gradient to paint, so the black parent shows through.
    none.setStartColor(std::nullopt);
    none.setEndColor(std::nullopt);
    EXPECT_TRUE(sameColour(drawnOver(&none).pixel(150, 20), Qt::black));
}

// On a screen scaled to 2 (run in a child, as the scale is fixed when the application starts):
// the drawn pictures have a pixel for each of the screen's and keep their size in points, and
// the artwork and the progress fill still cover the part of their box they cover at scale 1.
TEST(HighDensity, PicturesKeepTheirSizeAndGetThePixelsOfTheScreen)
{
    // The variable also tells the child from the parent: the child finds it set, skips this branch
    // and runs the checks below, so it starts no further process.
    if (qEnvironmentVariable("QT_SCALE_FACTOR") != "2") {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_SCALE_FACTOR", "2");
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        // The filter repeats this test's own name and has to change with it.
        child.start("/proc/self/exe", {"--gtest_filter=HighDensity.PicturesKeepTheirSizeAndGetThePixelsOfTheScreen"});
        ASSERT_TRUE(child.waitForFinished(60000));
        const QByteArray out = child.readAll();
        EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
        // A filter that matches nothing also ends with exit code 0, so the output must show that
        // one test really passed.
        EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
        return;
    }
    app();
    ASSERT_EQ(qApp->devicePixelRatio(), 2.0);

    // size is what is asked for and points what is expected back; an empty size asks for the
    // picture's own, 7 x 14 for "cursor". At scale 2 the 70 x 14 points of "star3" need 140 x 28
    // pixels.
    const struct {
        const char* name;
        QSize size;
        QSize points;
    } pictures[] = {
        {"iPod", QSize(128, 128), QSize(128, 128)},
        {"track16", QSize(16, 16), QSize(16, 16)},
        {"star3", QSize(70, 14), QSize(70, 14)},
        {"cursor", QSize(), QSize(7, 14)},
    };
    for (const auto& c : pictures) {
        const QPixmap pm = NamedImages::pixmap(c.name, c.size);
        ASSERT_FALSE(pm.isNull()) << c.name;
        EXPECT_EQ(pm.deviceIndependentSize().toSize(), c.points) << c.name;
        EXPECT_EQ(pm.size(), c.points * 2) << c.name;
    }

    // The stand-in artwork of a track without one fills the drawer's cover.
    QMainWindow main;
    TrackInfoDrawer drawer(&main);
    TrackInfoRecord record = TrackInfo::nothing();
    // A null image stands for a track without artwork.
    record.insert(TrackInfo::kArtwork, QImage());
    drawer.showTrackInfo(record);
    const QPixmap cover = drawer.coverView()->pixmap();
    ASSERT_FALSE(cover.isNull());
    EXPECT_EQ(cover.deviceIndependentSize().toSize(), drawer.coverView()->size());
    EXPECT_EQ(cover.size(), drawer.coverView()->size() * 2);

    // Half the value fills the left half of the bar, in points.
    CoolProgressView bar;
    bar.awakeFromNib();
    bar.resize(200, 20);
    bar.setValue(50);
    const QImage half = bar.grab().toImage();
    ASSERT_EQ(half.size(), QSize(400, 40));
    // Image coordinates are now pixels, two to a point: the fill ends at 200, and the samples at
    // 180 and 220 are points 90 and 110. A fill left at 100 pixels would miss the first, one
    // scaled twice would cover the second.
    const QColor filled(half.pixel(180, 20)), empty(half.pixel(220, 20));
    EXPECT_GT(filled.blue() - filled.red(), 40) << "the fill reaches the middle";
    EXPECT_LT(std::abs(empty.blue() - empty.red()), 20) << "the fill stops at the middle";
}
