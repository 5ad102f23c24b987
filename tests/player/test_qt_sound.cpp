// Sounds played through the real Qt Multimedia backend (GStreamer), no sound server needed.

#include "PlayerTestSupport.h"

#include <QFile>
#include <QSignalSpy>
#include <QtEndian>

#include <cmath>

using namespace playertest;

namespace {

// A mono 16-bit PCM WAV file of the given length: a quiet 440 Hz tone.
QByteArray wavBytes(double seconds, int rate = 8000)
{
    // The fractional part of a sample is cut off; 0.25 s at 8000 Hz gives 2000 samples, so 4000
    // data bytes.
    const quint32 samples = static_cast<quint32>(seconds * rate);
    QByteArray out;
    // Bytes are appended from a little-endian copy, so the header and samples come out the same on
    // a big-endian machine.
    auto u32 = [&](quint32 v) {
        const quint32 le = qToLittleEndian(v);
        out.append(reinterpret_cast<const char*>(&le), 4);
    };
    auto u16 = [&](quint16 v) {
        const quint16 le = qToLittleEndian(v);
        out.append(reinterpret_cast<const char*>(&le), 2);
    };
    out.append("RIFF");
    // The RIFF size counts what follows this field: 4 bytes of "WAVE", 24 of the fmt chunk, 8 of
    // the data header, then the samples. For 0.25 s that is 36 + 4000 = 4036.
    u32(36 + samples * 2);
    out.append("WAVEfmt ");
    // Length of the fmt body: the two 16-bit, two 32-bit and two 16-bit fields below add up to 16
    // bytes. Adding a field means changing this number and the 36 above.
    u32(16);
    u16(1);   // PCM
    u16(1);   // mono
    u32(static_cast<quint32>(rate));
    // Bytes per second: one channel of two bytes, so 16000 at 8000 Hz. It has to agree with the
    // block size of 2 and the 16 bits per sample that follow.
    u32(static_cast<quint32>(rate * 2));
    u16(2);
    u16(16);
    out.append("data");
    u32(samples * 2);
    // The sine is negative half of the time. It goes through qint16 first, because converting a
    // negative double straight to an unsigned type is undefined, while qint16 to quint16 keeps the
    // bit pattern.
    for (quint32 i = 0; i < samples; ++i)
        u16(static_cast<quint16>(static_cast<qint16>(3000 * std::sin(2 * M_PI * 440.0 * i / rate))));
    return out;
}

// Counts the reports instead of just flagging them, so a test can tell one end from two and one
// failure from a repeated one. The failure text and the duration hold the latest report.
struct Recorder : PreviewSoundDelegate {
    int finished = 0;
    bool finishedFlag = false;
    QString failure;
    int failures = 0;
    double duration = 0;
    void soundDidFinishPlaying(PreviewSound*, bool f) override
    {
        ++finished;
        finishedFlag = f;
    }
    void soundDidFail(PreviewSound*, const QString& reason) override
    {
        ++failures;
        failure = reason;
    }
    void soundDurationChanged(PreviewSound*, double s) override { duration = s; }
};

// Why the backend cannot play a short tone here; empty when it can.
QString backendProblem(const QString& folder)
{
    const QString path = folder + "/probe.wav";
    if (!testsupport::writeFile(path, wavBytes(0.1)))
        return "cannot write the probe file";
    auto sound = qtPreviewSoundFactory()(path);
    if (!sound)
        return "the probe file does not open";
    Recorder r;
    sound->setDelegate(&r);
    sound->play();
    // Either report ends the wait. An end report alone gives an empty result below, while a
    // failure gives its reason, even if an end was reported too.
    if (!waitFor([&] { return r.finished > 0 || r.failures > 0; }, 15000))
        return "no end report within 15 s";
    QFile::remove(path);
    return r.failures > 0 ? r.failure : QString();
}

}   // namespace

class QtSoundTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with an
        // empty folder path.
        ASSERT_TRUE(dir.isValid());
    }
    QString write(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.path() + "/" + name;
        // EXPECT rather than ASSERT, since the ASSERT macros return without a value and do not
        // compile in a function that returns a QString.
        EXPECT_TRUE(testsupport::writeFile(path, bytes));
        return path;
    }
    // Belongs to the fixture, so the folder is removed after the test body's own sounds are
    // destroyed.
    QTemporaryDir dir;
};

TEST_F(QtSoundTest, AShortWaveFilePlaysToItsEnd)
{
    auto sound = qtPreviewSoundFactory()(write("tone.wav", wavBytes(0.3)));
    ASSERT_TRUE(sound);
    Recorder r;
    sound->setDelegate(&r);
    sound->play();
    // Asked before waitFor has run, so the sound must count as playing as soon as play() returns,
    // not once the backend has started.
    EXPECT_TRUE(sound->isPlaying());
    // The result is ignored on purpose: a failure leads to the skip, and a timeout leaves finished
    // at 0 for the assertion after it to report.
    waitFor([&] { return r.finished > 0 || r.failures > 0; }, 15000);
    if (r.failures > 0)
        GTEST_SKIP() << "the media backend cannot play here (no audio sink?): " << r.failure.toStdString();
    ASSERT_EQ(r.finished, 1) << "no end report within 15 s";
    EXPECT_TRUE(r.finishedFlag);
    EXPECT_NEAR(r.duration, 0.3, 0.05);
    EXPECT_NEAR(sound->duration(), 0.3, 0.05);
    EXPECT_FALSE(sound->isPlaying());

    // Played again from the start, as repeat does.
    sound->setCurrentTime(0);
    sound->play();
    // The recorder was not reset, so the second end brings the count to 2.
    ASSERT_TRUE(waitFor([&] { return r.finished == 2 || r.failures > 0; }, 15000));
    EXPECT_EQ(r.failures, 0) << r.failure.toStdString();
}

TEST_F(QtSoundTest, AFileThatIsNoSoundFailsOnce)
{
    QByteArray junk(4096, '\0');
    // Repeatable junk: 7919 is 239 modulo 256, so the bytes run 0, 239, 222 and so on, and pass
    // through all 256 values before they repeat.
    for (int i = 0; i < junk.size(); ++i)
        junk[i] = static_cast<char>((i * 7919) & 0xff);
    auto sound = qtPreviewSoundFactory()(write("junk.mp3", junk));
    // An existing file gives a sound whatever its content; that it cannot be decoded shows only
    // after play(), through the delegate.
    ASSERT_TRUE(sound);
    Recorder r;
    sound->setDelegate(&r);
    sound->play();
    ASSERT_TRUE(waitFor([&] { return r.failures > 0; }, 15000));
    waitFor([] { return false; }, 300);   // later errors of the same file are not reported again
    EXPECT_EQ(r.failures, 1);
    EXPECT_EQ(r.finished, 0);
    EXPECT_FALSE(sound->isPlaying());
}

TEST_F(QtSoundTest, AMissingFileIsNotOpened)
{
    // A path that does not exist and a path that is a folder are both turned down by the factory
    // itself, with a null result and no delegate involved.
    EXPECT_EQ(qtPreviewSoundFactory()(dir.path() + "/none.wav"), nullptr);
    EXPECT_EQ(qtPreviewSoundFactory()(dir.path()), nullptr);
}

// The whole player with the real backend: two device tracks played one after the other to their
// ends, wrapping to the first, then stopped.
class RealPlayerTest : public PlayerFixture {};

TEST_F(RealPlayerTest, PlaysTheListThroughAndLeavesNoCopy)
{
    const QString problem = backendProblem(configDir.path());
    if (!problem.isEmpty())
        GTEST_SKIP() << "the media backend cannot play here (no audio sink?): " << problem.toStdString();
    // Track A must last over a second, both for the "00:01" below and so that it is still playing
    // while its index and title are checked. B is short because the test waits for its end.
    const PlayTrackItem a = track("a.wav", "A", 1, wavBytes(1.2));
    const PlayTrackItem b = track("b.wav", "B", 2, wavBytes(0.25));
    MusicPlayerServices s;
    s.clock = systemPlayerClock();
    s.volumeControl = volume;
    s.center = &center;
    s.settings = settings.get();
    s.tempFolder = tempDir.path();
    MusicPlayer real(s);
    QSignalSpy started(&real, &MusicPlayer::trackStarted);

    PlayTracksInfo info;
    info.tracks = {a, b};
    info.loader = loader;
    // Starts at B, the last item, so that a single track end is enough to show the wrap to A.
    info.currentIndex = 1;
    real.OnPlayTracks(info);

    ASSERT_TRUE(waitFor([&] { return started.count() >= 1; }, 15000));
    EXPECT_EQ(started.at(0).at(0).toLongLong(), 2);
    // The second start can only come from the end of the first track.
    ASSERT_TRUE(waitFor([&] { return started.count() >= 2; }, 15000));
    EXPECT_EQ(started.at(1).at(0).toLongLong(), 1) << "after the last item comes the first";
    EXPECT_EQ(real.playingIndex(), 0);
    // The length arrives once the backend has opened the file.
    EXPECT_TRUE(waitFor([&] { return real.controls().trackMaximum > 1.0; }));
    EXPECT_EQ(real.controls().txtDuration, "00:01");
    EXPECT_EQ(real.controls().txtPlaying, "A");

    real.OnStopPlay();
    // The copies may go after OnStopPlay has returned, so the empty folder and the count of
    // running copies are waited for, not checked at once.
    EXPECT_TRUE(waitFor([&] { return tempFiles().isEmpty() && real.copiesRunning() == 0; }));
}

TEST_F(RealPlayerTest, RepeatRestartsTheSameCopyAtItsEnd)
{
    const QString problem = backendProblem(configDir.path());
    if (!problem.isEmpty())
        GTEST_SKIP() << "the media backend cannot play here (no audio sink?): " << problem.toStdString();
    const PlayTrackItem a = track("a.wav", "A", 1, wavBytes(0.2));
    const PlayTrackItem b = track("b.wav", "B", 2, wavBytes(0.2));
    MusicPlayerServices s;
    s.clock = systemPlayerClock();
    s.volumeControl = volume;
    s.center = &center;
    s.settings = settings.get();
    s.tempFolder = tempDir.path();
    MusicPlayer real(s);
    QSignalSpy started(&real, &MusicPlayer::trackStarted);
    // Repeat is switched on before the list is handed over, so it already holds at the first end.
    // The same call further down switches it off again.
    real.OnRepeat();

    PlayTracksInfo info;
    info.tracks = {a, b};
    info.loader = loader;
    real.OnPlayTracks(info);
    ASSERT_TRUE(waitFor([&] { return started.count() == 1; }, 15000));
    // The names are taken while the first pass plays; a fresh copy under another name would make
    // the later comparison fail.
    const QStringList copies = tempFiles();

    // Several lengths of the track later it still plays, from the same copy, and nothing advanced.
    waitFor([] { return false; }, 900);
    // The wait of 900 ms covers four full lengths of the 0.2 s track, so without repeat B would
    // have started by now.
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(real.playingIndex(), 0);
    EXPECT_EQ(real.playingTrackPID(), 1);
    EXPECT_EQ(tempFiles(), copies);

    real.OnRepeat();
    // With repeat off, the next end of A moves on to B, whose number is 2.
    ASSERT_TRUE(waitFor([&] { return started.count() == 2; }, 15000));
    EXPECT_EQ(started.at(1).at(0).toLongLong(), 2);
    real.OnStopPlay();
}
