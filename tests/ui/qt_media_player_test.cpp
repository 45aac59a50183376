// SPDX-License-Identifier: GPL-2.0-or-later
// The preview on the real player: files written by the encoder (a plain
// and a Video CD job) play through Qt Multimedia to their end, and the
// preview closes by itself.
#include "ui/preview_controller.h"
#include "ui/qt_media_player.h"

#include <QFile>
#include <QMediaPlayer>
#include <QProcess>
#include <QTemporaryDir>
#include <QVideoFrame>
#include <QVideoSink>
#include <QtTest>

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

QTEST_MAIN(QtMediaPlayerTest)
#include "qt_media_player_test.moc"
