// SPDX-License-Identifier: GPL-2.0-or-later
// The preview on the real player: files written by the encoder (a plain
// and a Video CD job) play through Qt Multimedia to their end, and the
// preview closes by itself.
#include "ui/preview_controller.h"
#include "ui/qt_media_player.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QProcess>
#include <QTemporaryDir>
#include <QVideoFrame>
#include <QVideoSink>
#include <QtTest>
#include <cmath>
#include <cstdio>
#include <unistd.h>

using kestrel::ui::MediaPlayer;
using kestrel::ui::PreviewController;
using kestrel::ui::QtMediaPlayer;

namespace {

bool run(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral(KESTREL_CLI), arguments);
    if (!process.waitForFinished(300000)) {
        qWarning() << "kestrel did not finish:" << arguments;
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning() << arguments << process.readAllStandardError();
        return false;
    }
    return true;
}

} // namespace

class QtMediaPlayerTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void playsToTheEnd_data();
    void playsToTheEnd();
    void toleratesAPositionBeyondTheEnd();
    void playsAFileWhoseNameIsNotUtf8();
    void movesWithoutHoldingTheWindow_data();
    void movesWithoutHoldingTheWindow();

private:
    QTemporaryDir m_dir;
};

void QtMediaPlayerTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    {
        QMediaPlayer probe;
        if (!probe.isAvailable())
            QSKIP("Qt Multimedia has no media backend on this machine");
    }
    const QString avi = m_dir.filePath(QStringLiteral("clip.avi"));
    QVERIFY(run({"sample", avi, "--size", "352x240", "--fps", "29.97", "--seconds", "2", "--audio",
                 "44100:2:16"}));
    QVERIFY(run({"convert", avi, "-o", m_dir.filePath(QStringLiteral("clip.mpg")), "--profile",
                 "half-screen", "--yes", "--quiet"}));
    QVERIFY(run({"convert", avi, "-o", m_dir.filePath(QStringLiteral("clip-vcd.mpg")), "--profile",
                 "vcd", "--yes", "--quiet"}));
}

void QtMediaPlayerTest::playsToTheEnd_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("half screen") << QStringLiteral("clip.mpg");
    QTest::newRow("video cd") << QStringLiteral("clip-vcd.mpg");
}

void QtMediaPlayerTest::playsToTheEnd()
{
    QFETCH(QString, name);
    QVideoSink sink;
    int frames = 0;
    connect(&sink, &QVideoSink::videoFrameChanged, this, [&frames](const QVideoFrame& frame) {
        if (frame.isValid())
            ++frames;
    });
    QtMediaPlayer player(&sink);
    QString error;
    connect(player.player(), &QMediaPlayer::errorOccurred, this,
            [&error](QMediaPlayer::Error, const QString& text) { error = text; });
    const QByteArray file = QFile::encodeName(m_dir.filePath(name));
    PreviewController preview(player, {[file] { return std::optional<QByteArray>(file); }, {}});

    preview.play();
    QCOMPARE(preview.state(), PreviewController::Playing);
    QTRY_VERIFY_WITH_TIMEOUT(player.duration() > 0 || !error.isEmpty(), 20000);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The two-second clip: the player's own estimate may be a little off.
    QVERIFY2(player.duration() > 1.5 && player.duration() < 2.7,
             qPrintable(QString::number(player.duration())));
    QVERIFY(!player.largeSteps());

    // The end of the film is noticed by the poll, which closes the file.
    QTRY_COMPARE_WITH_TIMEOUT(preview.state(), PreviewController::Stopped, 30000);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(player.playState(), MediaPlayer::PlayState::Stopped);
    QVERIFY2(frames >= 30, qPrintable(QString::number(frames)));
}

void QtMediaPlayerTest::toleratesAPositionBeyondTheEnd()
{
    QVideoSink sink;
    QtMediaPlayer player(&sink);
    const QByteArray file = QFile::encodeName(m_dir.filePath(QStringLiteral("clip.mpg")));
    PreviewController preview(player, {[file] { return std::optional<QByteArray>(file); }, {}});
    preview.play();
    QTRY_VERIFY_WITH_TIMEOUT(player.duration() > 0, 20000);
    // Last puts the file's size in bytes as the position; the follow-up
    // steps back inside the film, which stays open and paused.
    preview.last();
    QTRY_VERIFY_WITH_TIMEOUT(!preview.followUpActive(), 5000);
    QVERIFY(player.position() <= player.duration());
    QCOMPARE(preview.state(), PreviewController::PausedForward);
    QTest::qWait(500);
    QCOMPARE(preview.state(), PreviewController::PausedForward);
    // Play after First runs from the start to the end again.
    preview.first();
    preview.play();
    QCOMPARE(preview.state(), PreviewController::Playing);
    QTRY_COMPARE_WITH_TIMEOUT(preview.state(), PreviewController::Stopped, 30000);
}

void QtMediaPlayerTest::playsAFileWhoseNameIsNotUtf8()
{
    // A name from a Latin-1 file system: bytes no UTF-8 text can hold.
    const QByteArray file = QFile::encodeName(m_dir.path()) + QByteArray("/caf\xe9 \xff.mpg");
    QVERIFY(QFile::copy(m_dir.filePath(QStringLiteral("clip.mpg")),
                        QFile::decodeName(QFile::encodeName(m_dir.path())) +
                            QStringLiteral("/copy.mpg")));
    QCOMPARE(::rename(QFile::encodeName(m_dir.filePath(QStringLiteral("copy.mpg"))).constData(),
                      file.constData()),
             0);
    QVideoSink sink;
    int frames = 0;
    connect(&sink, &QVideoSink::videoFrameChanged, this, [&frames](const QVideoFrame& frame) {
        if (frame.isValid())
            ++frames;
    });
    QtMediaPlayer player(&sink);
    QString error;
    connect(player.player(), &QMediaPlayer::errorOccurred, this,
            [&error](QMediaPlayer::Error, const QString& text) { error = text; });
    QStringList messages;
    PreviewController preview(player, {[file] { return std::optional<QByteArray>(file); },
                                       [&messages](const QString& text) { messages << text; }});
    preview.play();
    QVERIFY2(messages.isEmpty(), qPrintable(messages.join(QLatin1Char('\n'))));
    QCOMPARE(preview.state(), PreviewController::Playing);
    QTRY_VERIFY_WITH_TIMEOUT(player.duration() > 0 || !error.isEmpty(), 20000);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(frames >= 5, 20000);
    const QString link = player.linkPath();
    QVERIFY(!link.isEmpty());
    QVERIFY(QFileInfo(link).isSymLink());
    // The link goes with the file; the film itself stays.
    preview.stop();
    QVERIFY(!QFileInfo::exists(link));
    QVERIFY(QFileInfo(link).dir().exists() == false);
    QCOMPARE(::access(file.constData(), R_OK), 0);
}

void QtMediaPlayerTest::movesWithoutHoldingTheWindow_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("command");
    QTest::addColumn<double>("from"); // seconds
    QTest::addColumn<double>("to");   // -1: the end
    for (const char* name : {"clip.mpg", "clip-vcd.mpg"}) {
        const QString file = QString::fromLatin1(name);
        QTest::newRow(qPrintable(file + QStringLiteral(", last"))) << file << "last" << 0.2 << -1.0;
        QTest::newRow(qPrintable(file + QStringLiteral(", first")))
            << file << "first" << 1.2 << 0.0;
        QTest::newRow(qPrintable(file + QStringLiteral(", previous")))
            << file << "previous" << 1.5 << 0.0;
        QTest::newRow(qPrintable(file + QStringLiteral(", next"))) << file << "next" << 0.2 << 1.0;
        QTest::newRow(qPrintable(file + QStringLiteral(", seek bar")))
            << file << "seek" << 0.2 << 1.5;
    }
}

void QtMediaPlayerTest::movesWithoutHoldingTheWindow()
{
    // Each of these pauses and moves. A move in the same turn of the event
    // loop as the pause waited for the pause to settle: about 0.3 s with
    // the window's thread held. On an idle machine the command and the
    // turn after it take a few milliseconds.
    QFETCH(QString, name);
    QFETCH(QString, command);
    QFETCH(double, from);
    QFETCH(double, to);
    QVideoSink sink;
    QtMediaPlayer player(&sink);
    const QByteArray file = QFile::encodeName(m_dir.filePath(name));
    PreviewController preview(player, {[file] { return std::optional<QByteArray>(file); }, {}});
    preview.play();
    QTRY_VERIFY_WITH_TIMEOUT(player.duration() > 0, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(player.position() >= from, 20000);
    const double end = player.duration();

    // The longest gap between the ticks of a 5 ms timer, from the command
    // until the player has moved.
    QElapsedTimer clock;
    qint64 longestGap = 0;
    QTimer ticker;
    ticker.setInterval(5);
    connect(&ticker, &QTimer::timeout, this,
            [&] { longestGap = std::max(longestGap, clock.restart()); });
    ticker.start();
    clock.start();
    if (command == QLatin1String("last"))
        preview.last();
    else if (command == QLatin1String("first"))
        preview.first();
    else if (command == QLatin1String("previous"))
        preview.back();
    else if (command == QLatin1String("next"))
        preview.forward();
    else
        preview.seek(to);
    longestGap = std::max(longestGap, clock.restart());
    // The position reads as asked at once, inside the film.
    const double target = to < 0 ? std::floor(end) : to;
    QVERIFY2(std::abs(player.position() - target) < 0.05 || (to < 0 && player.position() <= end),
             qPrintable(QString::number(player.position())));
    QTest::qWait(400);
    ticker.stop();
    qInfo("%s: longest gap %lld ms", qPrintable(command), longestGap);
    QVERIFY2(longestGap < 200, "a transport command held the window");

    QVERIFY(player.player()->position() <= player.player()->duration());
    if (command != QLatin1String("seek"))
        QCOMPARE(player.playState(), MediaPlayer::PlayState::Paused);
}

QTEST_MAIN(QtMediaPlayerTest)
#include "qt_media_player_test.moc"
