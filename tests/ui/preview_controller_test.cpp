// SPDX-License-Identifier: GPL-2.0-or-later
// The preview's state machine against a scripted player: every transport
// command from every state, the calls it makes on the player, the commands
// it enables, and the two timers.
#include "ui/preview_controller.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using kestrel::ui::MediaPlayer;
using kestrel::ui::PreviewController;

namespace {

// Records every call; the position stays where it was put and a position
// beyond the end goes to the end.
class ScriptedPlayer : public MediaPlayer {
public:
    void open(const QByteArray& path) override
    {
        calls
            << QStringLiteral("open(%1)").arg(path.isEmpty() ? QString() : QStringLiteral("file"));
        if (!path.isEmpty()) {
            openedPath = path;
            state = PlayState::Playing;
        } else {
            state = PlayState::Stopped;
        }
    }
    void play() override
    {
        calls << QStringLiteral("play");
        state = PlayState::Playing;
    }
    void pause() override
    {
        calls << QStringLiteral("pause");
        state = PlayState::Paused;
    }
    void stop() override
    {
        calls << QStringLiteral("stop");
        state = PlayState::Stopped;
    }
    double position() const override { return pos; }
    void setPosition(double seconds) override
    {
        calls << QStringLiteral("seek(%1)").arg(seconds);
        pos = std::min(seconds, length);
    }
    double duration() const override { return length; }
    PlayState playState() const override { return state; }
    bool largeSteps() const override { return large; }

    QStringList calls;
    QByteArray openedPath;
    double pos = 0;
    // While this is 0, any forward seek ends at 0, so a test that looks at positions has to set a
    // length first.
    double length = 0;
    bool large = true;
    // Tests may write this directly: setting it to Stopped imitates a film that ran out, without a
    // stop() call in the trace.
    PlayState state = PlayState::Stopped;
};

// The last value each enabling signal carried: 1 on, 0 off, -1 never sent.
struct Enabling {
    int mainCommands = -1;
    int play = -1;
    int sorting = -1;
};

struct Rig {
    ScriptedPlayer player;
    std::optional<QByteArray> selected;
    QStringList messages;
    Enabling enabling;
    PreviewController preview{
        player, {[this] { return selected; }, [this](const QString& text) { messages << text; }}};
    // The connections are made once `preview` exists, so a -1 in `enabling` says that nothing was
    // sent since this point. The lambdas write into the rig itself, which outlives the sender
    // because `preview` is destroyed first.
    Rig()
    {
        QObject::connect(&preview, &PreviewController::mainCommandsEnabled,
                         [this](bool on) { enabling.mainCommands = on ? 1 : 0; });
        QObject::connect(&preview, &PreviewController::playEnabled,
                         [this](bool on) { enabling.play = on ? 1 : 0; });
        QObject::connect(&preview, &PreviewController::sortingAllowed,
                         [this](bool on) { enabling.sorting = on ? 1 : 0; });
    }
    // Lets the data table name commands as strings. "tick2" delivers the follow-up timer's tick
    // directly, without waiting for a timer. An unknown name marks the test as failed and leaves
    // this function, but the caller's loop goes on.
    void run(const QString& command)
    {
        if (command == QLatin1String("play"))
            preview.play();
        else if (command == QLatin1String("pause"))
            preview.pause();
        else if (command == QLatin1String("stop"))
            preview.stop();
        else if (command == QLatin1String("first"))
            preview.first();
        else if (command == QLatin1String("previous"))
            preview.back();
        else if (command == QLatin1String("next"))
            preview.forward();
        else if (command == QLatin1String("last"))
            preview.last();
        else if (command == QLatin1String("tick2"))
            preview.timerTick(PreviewController::kFollowUpTimer);
        else
            QFAIL(qPrintable(QStringLiteral("unknown command ") + command));
    }
};

} // namespace

class PreviewControllerTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void playOpensTheSelectedFile();
    void playNeedsExactlyOneSelectedJob();
    void aMissingFileIsReported_data();
    void aMissingFileIsReported();
    void transitions_data();
    void transitions();
    void endOfPlaybackStopsWithinOnePoll();
    void lastStepsBackInsideTheFile();
    void theSeekBarMovesWithinTheFilm_data();
    void theSeekBarMovesWithinTheFilm();

private:
    QTemporaryDir m_dir;
    QString m_file;
};

void PreviewControllerTest::init()
{
    QVERIFY(m_dir.isValid());
    m_file = m_dir.filePath(QStringLiteral("clip.mpg"));
    QFile out(m_file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    // 4321 is the size that later turns up as the preview's length and as the position Last asks
    // for, so those expectations change with it. The file object closes when init() returns, which
    // puts the bytes on disk before the test runs.
    out.write(QByteArray(4321, '\0'));
}

void PreviewControllerTest::playOpensTheSelectedFile()
{
    Rig rig;
    rig.selected = QFile::encodeName(m_file);
    QSignalSpy states(&rig.preview, &PreviewController::stateChanged);
    rig.preview.play();
    // Whatever was open is stopped and closed before the file is opened.
    QCOMPARE(rig.player.calls, QStringList({"stop", "open()", "open(file)"}));
    QCOMPARE(rig.player.openedPath, QFile::encodeName(m_file));
    QCOMPARE(rig.preview.state(), PreviewController::Playing);
    QCOMPARE(rig.preview.length(), 4321.0);
    QVERIFY(rig.preview.pollActive());
    QCOMPARE(rig.preview.pollInterval(), 100);
    QCOMPARE(rig.enabling.mainCommands, 0);
    QCOMPARE(rig.enabling.play, 0);
    QCOMPARE(rig.enabling.sorting, 0);
    QCOMPARE(states.count(), 1);

    // Play while playing does nothing.
    rig.player.calls.clear();
    rig.preview.play();
    QVERIFY(rig.player.calls.isEmpty());
    QCOMPARE(rig.preview.state(), PreviewController::Playing);
}

void PreviewControllerTest::playNeedsExactlyOneSelectedJob()
{
    // The window answers "nothing" for the placeholder, no selection and
    // two selected rows alike.
    Rig rig;
    rig.preview.play();
    QVERIFY(rig.player.calls.isEmpty());
    QCOMPARE(rig.preview.state(), PreviewController::Stopped);
    // -1 is stricter than "enabled": the command must return without sending the signal at all,
    // unlike the missing-file case, which sends 1.
    QCOMPARE(rig.enabling.mainCommands, -1);
    QCOMPARE(rig.enabling.sorting, -1);
    QVERIFY(!rig.preview.pollActive());
    QVERIFY(rig.messages.isEmpty());
}

void PreviewControllerTest::aMissingFileIsReported_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("no such file") << QStringLiteral("gone.mpg");
    // This path exists but is the temporary folder itself, so a plain existence check would not be
    // enough to refuse it.
    QTest::newRow("a folder") << QStringLiteral(".");
    QTest::newRow("an empty path") << QString();
}

void PreviewControllerTest::aMissingFileIsReported()
{
    QFETCH(QString, name);
    Rig rig;
    rig.selected = name.isEmpty() ? QByteArray() : QFile::encodeName(m_dir.filePath(name));
    rig.preview.play();
    QCOMPARE(rig.messages, QStringList({"Mpeg file not found!"}));
    QVERIFY(rig.player.calls.isEmpty());
    QCOMPARE(rig.preview.state(), PreviewController::Stopped);
    QCOMPARE(rig.enabling.mainCommands, 1);
    QCOMPARE(rig.enabling.play, 1);
    QCOMPARE(rig.enabling.sorting, 1);
    QVERIFY(!rig.preview.pollActive());
}

void PreviewControllerTest::transitions_data()
{
    // Commands run in order from a fresh preview with one selected file;
    // the player sits at `position` of a `duration`-second file and steps by
    // 5 s (large) or 1 s. The calls are those of the last command.
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<double>("position");
    QTest::addColumn<double>("duration");
    QTest::addColumn<bool>("large");
    QTest::addColumn<int>("state");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<double>("endPosition");
    QTest::addColumn<bool>("playEnabled");

    using S = PreviewController;
    QTest::newRow("pause while playing") << QStringList{"play", "pause"} << 4.0 << 20.0 << true
                                         << int(S::Paused) << QStringList{"pause"} << 4.0 << true;
    QTest::newRow("pause while paused") << QStringList{"play", "pause", "pause"} << 4.0 << 20.0
                                        << true << int(S::Paused) << QStringList{} << 4.0 << true;
    // Previous has already paused the player at 9 - 5 = 4, so Pause sends nothing and the state
    // stays PausedBack rather than becoming Paused.
    QTest::newRow("pause after previous")
        << QStringList{"play", "previous", "pause"} << 9.0 << 20.0 << true << int(S::PausedBack)
        << QStringList{} << 4.0 << true;
    // Resuming sends play() alone. Opening the file again would add "stop", "open()" and
    // "open(file)" to the trace.
    QTest::newRow("play after pause") << QStringList{"play", "pause", "play"} << 4.0 << 20.0 << true
                                      << int(S::Playing) << QStringList{"play"} << 4.0 << false;
    QTest::newRow("first") << QStringList{"play", "first"} << 12.5 << 20.0 << true
                           << int(S::PausedBack) << QStringList{"pause", "seek(0)"} << 0.0 << true;
    QTest::newRow("play after first")
        << QStringList{"play", "first", "play"} << 12.5 << 20.0 << true << int(S::Playing)
        << QStringList{"play"} << 0.0 << false;
    // 3 - 5 would be negative, so the seek is dropped rather than limited to 0; the pause and the
    // new state still happen.
    QTest::newRow("previous at 3, 5 s steps")
        << QStringList{"play", "previous"} << 3.0 << 20.0 << true << int(S::PausedBack)
        << QStringList{"pause"} << 3.0 << true;
    QTest::newRow("previous at 7, 5 s steps")
        << QStringList{"play", "previous"} << 7.0 << 20.0 << true << int(S::PausedBack)
        << QStringList{"pause", "seek(2)"} << 2.0 << true;
    QTest::newRow("previous at 7.9 truncates to 7")
        << QStringList{"play", "previous"} << 7.9 << 20.0 << true << int(S::PausedBack)
        << QStringList{"pause", "seek(2)"} << 2.0 << true;
    // The lower bound is inclusive: 5 - 5 = 0 is still a valid target.
    QTest::newRow("previous at 5, 5 s steps reaches 0")
        << QStringList{"play", "previous"} << 5.0 << 20.0 << true << int(S::PausedBack)
        << QStringList{"pause", "seek(0)"} << 0.0 << true;
    QTest::newRow("previous at 3, 1 s steps")
        << QStringList{"play", "previous"} << 3.0 << 20.0 << false << int(S::PausedBack)
        << QStringList{"pause", "seek(2)"} << 2.0 << true;
    // 0.5 truncates to 0 and 0 - 1 is negative, so there is no seek and the position keeps its
    // fraction.
    QTest::newRow("previous at 0.5, 1 s steps")
        << QStringList{"play", "previous"} << 0.5 << 20.0 << false << int(S::PausedBack)
        << QStringList{"pause"} << 0.5 << true;
    QTest::newRow("next inside the file")
        << QStringList{"play", "next"} << 3.0 << 20.0 << true << int(S::PausedForward)
        << QStringList{"pause", "seek(8)"} << 8.0 << true;
    // Both values lose their fraction before the comparison: 15 + 5 = 20 is allowed because 20.9
    // counts as 20.
    QTest::newRow("next exactly to the truncated end")
        << QStringList{"play", "next"} << 15.2 << 20.9 << true << int(S::PausedForward)
        << QStringList{"pause", "seek(20)"} << 20.0 << true;
    QTest::newRow("next past the end")
        << QStringList{"play", "next"} << 16.0 << 20.9 << true << int(S::PausedForward)
        << QStringList{"pause"} << 16.0 << true;
    // The player is already paused here, yet a step sends pause() again before it seeks.
    QTest::newRow("next, 1 s steps")
        << QStringList{"play", "pause", "next"} << 3.0 << 20.0 << false << int(S::PausedForward)
        << QStringList{"pause", "seek(4)"} << 4.0 << true;
    QTest::newRow("previous then next")
        << QStringList{"play", "previous", "next"} << 12.0 << 20.0 << true << int(S::PausedForward)
        << QStringList{"pause", "seek(12)"} << 12.0 << true;
    // The request is the size in bytes, not a time; the player brings it back to its end at 20.
    QTest::newRow("last sends the file size")
        << QStringList{"play", "last"} << 3.0 << 20.0 << true << int(S::PausedForward)
        << QStringList{"pause", "seek(4321)"} << 20.0 << true;
    QTest::newRow("stop while playing")
        << QStringList{"play", "stop"} << 3.0 << 20.0 << true << int(S::Stopped)
        << QStringList{"stop", "open()"} << 3.0 << true;
    QTest::newRow("stop while paused")
        << QStringList{"play", "pause", "stop"} << 3.0 << 20.0 << true << int(S::Stopped)
        << QStringList{"stop", "open()"} << 3.0 << true;
    QTest::newRow("stop after first")
        << QStringList{"play", "first", "stop"} << 3.0 << 20.0 << true << int(S::Stopped)
        << QStringList{"stop", "open()"} << 0.0 << true;
    QTest::newRow("stop after last")
        << QStringList{"play", "last", "stop"} << 3.0 << 20.0 << true << int(S::Stopped)
        << QStringList{"stop", "open()"} << 20.0 << true;
    // At 9 of 20 seconds a 5 s step fits both ways (4 and 14), so a command that forgot to check
    // for a closed file would show up as a seek. Play is left out because it would open the file
    // again.
    for (const char* command : {"pause", "stop", "first", "previous", "next", "last", "tick2"})
        QTest::newRow(qPrintable(QStringLiteral("%1 with no file open").arg(command)))
            << QStringList{"play", "stop", command} << 9.0 << 20.0 << true << int(S::Stopped)
            << QStringList{} << 9.0 << true;
}

void PreviewControllerTest::transitions()
{
    QFETCH(QStringList, commands);
    QFETCH(double, position);
    QFETCH(double, duration);
    QFETCH(bool, large);
    QFETCH(int, state);
    QFETCH(QStringList, calls);
    QFETCH(double, endPosition);
    QFETCH(bool, playEnabled);

    Rig rig;
    rig.selected = QFile::encodeName(m_file);
    rig.player.pos = position;
    rig.player.length = duration;
    rig.player.large = large;
    for (const QString& command : commands) {
        rig.player.calls.clear();
        rig.run(command);
    }
    QCOMPARE(rig.preview.state(), PreviewController::State(state));
    QCOMPARE(rig.player.calls, calls);
    QCOMPARE(rig.player.pos, endPosition);
    QCOMPARE(rig.enabling.play, int(playEnabled));
    const bool open = state != PreviewController::Stopped;
    // Add, Edit, Delete, Convert and sorting stay off while a file is open.
    QCOMPARE(rig.enabling.mainCommands, int(!open));
    QCOMPARE(rig.enabling.sorting, int(!open));
    QCOMPARE(rig.preview.pollActive(), open);
    QVERIFY(rig.messages.isEmpty());
}

void PreviewControllerTest::endOfPlaybackStopsWithinOnePoll()
{
    Rig rig;
    rig.selected = QFile::encodeName(m_file);
    rig.preview.play();
    QCOMPARE(rig.preview.pollInterval(), PreviewController::kPollMs);

    // A tick while the player plays or is paused changes nothing.
    rig.preview.timerTick(PreviewController::kPollTimer);
    rig.preview.pause();
    rig.preview.timerTick(PreviewController::kPollTimer);
    QCOMPARE(rig.preview.state(), PreviewController::Paused);

    rig.preview.play();
    rig.player.calls.clear();
    // The file ends by itself: the next poll closes the preview.
    rig.player.state = MediaPlayer::PlayState::Stopped;
    QTRY_COMPARE_WITH_TIMEOUT(rig.preview.state(), PreviewController::Stopped, 5000);
    QCOMPARE(rig.player.calls, QStringList({"stop", "open()"}));
    QCOMPARE(rig.enabling.mainCommands, 1);
    QCOMPARE(rig.enabling.play, 1);
    QCOMPARE(rig.enabling.sorting, 1);
    QVERIFY(!rig.preview.pollActive());
}

void PreviewControllerTest::lastStepsBackInsideTheFile()
{
    // Last puts the position past the end; 100 ms later timer 2 runs
    // Previous and then Next once.
    Rig rig;
    rig.selected = QFile::encodeName(m_file);
    rig.player.length = 20.6;
    rig.player.large = true;
    rig.preview.play();
    rig.preview.last();
    QVERIFY(rig.preview.followUpActive());
    QCOMPARE(rig.preview.followUpInterval(), 100);
    rig.player.calls.clear();
    QTRY_VERIFY_WITH_TIMEOUT(!rig.preview.followUpActive(), 5000);
    // Previous from 20 goes to 15; Next from 15 may reach 20 = the
    // truncated duration.
    QCOMPARE(rig.player.calls, QStringList({"pause", "seek(15)", "pause", "seek(20)"}));
    QCOMPARE(rig.preview.state(), PreviewController::PausedForward);
    QCOMPARE(rig.player.pos, 20.0);

    // Stop before the follow-up: it never fires on the closed file.
    rig.preview.play();
    rig.preview.last();
    rig.preview.stop();
    QVERIFY(!rig.preview.followUpActive());
}

void PreviewControllerTest::theSeekBarMovesWithinTheFilm_data()
{
    QTest::addColumn<bool>("open");
    QTest::addColumn<double>("to");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<double>("told"); // the position sent on; -1 none
    QTest::newRow("inside") << true << 7.5 << QStringList{"seek(7.5)"} << 7.5;
    QTest::newRow("before the start") << true << -3.0 << QStringList{"seek(0)"} << 0.0;
    QTest::newRow("past the end") << true << 99.0 << QStringList{"seek(20)"} << 20.0;
    QTest::newRow("no file open") << false << 7.5 << QStringList{} << -1.0;
}

void PreviewControllerTest::theSeekBarMovesWithinTheFilm()
{
    QFETCH(bool, open);
    QFETCH(double, to);
    QFETCH(QStringList, calls);
    QFETCH(double, told);
    Rig rig;
    rig.selected = QFile::encodeName(m_file);
    rig.player.length = 20;
    if (open)
        rig.preview.play();
    QSignalSpy positions(&rig.preview, &PreviewController::positionChanged);
    rig.player.calls.clear();
    rig.preview.seek(to);
    QCOMPARE(rig.player.calls, calls);
    // A seek keeps playing.
    QCOMPARE(rig.preview.state(), open ? PreviewController::Playing : PreviewController::Stopped);
    if (told < 0) {
        QCOMPARE(positions.count(), 0);
        return;
    }
    QCOMPARE(positions.count(), 1);
    QCOMPARE(positions.first().at(0).toDouble(), told);
    QCOMPARE(positions.first().at(1).toDouble(), 20.0);
    // The poll tells the position as the film plays.
    rig.player.pos = 12;
    rig.preview.timerTick(PreviewController::kPollTimer);
    QCOMPARE(positions.last().at(0).toDouble(), 12.0);
}

// The timers need an event loop but no window, so the test runs on a core application and needs no
// display.
QTEST_GUILESS_MAIN(PreviewControllerTest)
#include "preview_controller_test.moc"
