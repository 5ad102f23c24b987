/*
 * Checks the drawing of the position slider, its accessible text, and the control bar driven by a
 * real MusicPlayer over fake sound, clock and volume hardware. The drawing tests paint a
 * TrackSliderCell into an off-screen image and read single pixels back. The fixture tests build
 * device, settings, player and controls in that order, then act on one end (a mouse click, a clock
 * tick, a changed position) and look at the other: label texts, button images, the fake hardware
 * or the fake sound. Loading a track runs through the event loop, so those tests pump events until
 * the copy is done before they go on.
 */
#include "../player/PlayerFakes.h"
#include "AppTestSupport.h"

#include "FolderDevice.h"
#include "TestEnvironment.h"

#include "app/player/PlayerControls.h"
#include "app/player/TrackSlider.h"
#include "media_library/MediaLoader.h"
#include "platform/UserDefaults.h"
#include "player/MusicPlayer.h"
#include "settings/Settings.h"

#include <QAccessible>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QMainWindow>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

// Pixmaps and widgets need a running QApplication, so the tests without the fixture call this
// before they create either, and SetUp calls it for the others.
QApplication& app() { return apptest::testApp(); }

bool waitFor(const std::function<bool()>& pred, int ms = 5000)
{
    // The condition is tested before the deadline on each round, so one that already holds returns
    // at once without handling events, and one met during the last round still counts as success.
    QDeadlineTimer deadline(ms);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        // Handles pending events for at most about 5 ms a round, so that the condition is looked
        // at again soon even when events keep coming.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

QPixmap solid(int w, int h, QColor c)
{
    QPixmap p(w, h);
    p.fill(c);
    return p;
}

// A bar image that covers nothing, so that the fill under it can be measured.
QPixmap clearBar(int w, int h)
{
    QPixmap p(w, h);
    p.fill(Qt::transparent);
    return p;
}

// Matches the exact grey 170, 170, 170 and ignores alpha. The fill must therefore be painted
// without blending at its edges to be counted.
bool isElapsed(QRgb c) { return qRed(c) == 170 && qGreen(c) == 170 && qBlue(c) == 170; }

// Columns of the given row whose pixel is the elapsed grey.
int elapsedWidth(const QImage& img, int row)
{
    // Counts matching pixels anywhere in the row and does not check that they are adjacent, so
    // callers test separately where the fill begins.
    int n = 0;
    for (int x = 0; x < img.width(); ++x)
        n += isElapsed(img.pixel(x, row)) ? 1 : 0;
    return n;
}

QImage drawBar(const TrackSliderCell& cell, QSize size, double value, double min, double max)
{
    QImage img(size, QImage::Format_ARGB32_Premultiplied);
    // Starting from white makes a pixel the cell never touched tell itself apart from its
    // background and from the elapsed grey.
    img.fill(Qt::white);
    QPainter p(&img);
    cell.drawBarInside(p, QRectF(QPointF(0, 0), QSizeF(size)), false, value, min, max);
    return img;
}

}   // namespace

// ---- The position slider's drawing ----------------------------------------------------------

TEST(TrackSliderCell, FillRunsFromTwoPointsToTheBarWidthPlusTwo)
{
    app();
    TrackSliderCell cell;
    cell.setImages(clearBar(50, 6), QPixmap());
    // A 110 x 16 slider: the bar is 100 wide (10 narrower), 6 high, centred, 2 in from the left.
    const QRectF bar = TrackSliderCell::barRect(QRectF(0, 0, 110, 16), QSizeF(50, 6));
    // The 6 high bar is centred in 16, so (16 - 6) / 2 = 5 puts it on rows 5 to 10. Row 8 below is
    // inside it and row 4 is the last one above it.
    EXPECT_EQ(bar, QRectF(2, 5, 100, 6));

    struct Case {
        double value, min, max;
        int width;
    };
    // The width is 2 plus the elapsed share of 100. For 15 in 10-20 the share is (15 - 10) / (20 -
    // 10) = 0.5, giving 52, which shows that the minimum is subtracted first. Values outside the
    // range are held at its ends: 500 of 200 gives the full 102 and -5 gives 2.
    for (Case c : {Case{0, 0, 200, 2}, Case{200, 0, 200, 102}, Case{100, 0, 200, 52}, Case{15, 10, 20, 52},
                   Case{500, 0, 200, 102}, Case{-5, 0, 200, 2}}) {
        const QImage img = drawBar(cell, QSize(110, 16), c.value, c.min, c.max);
        EXPECT_EQ(elapsedWidth(img, 8), c.width) << c.value << " of " << c.min << "-" << c.max;
        EXPECT_FALSE(isElapsed(img.pixel(1, 8))) << "the fill starts at the bar";
        EXPECT_EQ(img.pixel(0, 0), TrackSliderCell::backgroundColor().rgba()) << "the background covers all";
        EXPECT_EQ(elapsedWidth(img, 4), 0) << "the fill is as high as the bar";
    }
}

TEST(TrackSliderCell, AnEmptyRangeFillsOnlyTheFixedPart)
{
    // The ranges here have no usable length: two are empty, one runs backwards from 10 to 0.
    // Together with a value that is not a number they must still give 2, not a division by zero or
    // a negative width.
    app();
    EXPECT_EQ(TrackSliderCell::fillWidth(100, 0, 0, 0), 2.0);
    EXPECT_EQ(TrackSliderCell::fillWidth(100, 5, 5, 5), 2.0);
    EXPECT_EQ(TrackSliderCell::fillWidth(100, 3, 10, 0), 2.0);
    EXPECT_EQ(TrackSliderCell::fillWidth(100, std::nan(""), 0, 10), 2.0);
    TrackSliderCell cell;
    cell.setImages(clearBar(50, 6), QPixmap());
    EXPECT_EQ(elapsedWidth(drawBar(cell, QSize(110, 16), 0, 0, 0), 8), 2);
}

TEST(TrackSliderCell, ASliderNoTallerThanTheImageDrawsOverItsWholeRect)
{
    app();
    TrackSliderCell cell;
    cell.setImages(clearBar(50, 16), QPixmap());
    // With an image as high as the slider, 16 of 16, the bar rect is the full rect, without the
    // inset of 2 or the 10 taken off the width.
    EXPECT_EQ(TrackSliderCell::barRect(QRectF(0, 0, 110, 16), QSizeF(50, 16)), QRectF(0, 0, 110, 16));
    // A full fill would be 110 + 2 = 112 wide from x = 0, so the image cuts it off and all 110
    // columns are grey, in the top row as well as the bottom one.
    const QImage img = drawBar(cell, QSize(110, 16), 110, 0, 110);
    EXPECT_EQ(elapsedWidth(img, 0), 110);
    EXPECT_EQ(elapsedWidth(img, 15), 110);
}

TEST(TrackSliderCell, TheBarImageIsDrawnOverTheFill)
{
    app();
    TrackSliderCell cell;
    cell.setImages(solid(50, 6, QColor(10, 20, 200)), QPixmap());
    const QImage img = drawBar(cell, QSize(110, 16), 50, 0, 100);
    // At half the range the fill covers 52 columns from x = 2, so x = 20 has fill beneath the
    // image and x = 90 has none. Both show the image's colour, which also proves that the 50 wide
    // image covers the 100 wide bar. x = 105 lies past the bar's end at 102, where the background
    // shows.
    EXPECT_EQ(img.pixel(20, 8), qRgb(10, 20, 200));
    EXPECT_EQ(img.pixel(90, 8), qRgb(10, 20, 200));
    EXPECT_EQ(img.pixel(105, 8), TrackSliderCell::backgroundColor().rgba());
}

TEST(TrackSliderCell, MissingImagesDrawNothing)
{
    app();
    TrackSliderCell cell;   // no images loaded
    // Without a bar image even the background and the fill are left out, so the picture must stay
    // white throughout.
    const QImage bar = drawBar(cell, QSize(110, 16), 50, 0, 100);
    QImage white(bar.size(), bar.format());
    white.fill(Qt::white);
    EXPECT_EQ(bar, white);

    QImage knob(40, 16, QImage::Format_ARGB32_Premultiplied);
    knob.fill(Qt::white);
    {
        // The inner block ends the painter before the image is compared, since an image should not
        // be read while a painter is still active on it.
        QPainter p(&knob);
        cell.drawKnob(p, QRectF(10, 0, 5, 16));
    }
    QImage white2(knob.size(), knob.format());
    white2.fill(Qt::white);
    EXPECT_EQ(knob, white2);
}

TEST(TrackSliderCell, TheKnobsRightEdgeSitsAtTheCentreOfItsRect)
{
    app();
    TrackSliderCell cell;
    cell.setImages(QPixmap(), solid(6, 10, Qt::black));
    QImage img(40, 16, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::white);
    {
        QPainter p(&img);
        cell.drawKnob(p, QRectF(20, 0, 6, 16));   // centre x = 23
    }
    // Drawn at x = 20 + (6 - 6) / 2 - 3 = 17 to 23, y = (16 - 10) / 2 = 3 to 13.
    EXPECT_EQ(img.pixel(17, 3), qRgb(0, 0, 0));
    // The samples sit on both sides of each edge: column 22 and row 12 are the last ones painted,
    // while columns 16 and 23 and rows 2 and 13 are the first ones outside.
    EXPECT_EQ(img.pixel(22, 12), qRgb(0, 0, 0));
    EXPECT_EQ(img.pixel(23, 8), qRgb(255, 255, 255));
    EXPECT_EQ(img.pixel(16, 8), qRgb(255, 255, 255));
    EXPECT_EQ(img.pixel(20, 2), qRgb(255, 255, 255));
    EXPECT_EQ(img.pixel(20, 13), qRgb(255, 255, 255));
}

TEST(TrackSliderCell, LoadsItsImagesByName)
{
    app();
    TrackSliderCell cell;
    // The images come from the cell's own loading here, not from setImages, so this fails if
    // either picture cannot be found under its name.
    cell.awakeFromNib();
    EXPECT_FALSE(cell.imageBar().isNull());
    EXPECT_FALSE(cell.imageKnob().isNull());
    EXPECT_EQ(TrackSliderCell::knobThickness(), 5.0);
}

// ---- The controls with a player behind them ----------------------------------------------------

class PlayerControlsTest : public ::testing::Test {
protected:
    // Builds from the bottom up, as each object needs the one before it. The hardware volume is
    // set before the player and controls exist, so that they start from 0.5 and the volume slider
    // from 500.
    void SetUp() override
    {
        app();
        ASSERT_TRUE(deviceDir.isValid() && tempDir.isValid() && configDir.isValid());
        device = testsupport::FolderDevice::create(deviceDir.path());
        loader = std::make_shared<MediaLoader>(device);
        defaults = std::make_unique<platform::UserDefaults>(configDir.path(), "controls-test");
        settings = std::make_unique<Settings>(*defaults);
        hardware->volume = 0.5f;
        // The notification centre and the settings are handed over as bare pointers. They stay
        // owned by the fixture and have to outlive the player.
        MusicPlayerServices s;
        s.openSound = sounds.factory();
        s.clock = clock;
        s.volumeControl = std::make_shared<KNVolumeControl>(hardware, &center, [](const QString&) {});
        s.center = &center;
        s.settings = settings.get();
        s.tempFolder = tempDir.path();
        player = std::make_unique<MusicPlayer>(s);
        controls = std::make_unique<PlayerControls>(player.get());
        // Takes the larger of each dimension, so the width is at least 760 and the height is the
        // one the size hint asks for.
        controls->resize(controls->sizeHint().expandedTo(QSize(760, 0)));
    }

    void TearDown() override
    {
        // The controls go first because they were built on a bare pointer to the player. The
        // events still queued are then handled while the fixture's other members exist.
        controls.reset();
        player.reset();
        QCoreApplication::processEvents();
    }

    // Plays a one-track list and returns its fake sound, once the file has been copied and opened.
    // The duration is supplied afterwards, as a sound that learns its length late would do. The
    // result can be null when nothing was opened, so callers assert on it before use.
    std::shared_ptr<playerfakes::FakeSoundState> play(const QString& title, double duration)
    {
        testsupport::writeFile(deviceDir.path() + "/Music/song.mp3", ("SOUND " + title).toUtf8());
        PlayTracksInfo info;
        info.tracks = {PlayTrackItem{"/Music/song.mp3", title, 7, {}}};
        info.loader = loader;
        player->OnPlayTracks(info);
        // This has to be an EXPECT, because the ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        EXPECT_TRUE(waitFor([&] { return !sounds.opened.empty() && player->copiesRunning() == 0; }));
        auto s = sounds.last();
        if (s)
            s->learnDuration(duration);
        return s;
    }

    // Members are destroyed in reverse order of declaration. The folders stand first so that they
    // are removed last, and the player and controls stand last so that they never outlive what
    // they use.
    QTemporaryDir deviceDir, tempDir, configDir;
    std::shared_ptr<testsupport::FolderDevice> device;
    MediaLoaderPtr loader;
    std::unique_ptr<platform::UserDefaults> defaults;
    std::unique_ptr<Settings> settings;
    platform::NotificationCenter center;
    // Shared with the volume control, so a test can set or read the same volume and mute state
    // that the player works on.
    std::shared_ptr<playerfakes::FakeAudioHardware> hardware = std::make_shared<playerfakes::FakeAudioHardware>();
    std::shared_ptr<playerfakes::FakeClock> clock = std::make_shared<playerfakes::FakeClock>();
    playerfakes::FakeSoundFactory sounds;
    std::unique_ptr<MusicPlayer> player;
    std::unique_ptr<PlayerControls> controls;
};

TEST_F(PlayerControlsTest, ShowsWhatThePlayerShows)
{
    EXPECT_EQ(controls->txtPlaying()->text(), "Double Click to Play");
    EXPECT_EQ(controls->txtNow()->text(), "00:00");
    EXPECT_EQ(controls->imageOf(controls->btnPlayPause()), "play-down");
    // The volume slider counts in thousandths: 0.5 on the hardware is 500.
    EXPECT_EQ(controls->sliderVolume()->value(), 500);
    EXPECT_EQ(controls->findChild<QWidget*>("sliderTrack"), controls->sliderTrack());

    auto s = play("Night Drive", 225);
    ASSERT_TRUE(s);
    EXPECT_EQ(controls->txtPlaying()->text(), "Night Drive");
    // 225 seconds are 3 * 60 + 45.
    EXPECT_EQ(controls->txtDuration()->text(), "03:45");
    EXPECT_EQ(controls->imageOf(controls->btnPlayPause()), "pause-down");
    EXPECT_EQ(controls->sliderTrack()->maximumSeconds(), 225.0);

    const int seeks = s->seeks;
    s->position = 70;
    // The position label and slider follow the sound only when the clock ticks, so a test that
    // changes the position has to tick before it looks.
    clock->tick();
    EXPECT_EQ(controls->txtNow()->text(), "01:10");
    EXPECT_EQ(controls->sliderTrack()->valueSeconds(), 70.0);
    // If the slider's own update were taken for a drag, each tick would seek the sound to where it
    // already is.
    EXPECT_EQ(s->seeks, seeks) << "moving the slider from the timer does not seek";
}

TEST_F(PlayerControlsTest, DeviceTextsAreShownAsTheyAre)
{
    // A title with tags, one of them naming a picture on disk: shown as its text, never drawn
    // as markup, and the picture never read.
    QImage big(240, 240, QImage::Format_RGB32);
    big.fill(Qt::red);
    const QString picture = tempDir.filePath("big.png");
    ASSERT_TRUE(big.save(picture));
    const QString title = QString("<b>Night</b> <img src=\"%1\"> &amp; Drive").arg(picture);

    // The steps of play() are repeated here because that helper waits for loading to end, and the
    // text shown while loading is to be checked too.
    testsupport::writeFile(deviceDir.path() + "/Music/song.mp3", "SOUND");
    PlayTracksInfo info;
    info.tracks = {PlayTrackItem{"/Music/song.mp3", title, 7, {}}};
    info.loader = loader;
    player->OnPlayTracks(info);
    EXPECT_EQ(controls->txtPlaying()->text(), "Loading " + title + "...");
    // The picture is 240 pixels high, so a label that laid it out would ask for far more than 100.
    EXPECT_LT(controls->txtPlaying()->sizeHint().height(), 100) << "the picture was laid out";
    ASSERT_TRUE(waitFor([&] { return !sounds.opened.empty() && player->copiesRunning() == 0; }));

    for (QLabel* label : {controls->txtPlaying(), controls->txtNow(), controls->txtDuration()}) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    }
    EXPECT_EQ(controls->txtPlaying()->text(), title);
    EXPECT_LT(controls->txtPlaying()->sizeHint().height(), 100) << "the picture was laid out";
    const QFontMetrics metrics(controls->txtPlaying()->font());
    // Shown as markup, the tags would take no room and the label would be narrower than the raw
    // title.
    EXPECT_GE(controls->txtPlaying()->sizeHint().width(), metrics.horizontalAdvance(title))
        << "the tags are part of the text shown";
}

TEST_F(PlayerControlsTest, ButtonsSendTheirActions)
{
    auto s = play("Song", 100);
    ASSERT_TRUE(s);
    QTest::mouseClick(controls->btnPlayPause(), Qt::LeftButton);
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(controls->imageOf(controls->btnPlayPause()), "play-down");

    QTest::mouseClick(controls->btnRepeat(), Qt::LeftButton);
    EXPECT_EQ(controls->imageOf(controls->btnRepeat()), "loop-on");
    QTest::mouseClick(controls->btnShuffle(), Qt::LeftButton);
    EXPECT_EQ(controls->imageOf(controls->btnShuffle()), "shuffle-on");

    QTest::mouseClick(controls->btnMaxVolume(), Qt::LeftButton);
    // One press moves the volume by a tenth, from 0.5 to 0.6. The comparison allows for float
    // rounding.
    EXPECT_NEAR(hardware->volume, 0.6f, 1e-6);
    EXPECT_EQ(controls->sliderVolume()->value(), 600);
    // Six steps of a tenth lead from 0.6 down to zero. The seventh pushes against the lower end,
    // where the volume has to stay at 0 and the device becomes muted.
    for (int i = 0; i < 7; ++i)
        QTest::mouseClick(controls->btnMinVolume(), Qt::LeftButton);
    EXPECT_EQ(controls->sliderVolume()->value(), 0);
    EXPECT_EQ(controls->imageOf(controls->btnMute()), "mute");
    EXPECT_EQ(hardware->mute, 1u);

    // Unmuting brings back the volume that muting left on the device: the last one above zero.
    QTest::mouseClick(controls->btnMute(), Qt::LeftButton);
    EXPECT_EQ(hardware->mute, 0u);
    ASSERT_TRUE(waitFor([&] { return controls->imageOf(controls->btnMute()) == "volume"; }));
    // The last step above zero on the way down was 0.1, hence 100.
    EXPECT_EQ(controls->sliderVolume()->value(), 100);

    // Unlike the position slider moved by the timer, a change of this slider's value does reach
    // the hardware.
    controls->sliderVolume()->setValue(250);   // as a drag does
    EXPECT_NEAR(hardware->volume, 0.25f, 1e-6);

    // In a list of one track Next comes round to the same track, which is loaded afresh, so a
    // second sound is opened.
    QTest::mouseClick(controls->btnNext(), Qt::LeftButton);
    EXPECT_EQ(controls->txtPlaying()->text(), "Loading Song...");
    ASSERT_TRUE(waitFor([&] { return sounds.opened.size() == 2 && player->copiesRunning() == 0; }));
}

// Previous and Next step through the played list from the track playing, round at either end.
TEST_F(PlayerControlsTest, PreviousAndNextPlayTheTracksBeforeAndAfter)
{
    PlayTracksInfo info;
    for (const char* title : {"One", "Two", "Three"}) {
        const QString path = QString("/Music/%1.mp3").arg(title);
        testsupport::writeFile(deviceDir.path() + path, QByteArray("SOUND ") + title);
        info.tracks.push_back(PlayTrackItem{path, title, 7, {}});
    }
    // Starts in the middle, at "Two", so that the steps below cross both ends: back to One, back
    // past the start to Three, forward past the end to One, then on to Two.
    info.currentIndex = 1;
    info.loader = loader;
    player->OnPlayTracks(info);
    ASSERT_EQ(controls->txtPlaying()->text(), "Loading Two...");

    const struct {
        QToolButton* button;
        const char* loading;
    } steps[] = {
        {controls->btnPrev(), "Loading One..."},
        {controls->btnPrev(), "Loading Three..."},
        {controls->btnNext(), "Loading One..."},
        {controls->btnNext(), "Loading Two..."},
    };
    for (const auto& step : steps) {
        // Each click waits for the copy before it to finish. The loading text is then read
        // straight after the click, before further events can replace it with the plain title.
        ASSERT_TRUE(waitFor([&] { return player->copiesRunning() == 0; }));
        QTest::mouseClick(step.button, Qt::LeftButton);
        EXPECT_EQ(controls->txtPlaying()->text(), step.loading) << step.button->objectName().toStdString();
    }
    // Lets the last copy finish before the fixture takes the player down.
    ASSERT_TRUE(waitFor([&] { return player->copiesRunning() == 0; }));
}

// What a screen reader reads of a control: its name, then its description.
static QString spoken(QWidget* w, QAccessible::Text what = QAccessible::Name)
{
    // Qt keeps ownership of the interface, so it is not deleted here. A widget without one gives a
    // readable text that fails the comparison, where using the null pointer would crash.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
    return face ? face->text(what) : QString("(no interface)");
}

TEST_F(PlayerControlsTest, AScreenReaderNamesEveryControlAndHearsWhatIsOn)
{
    const struct {
        QWidget* control;
        const char* name;
    } cases[] = {
        {controls->btnPrev(), "Previous"},
        {controls->btnPlayPause(), "Play or Pause"},
        {controls->btnNext(), "Next"},
        {controls->btnRepeat(), "Repeat"},
        {controls->btnShuffle(), "Shuffle"},
        {controls->btnMute(), "Mute"},
        {controls->btnMinVolume(), "Volume Down"},
        {controls->btnMaxVolume(), "Volume Up"},
        {controls->sliderVolume(), "Volume"},
        {controls->sliderTrack(), "Position"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(spoken(c.control), c.name) << c.control->objectName().toStdString();

    // The name stays the same whether a toggle is on or off; its state is carried by the
    // description.
    EXPECT_EQ(spoken(controls->btnRepeat(), QAccessible::Description), "Off");
    EXPECT_EQ(spoken(controls->btnShuffle(), QAccessible::Description), "Off");
    QTest::mouseClick(controls->btnRepeat(), Qt::LeftButton);
    QTest::mouseClick(controls->btnShuffle(), Qt::LeftButton);
    EXPECT_EQ(spoken(controls->btnRepeat(), QAccessible::Description), "On");
    EXPECT_EQ(spoken(controls->btnShuffle(), QAccessible::Description), "On");
    // From the starting 0.5, five steps reach zero and the sixth presses against the end. No track
    // has to be playing for this.
    for (int i = 0; i < 6; ++i)
        QTest::mouseClick(controls->btnMinVolume(), Qt::LeftButton);
    ASSERT_EQ(controls->imageOf(controls->btnMute()), "mute");
    EXPECT_EQ(spoken(controls->btnMute(), QAccessible::Description), "Muted");
}

TEST(TrackSlider, AScreenReaderHearsThePositionAsATimeOfTheWhole)
{
    app();
    TrackSlider slider;
    slider.setAccessibleName("Position");
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&slider);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->role(), QAccessible::Slider);
    EXPECT_EQ(face->text(QAccessible::Name), "Position");
    QAccessibleValueInterface* value = face->valueInterface();
    ASSERT_NE(value, nullptr);

    // Times are rounded to whole seconds for the text: 59.6 becomes 1:00 and 3599.4 becomes 59:59.
    // Hours appear only from 3600 seconds on, so 3661 reads 1:01:01. The numeric value keeps its
    // fraction.
    const struct {
        double duration, position;
        const char* spoken;
    } cases[] = {
        {210, 65, "1:05 of 3:30"},          {210, 0, "0:00 of 3:30"}, {59.6, 59.6, "1:00 of 1:00"},
        {3725, 3661, "1:01:01 of 1:02:05"}, {0, 0, "0:00 of 0:00"},   {3600, 3599.4, "59:59 of 1:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spoken);
        slider.setRangeSeconds(0, c.duration);
        slider.setValueSeconds(c.position);
        EXPECT_EQ(face->text(QAccessible::Value), c.spoken);
        EXPECT_DOUBLE_EQ(value->currentValue().toDouble(), c.position);
        EXPECT_DOUBLE_EQ(value->maximumValue().toDouble(), c.duration);
        EXPECT_DOUBLE_EQ(value->minimumValue().toDouble(), 0.0);
    }

    // A value the screen reader sets is in seconds too.
    slider.setRangeSeconds(0, 210);
    value->setCurrentValue(30.5);
    // The slider itself counts in thousandths of a second, so 30.5 is stored as 30500, and its
    // half second is rounded up to 0:31 in the text.
    EXPECT_EQ(slider.value(), 30500);
    EXPECT_EQ(face->text(QAccessible::Value), "0:31 of 3:30");
}

TEST_F(PlayerControlsTest, TheButtonsAreReachedWithTabAndAClickLeavesTheFocusWhereItWas)
{
    QWidget window;
    auto* before = new QLineEdit(&window);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(before);
    // The controls stay the fixture's: they leave the window before it goes.
    struct Unparent {
        // A guard object does this because a failed ASSERT leaves the test early. Declared after
        // the window, it is destroyed before it, so the window cannot delete controls that the
        // fixture's unique_ptr still owns.
        QWidget* w;
        ~Unparent() { w->setParent(nullptr); }
    } unparent{controls.get()};
    controls->setParent(&window);
    layout->addWidget(controls.get());
    window.show();
    // Keyboard focus is only reported for the active window, so nothing about focus can be checked
    // before this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto s = play("Song", 100);
    ASSERT_TRUE(s);

    before->setFocus();
    QTest::mouseClick(controls->btnRepeat(), Qt::LeftButton);
    EXPECT_EQ(QApplication::focusWidget(), before);

    // Tabs on from whichever widget has the focus, without fixing the order of the controls. The
    // limit of 20 ends the loop if the button is never reached, and the assertion after it then
    // fails.
    for (int i = 0; i < 20 && QApplication::focusWidget() != controls->btnPlayPause(); ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), controls->btnPlayPause());
    // The track is playing after play(), so the first Space pauses it and the second resumes it.
    QTest::keyClick(controls->btnPlayPause(), Qt::Key_Space);
    EXPECT_FALSE(player->isPlaying());
    QTest::keyClick(controls->btnPlayPause(), Qt::Key_Space);
    EXPECT_TRUE(player->isPlaying());
}

TEST_F(PlayerControlsTest, AClickOnThePositionSliderSeeks)
{
    // Shown first so that the layout has given the slider its real width, from which the click
    // point is worked out.
    controls->show();
    auto s = play("Song", 200);
    ASSERT_TRUE(s);
    TrackSlider* slider = controls->sliderTrack();
    QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(slider->width() * 3 / 4, slider->height() / 2));
    // Three quarters of 200 seconds is 150. The 12 seconds of leeway allow for the bar not filling
    // the slider's width exactly.
    EXPECT_NEAR(s->position, 150.0, 12.0);
    EXPECT_NEAR(slider->valueSeconds(), s->position, 0.001);
    controls->hide();
}

TEST_F(PlayerControlsTest, ScreenshotInTheTracksPageToolbar)
{
    auto s = play("Moonlight Serenade - Glenn Tester Orchestra", 225);
    ASSERT_TRUE(s);
    s->position = 70;
    clock->tick();
    player->OnRepeat();

    QMainWindow window;
    auto* toolbar = new QToolBar(&window);
    toolbar->setMovable(false);
    window.addToolBar(toolbar);
    toolbar->addAction("Transfer");
    toolbar->addSeparator();
    controls->setParent(nullptr);
    // After the release the fixture's pointer is empty, so its reset in TearDown does nothing and
    // the controls are not deleted twice.
    toolbar->addWidget(controls.release());   // the toolbar owns it now
    window.setCentralWidget(new QWidget);
    window.resize(980, 120);
    window.show();
    QCoreApplication::processEvents();

    const QImage shot = window.grab().toImage();
    ASSERT_FALSE(shot.isNull());
    QDir().mkpath(TAVREL_SCREENSHOT_DIR);
    const QString path = QString(TAVREL_SCREENSHOT_DIR) + "/player_controls.png";
    ASSERT_TRUE(shot.save(path));

    // The position slider shows its elapsed part: grey up to about 70 of 225 seconds.
    auto* slider = window.findChild<TrackSlider*>("sliderTrack");
    ASSERT_TRUE(slider);
    const QImage bar = slider->grab().toImage();
    const int row = bar.height() / 2;
    // 70 of 225 seconds is about 31 percent of the width, so a tenth lies well before the knob and
    // nine tenths well after it.
    const QRgb early = bar.pixel(bar.width() / 10, row);      // within the elapsed part
    const QRgb late = bar.pixel(bar.width() * 9 / 10, row);   // beyond it
    // Asks for a clear difference in brightness instead of exact colours, since here the bar image
    // is drawn over the fill.
    EXPECT_LT(qGray(early) + 30, qGray(late));
    window.close();
    player.reset();   // the controls go with the window
}
