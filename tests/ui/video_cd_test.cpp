// SPDX-License-Identifier: GPL-2.0-or-later
// "Make Video CD..." from the window: jobs that do not fit are refused
// before anything runs, waiting jobs are converted by the window's run and
// then made into an image, and a stop during that run leaves no image.
#include "avi/avi_sample.h"
#include "disc/disc_image.h"
#include "ui/disc_maker.h"
#include "window_script.h"

#include <QSignalSpy>
#include <QtTest>

using namespace window_test;
using kestrel::ui::VideoCdDialog;

namespace {

ConversionJob videoCdJob(const std::string& source, const std::string& target, const char* duration)
{
    ConversionJob j = job(source, target);
    j.profileState.set(" 6  4  1");
    j.durationText.set(duration);
    j.settings.videoCdFormat = 1;
    j.settings.frameRateCode = 3;
    j.settings.audioRateIndex = 10;
    j.settings.audioRateRow = 1;
    j.settings.vbvBufferSize = 20;
    j.settings.videoKbps = 1150;
    j.settings.videoRateKB = 143;
    return j;
}

bool logHas(MainWindow& window, const QString& text)
{
    window.logModel()->flush();
    for (int i = 0; i < window.logModel()->rowCount(); ++i) {
        if (window.logModel()->index(i).data().toString().contains(text))
            return true;
    }
    return false;
}

void makeVideoCd(MainWindow& window)
{
    // Through the menu, as the user does.
    for (QAction* action : window.findChildren<QAction*>()) {
        if (action->text() == QStringLiteral("Make &Video CD...")) {
            action->trigger();
            return;
        }
    }
    QFAIL("no Make Video CD action");
}

} // namespace

class VideoCdTest : public QObject {
    Q_OBJECT
private slots:
    void refusesTracksThatDoNotFit_data();
    void refusesTracksThatDoNotFit();
    void convertsWaitingJobsThenMakesTheImage();
    void stopDuringTheConversionLeavesNoImage();
    void stopWhileTheImageIsMadeLeavesNoImage();
};

void VideoCdTest::refusesTracksThatDoNotFit_data()
{
    QTest::addColumn<int>("minutes");
    QTest::addColumn<QString>("verdict");
    QTest::newRow("74 min") << 74 << QStringLiteral("needs 2 CDs of 74 min");
    QTest::newRow("80 min") << 80 << QStringLiteral("needs 2 CDs of 80 min");
}

void VideoCdTest::refusesTracksThatDoNotFit()
{
    QFETCH(int, minutes);
    QFETCH(QString, verdict);
    Folder folder;
    const std::string clip = folder.copy("rgb24_s16_stereo_44k.avi", "clip.avi");
    writeList(folder.list, {videoCdJob(clip, folder.dir.file("a.mpg"), "2500 sec"),
                            videoCdJob(clip, folder.dir.file("b.mpg"), "2500 sec")});
    Script script;
    StageScript stages;
    ui::WindowServices services = script.services();
    QString shownVerdict;
    services.runVideoCd = [&](VideoCdDialog& dialog) {
        dialog.setImagePath(QString::fromStdString(folder.dir.file("disc.cue")));
        dialog.setDiscMinutes(minutes);
        shownVerdict = dialog.verdict();
        dialog.ok();
        return dialog.result() == QDialog::Accepted;
    };
    MainWindow window(folder.list, services,
                      [&] { return std::make_unique<ScriptedStages>(stages); });
    window.show();
    makeVideoCd(window);
    QCOMPARE(shownVerdict, verdict);
    QCOMPARE(script.boxes.size(), std::size_t(1));
    const std::string expected = "the tracks need 2 CDs of " + std::to_string(minutes) +
                                 " min (83.6 min); the first 1 fit on one (up to job 1 (clip))";
    QCOMPARE(QString::fromStdString(script.boxes.front()), QString::fromStdString(expected));
    QVERIFY(!window.running());
    QCOMPARE(stages.videoStages.load(), 0);
    QVERIFY(!fs::exists(folder.dir.file("disc.bin")));
    QVERIFY(!fs::exists(folder.dir.file("disc.cue")));
}

void VideoCdTest::convertsWaitingJobsThenMakesTheImage()
{
    if (!findProgram("vcdimager") || !findProgram("vcd-info"))
        QSKIP("vcdimager is not installed");
    Folder folder;
    AviSampleOptions sample;
    sample.width = 352;
    sample.height = 288;
    sample.seconds = 2;
    const std::string source = folder.dir.file("pal.avi");
    QVERIFY(writeSampleAvi(source, sample));
    // A third Video CD job that is not selected stays as it is.
    writeList(folder.list, {videoCdJob(source, folder.dir.file("one.mpg"), "2 sec"),
                            videoCdJob(source, folder.dir.file("two.mpg"), "2 sec"),
                            videoCdJob(source, folder.dir.file("three.mpg"), "2 sec")});
    Script script;
    ui::WindowServices services = script.services();
    services.runVideoCd = [&](VideoCdDialog& dialog) {
        dialog.setImagePath(QString::fromStdString(folder.dir.file("disc.cue")));
        dialog.setLabel(QStringLiteral("holiday_1"));
        dialog.ok();
        return dialog.result() == QDialog::Accepted;
    };
    MainWindow window(folder.list, services);
    window.show();
    QSignalSpy ended(&window, &MainWindow::videoCdEnded);
    selectRows(window, {0, 1});
    makeVideoCd(window);
    QVERIFY(window.running());
    QVERIFY(ended.wait(300000));
    QCOMPARE(ended.front().front().toBool(), true);
    QCOMPARE(storedStatuses(folder.list),
             (std::vector<std::string>{"Done", "Done", std::string(kStatusWaiting)}));
    QVERIFY(fs::exists(folder.dir.file("disc.bin")));
    QVERIFY(fs::exists(folder.dir.file("disc.cue")));
    const DiscInfo info = readDiscImage(folder.dir.file("disc.cue"));
    QVERIFY2(info.ok, info.message.c_str());
    QCOMPARE(info.tracks.size(), std::size_t(2));
    QCOMPARE(QString::fromStdString(info.volumeId), QStringLiteral("HOLIDAY_1"));
    QVERIFY(logHas(window, QStringLiteral("vcd-info: VCD 2.0, 2 tracks")));
    QVERIFY(!script.boxes.empty());
    QVERIFY(QString::fromStdString(script.boxes.back()).startsWith(QStringLiteral("Made ")));
    QVERIFY(!window.busy());
}

void VideoCdTest::stopDuringTheConversionLeavesNoImage()
{
    if (!findProgram("vcdimager"))
        QSKIP("vcdimager is not installed");
    Folder folder;
    const std::string clip = folder.copy("rgb24_s16_stereo_44k.avi", "clip.avi");
    writeList(folder.list, {videoCdJob(clip, folder.dir.file("a.mpg"), "10 sec"),
                            videoCdJob(clip, folder.dir.file("b.mpg"), "10 sec")});
    Script script;
    StageScript stages;
    stages.blockAt = 1;
    ui::WindowServices services = script.services();
    services.runVideoCd = [&](VideoCdDialog& dialog) {
        dialog.setImagePath(QString::fromStdString(folder.dir.file("disc.cue")));
        dialog.ok();
        return dialog.result() == QDialog::Accepted;
    };
    MainWindow window(folder.list, services,
                      [&] { return std::make_unique<ScriptedStages>(stages); });
    window.show();
    QSignalSpy ended(&window, &MainWindow::videoCdEnded);
    makeVideoCd(window);
    QTRY_VERIFY_WITH_TIMEOUT(stages.blocking.load(), 60000);
    window.convertButton()->click(); // Stop; "Do you want to quit?" gets Yes
    QVERIFY(ended.wait(60000));
    QCOMPARE(ended.front().front().toBool(), false);
    QVERIFY(logHas(window,
                   QStringLiteral("The Video CD image was not made: the conversion was stopped.")));
    QVERIFY(!fs::exists(folder.dir.file("disc.bin")));
    QVERIFY(!fs::exists(folder.dir.file("disc.cue")));
    for (const auto& entry : fs::directory_iterator(folder.dir.file("")))
        QVERIFY2(entry.path().filename().string().rfind(".kestrel-disc", 0) != 0,
                 entry.path().c_str());
    QVERIFY(!window.busy());
}

void VideoCdTest::stopWhileTheImageIsMadeLeavesNoImage()
{
    if (!findProgram("vcdimager"))
        QSKIP("vcdimager is not installed");
    Folder folder;
    AviSampleOptions sample;
    sample.width = 352;
    sample.height = 288;
    sample.seconds = 1;
    const std::string source = folder.dir.file("pal.avi");
    QVERIFY(writeSampleAvi(source, sample));
    writeList(folder.list, {videoCdJob(source, folder.dir.file("one.mpg"), "1 sec")});
    // A vcdimager that starts its image and then takes its time: only the
    // Stop ends it.
    const std::string bin = folder.dir.file("bin");
    fs::create_directory(bin);
    const std::string started = folder.dir.file("started");
    {
        std::ofstream script(bin + "/vcdimager");
        script << "#!/bin/sh\n"
                  "for a; do case \"$a\" in --bin-file=*) echo partial > \"${a#--bin-file=}\";; "
                  "esac; done\n"
                  "echo > '"
               << started << "'\nexec sleep 600\n";
    }
    fs::permissions(bin + "/vcdimager", fs::perms::owner_all);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QByteArray::fromStdString(bin) + ':' + path);
    auto restorePath = qScopeGuard([&] { qputenv("PATH", path); });

    Script script;
    ui::WindowServices services = script.services();
    services.runVideoCd = [&](VideoCdDialog& dialog) {
        dialog.setImagePath(QString::fromStdString(folder.dir.file("disc.cue")));
        dialog.ok();
        return dialog.result() == QDialog::Accepted;
    };
    MainWindow window(folder.list, services);
    window.show();
    QSignalSpy ended(&window, &MainWindow::videoCdEnded);
    makeVideoCd(window);
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(started), 300000);
    QVERIFY(window.busy());
    QCOMPARE(window.convertButton()->text(), QStringLiteral("Stop"));
    window.convertButton()->click();
    QVERIFY(ended.wait(120000));
    QCOMPARE(ended.front().front().toBool(), false);
    QVERIFY(logHas(window, QStringLiteral("the image was not made: stopped")));
    QVERIFY(!fs::exists(folder.dir.file("disc.bin")));
    QVERIFY(!fs::exists(folder.dir.file("disc.cue")));
    for (const auto& entry : fs::directory_iterator(folder.dir.file("")))
        QVERIFY2(entry.path().filename().string().rfind(".kestrel-disc", 0) != 0,
                 entry.path().c_str());
    QVERIFY(!window.busy());
    QCOMPARE(window.convertButton()->text(), QStringLiteral("&Convert"));
}

QTEST_MAIN(VideoCdTest)
#include "video_cd_test.moc"
