// SPDX-License-Identifier: GPL-2.0-or-later
// The main window driven through its real widgets, with the file dialogs
// and message boxes scripted: editing the list, runs that fail, stop and
// close, a list changed by another process, and the event loop's pace
// during a real conversion.
#include "jobs/job_list.h"
#include "support/recording_owner.h"
#include "ui/about_dialog.h"
#include "ui/icon_button.h"
#include "ui/job_list_model.h"
#include "ui/job_list_view.h"
#include "ui/log_model.h"
#include "ui/main_window.h"
#include "ui/options_dialog.h"
#include "ui/preview_area.h"
#include "ui/preview_controller.h"
#include "ui/video_view.h"
#include "window_script.h"

#include <QAbstractItemModelTester>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSlider>
#include <QTableView>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>
#include <time.h>

using namespace kestrel;
using kestrel::ui::MainWindow;
using kestrel::ui::OptionsDialog;
namespace fs = std::filesystem;
using namespace window_test;

namespace {

qint64 threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Times every event the window's thread handles, in wall-clock time and in
// the processor time the thread spent on it (which other processes on a
// loaded machine do not inflate).
class TimingApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override
    {
        if (!measuring)
            return QApplication::notify(receiver, event);
        QElapsedTimer clock;
        clock.start();
        const qint64 cpu = threadCpuMs();
        const bool handled = QApplication::notify(receiver, event);
        longestEvent = std::max(longestEvent, clock.elapsed());
        longestEventCpu = std::max(longestEventCpu, threadCpuMs() - cpu);
        return handled;
    }
    bool measuring = false;
    qint64 longestEvent = 0;
    qint64 longestEventCpu = 0;
};

} // namespace

class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    void editsTheListThroughTheWindow();
    void reloadsAListChangedByAnotherProcess();
    void marksAJobWithASettingOutOfRange();
    void runEndsAtTheJobThatFails();
    void stopAsksAndEndsTheRun();
    void closeDuringARunWaitsForTheRunToUnwind();
    void aStageFailureWaitsForItsBoxAndKeepsTheWindow();
    void staysResponsiveDuringAConversion();
    void previewPlaysOneSelectedJobAndLocksTheList();
    void previewOpensAnyNameAtTheFilmsShape();
    void theListKeepsTheOrderShown();
    void sortingReordersTheViewOnly();
    void noSortingOrPreviewDuringARun();
    void aSortedViewConvertsInTheOrderShown();
    void anEditOfAJobChangedMeanwhileSaysSo();
    void deletingAJobAnotherProcessConvertsAsks();
    void helpAndAboutOpenTheirPages();
};

void MainWindowTest::editsTheListThroughTheWindow()
{
    Folder folder;
    // (The small clips are below the lowest video rate with Auto's choice.)
    const std::string clip = folder.copy("ntsc_352x240_2997_s16_stereo_44k.avi", "clip.avi");
    const std::string other = folder.copy("pal8_u8_mono_11k.avi", "other.avi");
    std::ofstream(folder.dir.file("movie.txt")) << "not a video";
    Script script;
    MainWindow window(folder.list, script.services());
    QAbstractItemModelTester tester(window.jobModel());
    window.show();
    QCOMPARE(window.jobModel()->columnCount(), 11);
    QCOMPARE(window.jobModel()->headerData(10, Qt::Horizontal).toString(),
             QStringLiteral("Target full path"));

    // The extension rule.
    script.aviFiles.push_back(QString::fromStdString(folder.dir.file("movie.txt")));
    QTest::mouseClick(window.addButton(), Qt::LeftButton);
    QVERIFY(script.shown("You have to choose an avi file..."));
    QCOMPARE(window.jobModel()->rowCount(), 0);

    // Add with the defaults, then with PAL chosen, by the key and Ctrl+N.
    script.aviFiles.push_back(QString::fromStdString(clip));
    window.jobView()->setFocus();
    QTest::keyClick(window.jobView(), Qt::Key_Insert);
    QCOMPARE(window.jobModel()->rowCount(), 1);
    QCOMPARE(cell(window, 0, 0), QStringLiteral("clip"));
    QCOMPARE(cell(window, 0, 1), QStringLiteral("Waiting"));
    QCOMPARE(cell(window, 0, 10), QString::fromStdString(folder.dir.file("clip.mpg")));

    script.aviFiles.push_back(QString::fromStdString(other));
    script.options = [](OptionsDialog& dialog) {
        QTest::mouseClick(dialog.advancedButton(), Qt::LeftButton);
        QTest::mouseClick(dialog.profileButton(kProfilePal), Qt::LeftButton);
    };
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_N, Qt::ControlModifier);
    QCOMPARE(window.jobModel()->rowCount(), 2);
    {
        JobList stored;
        stored.load(folder.list);
        QCOMPARE(stored.size(), std::size_t(2));
        QCOMPARE(stored.at(1).settings.videoKbps, 1098);
    }

    // Edit the first job: NTSC.
    script.options = [](OptionsDialog& dialog) {
        QVERIFY(dialog.advancedPart()->isVisible()); // Edit opens expanded
        QTest::mouseClick(dialog.profileButton(kProfileNtsc), Qt::LeftButton);
    };
    selectRows(window, {0});
    QTest::keyClick(window.jobView(), Qt::Key_Return);
    {
        JobList stored;
        stored.load(folder.list);
        QCOMPARE(stored.at(0).settings.videoKbps, 1098);
        QCOMPARE(stored.at(0).status.str(), std::string("Waiting"));
    }

    // Double-click: Waiting -> Skip -> Waiting, stored each time.
    doubleClickRow(window, 1);
    QCOMPARE(cell(window, 1, 1), QStringLiteral("Skip"));
    QCOMPARE(storedStatuses(folder.list), (std::vector<std::string>{"Waiting", "Skip"}));
    doubleClickRow(window, 1);
    QCOMPARE(cell(window, 1, 1), QStringLiteral("Waiting"));

    // Delete both: the placeholder, on which the commands do nothing.
    selectRows(window, {0, 1});
    QTest::keyClick(window.jobView(), Qt::Key_Delete);
    QCOMPARE(window.jobModel()->rowCount(), 1);
    QCOMPARE(cell(window, 0, 0), QStringLiteral("Empty---------"));
    QCOMPARE(storedStatuses(folder.list), std::vector<std::string>{});
    doubleClickRow(window, 0);
    QTest::keyClick(window.jobView(), Qt::Key_Return);
    QTest::keyClick(window.jobView(), Qt::Key_Delete);
    QCOMPARE(cell(window, 0, 0), QStringLiteral("Empty---------"));

    // Add, cancelled: the placeholder is gone all the same.
    QTest::mouseClick(window.addButton(), Qt::LeftButton);
    QCOMPARE(window.jobModel()->rowCount(), 0);

    // Tab moves to Add.
    window.jobView()->setFocus();
    QTest::keyClick(window.jobView(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(window.addButton()));
}

void MainWindowTest::reloadsAListChangedByAnotherProcess()
{
    Folder folder;
    const std::string clip = folder.copy("rgb24_s16_stereo_44k.avi", "clip.avi");
    writeList(folder.list, {job(clip, folder.dir.file("a.mpg"))});
    Script script;
    MainWindow window(folder.list, script.services());
    window.show();
    QCOMPARE(window.jobModel()->rowCount(), 1);
    // The command line adds a job meanwhile; the window's own toggle must
    // not overwrite it.
    writeList(folder.list,
              {job(clip, folder.dir.file("a.mpg")), job(clip, folder.dir.file("b.mpg"))});
    QTRY_COMPARE_WITH_TIMEOUT(window.jobModel()->rowCount(), 2, 5000);
    doubleClickRow(window, 0);
    QCOMPARE(storedStatuses(folder.list), (std::vector<std::string>{"Skip", "Waiting"}));
}

void MainWindowTest::marksAJobWithASettingOutOfRange()
{
    Folder folder;
    const std::string clip = folder.copy("rgb24_s16_stereo_44k.avi", "clip.avi");
    ConversionJob bad = job(clip, folder.dir.file("b.mpg"));
    bad.settings.vbvBufferSize = 99;
    writeList(folder.list, {job(clip, folder.dir.file("a.mpg")), bad});
    Script script;
    MainWindow window(folder.list, script.services());
    const QAbstractItemModel* model = window.jobModel();
    QCOMPARE(model->rowCount(), 2);
    QVERIFY(model->index(0, 0).data(Qt::ToolTipRole).isNull());
    QVERIFY(model->index(0, 0).data(Qt::DecorationRole).isNull());
    QVERIFY(model->index(1, 3)
                .data(Qt::ToolTipRole)
                .toString()
                .contains("vbvBufferSize is 99, outside its range 10..30"));
    QVERIFY(!model->index(1, 0).data(Qt::DecorationRole).isNull());
    // The row's texts are as stored.
    QCOMPARE(cell(window, 1, 1), QString("Waiting"));
}

void MainWindowTest::runEndsAtTheJobThatFails()
{
    Folder folder;
    const std::string clip = folder.copy("rgb24_s16_stereo_44k.avi", "clip.avi");
    writeList(folder.list, {job(clip, folder.dir.file("a.mpg")),
                            job(folder.dir.file("gone.avi"), folder.dir.file("b.mpg")),
                            job(clip, folder.dir.file("c.mpg"))});
    Script script;
    StageScript stages;
    MainWindow window(folder.list, script.services(),
                      [&] { return std::make_unique<ScriptedStages>(stages); });
    window.show();
    QSignalSpy ended(&window, &MainWindow::runEnded);
    QTest::mouseClick(window.convertButton(), Qt::LeftButton);
    QVERIFY(window.running());
    QCOMPARE(window.convertButton()->text(), QStringLiteral("Stop"));
    QVERIFY(!window.addButton()->isEnabled());
    // Nothing edits the list while the run lasts.
    selectRows(window, {2});
    QTest::keyClick(window.jobView(), Qt::Key_Delete);
    QVERIFY(ended.wait(10000));
    QVERIFY(!window.running());
    QCOMPARE(window.convertButton()->text(), QStringLiteral("&Convert"));
    QVERIFY(window.addButton()->isEnabled());
    QCOMPARE(stages.videoStages.load(), 1);
    QCOMPARE(storedStatuses(folder.list), (std::vector<std::string>{"Done", "Waiting", "Waiting"}));
    QCOMPARE(cell(window, 0, 1), QStringLiteral("Done"));
    // Shown as failed, with the reason; stored as the list defines it.
    QCOMPARE(cell(window, 1, 1), QStringLiteral("Failed"));
    QVERIFY(!window.jobModel()->index(1, 1).data(Qt::ToolTipRole).toString().isEmpty());
    QCOMPARE(cell(window, 2, 1), QStringLiteral("Waiting"));
    QVERIFY(window.logModel()->lineCount() > 0);
    QCOMPARE(window.logModel()->lastLine(), QStringLiteral("Conversion ended: a job failed."));
    // The driver's line for the missing source reached the log with its id.
    window.logModel()->flush();
    int sourceLines = 0;
    for (int i = 0; i < window.logModel()->rowCount(); ++i) {
        const QModelIndex line = window.logModel()->index(i);
        if (!line.data().toString().startsWith(QStringLiteral("could not open filename")))
            continue;
        ++sourceLines;
        QCOMPARE(MessageId(line.data(ui::LogModel::kMessageIdRole).toInt()),
                 MessageId::SourceCannotOpen);
    }
    QCOMPARE(sourceLines, 1);

    // Asked to, the run goes on after the failed job.
    window.setContinueAfterFailure(true);
    QTest::mouseClick(window.convertButton(), Qt::LeftButton);
    QVERIFY(ended.wait(10000));
    QCOMPARE(storedStatuses(folder.list), (std::vector<std::string>{"Done", "Waiting", "Done"}));
    QCOMPARE(cell(window, 1, 1), QStringLiteral("Failed"));
    QCOMPARE(window.logModel()->lastLine(), QStringLiteral("1 jobs converted, 1 failed."));
    window.setContinueAfterFailure(false);

    // Nothing left that converts: the log says so.
    selectRows(window, {1});
    doubleClickRow(window, 1);
    QCOMPARE(cell(window, 1, 1), QStringLiteral("Skip"));
    QTest::mouseClick(window.convertButton(), Qt::LeftButton);
    QVERIFY(ended.wait(10000));
    QCOMPARE(window.logModel()->lastLine(), QStringLiteral("Nothing to convert."));
}

void MainWindowTest::stopAsksAndEndsTheRun()
{
    Folder folder;
    const std::string clip = folder.copy("rgb24_s16_stereo_44k.avi", "clip.avi");
    writeList(folder.list,
              {job(clip, folder.dir.file("a.mpg")), job(clip, folder.dir.file("b.mpg"))});
    Script script;
    StageScript stages;
    stages.blockAt = 1;
    MainWindow window(folder.list, script.services(),
                      [&] { return std::make_unique<ScriptedStages>(stages); });
    window.show();
    QSignalSpy ended(&window, &MainWindow::runEnded);
    QTest::mouseClick(window.convertButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(stages.blocking.load(), 5000);

    script.answers = {BoxAnswer::No};
    QTest::mouseClick(window.convertButton(), Qt::LeftButton);
    QVERIFY(script.shown("Do you want to quit?"));
    QTest::qWait(100);
    QVERIFY(window.running());

    script.answers = {BoxAnswer::Yes};
    QTest::mouseClick(window.convertButton(), Qt::LeftButton);
    QVERIFY(ended.wait(5000));
    QCOMPARE(stages.videoStages.load(), 1);
    QCOMPARE(storedStatuses(folder.list), (std::vector<std::string>{"Waiting", "Waiting"}));
    QVERIFY(window.isVisible());
    QCOMPARE(window.logModel()->lastLine(), QStringLiteral("Conversion stopped."));
    // A stopped job is no failed one.
    QCOMPARE(cell(window, 0, 1), QStringLiteral("Waiting"));
}

void MainWindowTest::closeDuringARunWaitsForTheRunToUnwind()
{
    Folder folder;
    const std::string clip = folder.copy("rgb24_s16_stereo_44k.avi", "clip.avi");
    writeList(folder.list,
              {job(clip, folder.dir.file("a.mpg")), job(clip, folder.dir.file("b.mpg")),
               job(clip, folder.dir.file("c.mpg"))});
    Script script;
    StageScript stages;
    stages.blockAt = 2;
    MainWindow window(folder.list, script.services(),
                      [&] { return std::make_unique<ScriptedStages>(stages); });
    window.show();
    QSignalSpy ended(&window, &MainWindow::runEnded);
    QTest::mouseClick(window.convertButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(stages.blocking.load(), 5000);

    script.answers = {BoxAnswer::No};
    QVERIFY(!window.close());
    QVERIFY(script.shown("Do you want to terminate?"));
    QTest::qWait(100);
    QVERIFY(window.running());
    QVERIFY(window.isVisible());

    script.answers = {BoxAnswer::Yes};
    window.close();
    QVERIFY(ended.wait(5000));
    QTRY_VERIFY(!window.isVisible());
    QCOMPARE(stages.videoStages.load(), 2);
    QCOMPARE(storedStatuses(folder.list), (std::vector<std::string>{"Done", "Waiting", "Waiting"}));
}

void MainWindowTest::aStageFailureWaitsForItsBoxAndKeepsTheWindow()
{
    Folder folder;
    const std::string clip = folder.copy("rgb24_s16_stereo_44k.avi", "clip.avi");
    writeList(folder.list,
              {job(clip, folder.dir.file("a.mpg")), job(clip, folder.dir.file("b.mpg"))});
    Script script;
    StageScript stages;
    stages.failAt = 1;
    MainWindow window(folder.list, script.services(),
                      [&] { return std::make_unique<ScriptedStages>(stages); });
    // The box is shown on the window's thread while the stage waits for it;
    // the user takes a while to answer.
    bool stageWaited = false;
    script.whileShown = [&](const BoxRequest& request) {
        if (request.text != "Some problem in sub program...")
            return;
        QTest::qWait(200);
        stageWaited = !stages.failureReturned.load();
    };
    window.show();
    QSignalSpy ended(&window, &MainWindow::runEnded);
    QTest::mouseClick(window.convertButton(), Qt::LeftButton);
    QVERIFY(ended.wait(10000));
    QVERIFY(script.shown("Some problem in sub program..."));
    QVERIFY(stageWaited);
    QVERIFY(stages.failureReturned.load());
    QCOMPARE(storedStatuses(folder.list), (std::vector<std::string>{"Waiting", "Waiting"}));
    // The window stays open with the log that tells what happened, and the
    // job shows the failure's message.
    QTest::qWait(100);
    QVERIFY(window.isVisible());
    QCOMPARE(cell(window, 0, 1), QStringLiteral("Failed"));
    QCOMPARE(window.jobModel()->index(0, 1).data(Qt::ToolTipRole).toString(),
             QStringLiteral("Some problem in sub program..."));
}

void MainWindowTest::staysResponsiveDuringAConversion()
{
    Folder folder;
    const std::string clip = folder.copy("ntsc_352x240_2997_s16_stereo_44k.avi", "ntsc.avi");
    Script script;
    MainWindow window(folder.list, script.services());
    window.show();
    script.aviFiles.push_back(QString::fromStdString(clip));
    QTest::mouseClick(window.addButton(), Qt::LeftButton);
    QCOMPARE(window.jobModel()->rowCount(), 1);
    // The same job eight times over, so that the run lasts a while.
    {
        JobList stored;
        stored.load(folder.list);
        QCOMPARE(stored.size(), std::size_t(1));
        for (int copy = 2; copy <= 8; ++copy) {
            auto job = std::make_unique<ConversionJob>(stored.at(0));
            const std::string target = folder.dir.file("ntsc" + std::to_string(copy) + ".mpg");
            job->targetPath.set(target);
            job->outputPath.set(target);
            stored.append(std::move(job));
        }
        QVERIFY(stored.save(folder.list));
    }
    QTRY_COMPARE_WITH_TIMEOUT(window.jobModel()->rowCount(), 8, 5000);

    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longestGap = 0;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longestGap = std::max(longestGap, now - last);
        last = now;
    });
    QSignalSpy ended(&window, &MainWindow::runEnded);
    auto* app = static_cast<TimingApplication*>(QCoreApplication::instance());
    app->longestEvent = 0;
    app->longestEventCpu = 0;
    app->measuring = true;
    clock.start();
    ticker.start();
    QTest::mouseClick(window.convertButton(), Qt::LeftButton);
    QVERIFY(ended.wait(300000));
    ticker.stop();
    app->measuring = false;
    const qint64 total = clock.elapsed();
    qInfo("conversion %lld ms; longest gap between timer events %lld ms; longest event %lld ms "
          "(%lld ms of processor time)",
          total, longestGap, app->longestEvent, app->longestEventCpu);
    QCOMPARE(storedStatuses(folder.list), std::vector<std::string>(8, "Done"));
    QVERIFY(fs::file_size(folder.dir.file("ntsc8.mpg")) > 0);
    QVERIFY(window.logModel()->lineCount() > 0);
    // The loop ran all along: a run on this thread, or a wait for a job,
    // would leave a gap of a job's length or more (the eight jobs each take
    // about an eighth of the run). On an idle machine the gap stays far
    // below 250 ms; on a loaded one other processes lengthen it (354 ms in
    // a 4.1 s sanitizer run beside another test run), so the bound is the
    // larger of 250 ms and a tenth of the run, still short of one job.
    QVERIFY2(longestGap < std::max<qint64>(250, total / 10), "the event loop stalled");
    // And no event kept the window's thread busy for long.
    QVERIFY2(app->longestEventCpu < 250, "an event handler held the event loop");
}

void MainWindowTest::previewPlaysOneSelectedJobAndLocksTheList()
{
    Folder folder;
    const std::string clip = folder.copy("rgb24_s16_stereo_44k.avi", "clip.avi");
    std::ofstream(folder.dir.file("a.mpg")) << "mpg";
    writeList(folder.list,
              {job(clip, folder.dir.file("a.mpg")), job(clip, folder.dir.file("b.mpg"))});
    Script script;
    MainWindow window(folder.list, script.services());
    window.show();
    ui::IconButton* play = window.transportButton(ui::Transport::Play);
    QCOMPARE(play->toolTip(), QStringLiteral("Play"));
    QCOMPARE(window.transportButton(ui::Transport::Last)->toolTip(), QStringLiteral("Last"));

    // Two rows selected: nothing happens, and no player is even made.
    selectRows(window, {0, 1});
    QTest::mouseClick(play, Qt::LeftButton);
    QCOMPARE(window.preview()->state(), ui::PreviewController::Stopped);
    QVERIFY(script.player == nullptr);

    // The job whose file is missing.
    selectRows(window, {1});
    QTest::mouseClick(play, Qt::LeftButton);
    QVERIFY(script.shown("Mpeg file not found!"));
    QCOMPARE(window.preview()->state(), ui::PreviewController::Stopped);
    QVERIFY(window.addButton()->isEnabled());

    selectRows(window, {0});
    QTest::mouseClick(play, Qt::LeftButton);
    QCOMPARE(window.preview()->state(), ui::PreviewController::Playing);
    QVERIFY(script.player != nullptr);
    QCOMPARE(script.player->opened.last(), QByteArray::fromStdString(folder.dir.file("a.mpg")));
    for (ui::IconButton* button : {window.addButton(), window.editButton(), window.deleteButton(),
                                   window.convertButton(), play})
        QVERIFY(!button->isEnabled());
    QVERIFY(window.transportButton(ui::Transport::Pause)->isEnabled());
    QVERIFY(!window.jobView()->sortingAllowed());
    QVERIFY(window.videoView()->isVisible());
    // The keys of the list are as locked as its buttons.
    window.jobView()->setFocus();
    script.aviFiles = {QString::fromStdString(clip)};
    QTest::keyClick(window.jobView(), Qt::Key_Insert);
    QTest::keyClick(window.jobView(), Qt::Key_Delete);
    doubleClickRow(window, 0);
    QCOMPARE(script.aviFiles.size(), std::size_t(1));
    QCOMPARE(window.jobModel()->rowCount(), 2);
    QCOMPARE(cell(window, 0, 1), QStringLiteral("Waiting"));

    QTest::mouseClick(window.transportButton(ui::Transport::Pause), Qt::LeftButton);
    QVERIFY(play->isEnabled());
    QTest::mouseClick(play, Qt::LeftButton);
    // The film ends by itself: the window is free again.
    script.player->state = ui::MediaPlayer::PlayState::Stopped;
    QTRY_COMPARE_WITH_TIMEOUT(window.preview()->state(), ui::PreviewController::Stopped, 5000);
    for (ui::IconButton* button : {window.addButton(), window.editButton(), window.deleteButton(),
                                   window.convertButton(), play})
        QVERIFY(button->isEnabled());
    QVERIFY(window.jobView()->sortingAllowed());
    QVERIFY(window.previewArea()->isVisible());
}

void MainWindowTest::previewOpensAnyNameAtTheFilmsShape()
{
    // A target whose name is not UTF-8 reaches the player as its bytes
    // (shown with a replacement character), and the film is shown at the
    // display aspect of its sequence header: a 525-line Video CD is 4:3.
    Folder folder;
    const std::string clip = folder.copy("rgb24_s16_stereo_44k.avi", "clip.avi");
    const std::string target = folder.dir.file("vcd \xe9t\xe9.mpg");
    {
        std::ofstream out(target, std::ios::binary);
        const char pack[] = "\x00\x00\x01\xba\x21\x00\x01\x00\x01\x80\x1b\x91";
        const char header[] = "\x00\x00\x01\xb3\x16\x00\xf0\xc4";
        out.write(pack, sizeof pack - 1);
        out.write(header, sizeof header - 1);
        out << std::string(3000, '\0');
    }
    writeList(folder.list, {job(clip, target)});
    Script script;
    MainWindow window(folder.list, script.services());
    window.show();
    QVERIFY(!window.seekBar()->isEnabled());
    selectRows(window, {0});
    QTest::mouseClick(window.transportButton(ui::Transport::Play), Qt::LeftButton);
    QVERIFY(script.boxes.empty());
    QCOMPARE(window.preview()->state(), ui::PreviewController::Playing);
    QCOMPARE(script.player->opened.last(), QByteArray::fromStdString(target));
    QVERIFY2(std::abs(window.videoView()->displayAspect() - 1.3394) < 0.001,
             qPrintable(QString::number(window.videoView()->displayAspect())));

    // The seek bar follows the film (the scripted one lasts 10 s) and moves it.
    QVERIFY(window.seekBar()->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(window.seekBar()->maximum(), 100, 5000);
    QCOMPARE(window.playTime()->text(), QStringLiteral("0:00 / 0:10"));
    window.transportButton(ui::Transport::Stop)->click();
    QVERIFY(!window.seekBar()->isEnabled());
    QCOMPARE(window.playTime()->text(), QStringLiteral("0:00 / 0:00"));
}

void MainWindowTest::sortingReordersTheViewOnly()
{
    Folder folder;
    const std::string clip = folder.copy("rgb24_s16_stereo_44k.avi", "clip.avi");
    std::vector<ConversionJob> jobs = {job(clip, folder.dir.file("c.mpg")),
                                       job(clip, folder.dir.file("a.mpg")),
                                       job(clip, folder.dir.file("b.mpg"))};
    for (std::size_t i = 0; i < jobs.size(); ++i)
        jobs[i].name.set(std::string(1, "cab"[i]));
    writeList(folder.list, jobs);
    Script script;
    MainWindow window(folder.list, script.services());
    window.show();
    window.jobView()->columnClicked(0);
    auto shown = [&] {
        QStringList names;
        for (int r = 0; r < 3; ++r)
            names << window.jobView()->model()->index(r, 0).data().toString();
        return names;
    };
    QCOMPARE(shown(), QStringList({"a", "b", "c"}));
    window.jobView()->columnClicked(0);
    QCOMPARE(shown(), QStringList({"c", "b", "a"}));
    QCOMPARE(window.jobList().list().at(0).name.str(), std::string("c"));

    // Commands act on the job shown in the selected row: the second row
    // shown is "b", the list's third job.
    selectRows(window, {1});
    QTest::keyClick(window.jobView(), Qt::Key_Delete);
    QCOMPARE(window.jobList().list().size(), std::size_t(2));
    QCOMPARE(window.jobList().list().at(0).name.str(), std::string("c"));
    QCOMPARE(window.jobList().list().at(1).name.str(), std::string("a"));
    QCOMPARE(shown().mid(0, 2), QStringList({"c", "a"}));
}

void MainWindowTest::theListKeepsTheOrderShown()
{
    // Sorted by name descending, the view shows d, c, b, a; the list file
    // holds c, a, d, b, and another program adds e meanwhile. Keeping the
    // order shown stores d, c, b, a with e behind them, each record whole.
    Folder folder;
    const std::string clip = folder.copy("rgb24_s16_stereo_44k.avi", "clip.avi");
    std::vector<ConversionJob> jobs;
    for (const char* name : {"c", "a", "d", "b"}) {
        jobs.push_back(job(clip, folder.dir.file(std::string(name) + ".mpg")));
        jobs.back().name.set(name);
    }
    jobs[1].status.set(kStatusDone);
    writeList(folder.list, jobs);
    Script script;
    MainWindow window(folder.list, script.services());
    window.show();
    QAction* keep = window.keepOrderAction();
    QVERIFY(keep != nullptr);
    QMenu* runMenu = nullptr;
    for (QAction* action : window.menuBar()->actions()) {
        if (action->menu() && action->menu()->actions().contains(keep))
            runMenu = action->menu();
    }
    QVERIFY(runMenu != nullptr);
    // Unsorted, there is nothing to keep.
    emit runMenu->aboutToShow();
    QVERIFY(!keep->isEnabled());

    window.jobView()->columnClicked(0);
    window.jobView()->columnClicked(0);
    std::vector<ConversionJob> added = jobs;
    added.push_back(job(clip, folder.dir.file("e.mpg")));
    added.back().name.set("e");
    writeList(folder.list, added);
    selectRows(window, {1}); // "c"
    emit runMenu->aboutToShow();
    QVERIFY(keep->isEnabled());
    keep->trigger();

    JobList stored;
    stored.load(folder.list);
    std::vector<std::string> names;
    for (const auto& j : stored.jobs())
        names.push_back(j->name.str());
    QCOMPARE(names, std::vector<std::string>({"d", "c", "b", "a", "e"}));
    QCOMPARE(stored.at(3).status.str(), std::string(kStatusDone));
    QCOMPARE(stored.at(0).targetPath.str(), folder.dir.file("d.mpg"));
    QCOMPARE(fs::file_size(folder.list), std::uintmax_t(5 * ConversionJob::kRecordSize));
    // The window shows the list as stored, the same job still selected.
    QCOMPARE(window.jobList().list().size(), std::size_t(5));
    QCOMPARE(cell(window, 0, 0), QStringLiteral("d"));
    const std::vector<int> selected = [&] {
        std::vector<int> rows;
        for (const QModelIndex& index : window.jobView()->selectionModel()->selectedRows())
            rows.push_back(window.jobView()->listRow(index.row()));
        return rows;
    }();
    QCOMPARE(selected, std::vector<int>({1}));
}

void MainWindowTest::noSortingOrPreviewDuringARun()
{
    Folder folder;
    const std::string clip = folder.copy("rgb24_s16_stereo_44k.avi", "clip.avi");
    writeList(folder.list,
              {job(clip, folder.dir.file("b.mpg")), job(clip, folder.dir.file("a.mpg"))});
    Script script;
    StageScript stages;
    stages.blockAt = 1;
    MainWindow window(folder.list, script.services(),
                      [&] { return std::make_unique<ScriptedStages>(stages); });
    window.show();
    QSignalSpy ended(&window, &MainWindow::runEnded);
    QTest::mouseClick(window.convertButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(stages.blocking.load(), 5000);
    for (int t = 0; t < kestrel::ui::kTransportCount; ++t)
        QVERIFY(!window.transportButton(ui::Transport(t))->isEnabled());
    QHeaderView* header = window.jobView()->horizontalHeader();
    const int x = header->sectionViewportPosition(10) + 20;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
    QCOMPARE(window.jobView()->model()->index(0, 10).data().toString(),
             QString::fromStdString(folder.dir.file("b.mpg")));
    window.preview()->play();
    QCOMPARE(window.preview()->state(), ui::PreviewController::Stopped);

    script.answers = {BoxAnswer::Yes};
    QTest::mouseClick(window.convertButton(), Qt::LeftButton);
    QVERIFY(ended.wait(5000));
    for (int t = 0; t < kestrel::ui::kTransportCount; ++t)
        QVERIFY(window.transportButton(ui::Transport(t))->isEnabled());
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
    QCOMPARE(window.jobView()->model()->index(0, 10).data().toString(),
             QString::fromStdString(folder.dir.file("a.mpg")));
}

void MainWindowTest::aSortedViewConvertsInTheOrderShown()
{
    Folder folder;
    const std::string clip = folder.copy("rgb24_s16_stereo_44k.avi", "clip.avi");
    std::vector<ConversionJob> jobs = {job(clip, folder.dir.file("1.mpg")),
                                       job(clip, folder.dir.file("2.mpg")),
                                       job(clip, folder.dir.file("3.mpg"))};
    for (std::size_t i = 0; i < jobs.size(); ++i)
        jobs[i].name.set(std::string(1, "cab"[i]));
    writeList(folder.list, jobs);
    Script script;
    StageScript stages;
    MainWindow window(folder.list, script.services(),
                      [&] { return std::make_unique<ScriptedStages>(stages); });
    window.show();
    window.jobView()->columnClicked(0); // a, b, c: rows 2, 3, 1
    QSignalSpy ended(&window, &MainWindow::runEnded);
    QTest::mouseClick(window.convertButton(), Qt::LeftButton);
    QVERIFY(ended.wait(10000));
    QCOMPARE(stages.targets,
             (std::vector<std::string>{folder.dir.file("2.mpg"), folder.dir.file("3.mpg"),
                                       folder.dir.file("1.mpg")}));
    QCOMPARE(storedStatuses(folder.list), std::vector<std::string>(3, "Done"));
}

void MainWindowTest::anEditOfAJobChangedMeanwhileSaysSo()
{
    Folder folder;
    const std::string clip = folder.copy("rgb24_s16_stereo_44k.avi", "clip.avi");
    const ConversionJob a = job(clip, folder.dir.file("a.mpg"));
    writeList(folder.list, {a});
    Script script;
    MainWindow window(folder.list, script.services());
    window.show();
    // While the dialog is open the command line renames the job.
    int opened = 0;
    script.options = [&](OptionsDialog& dialog) {
        if (++opened == 1) {
            ConversionJob renamed = a;
            renamed.name.set("renamed");
            writeList(folder.list, {renamed});
        }
        QTest::mouseClick(dialog.profileButton(kProfileNtsc), Qt::LeftButton);
    };
    script.answers = {BoxAnswer::Yes};
    selectRows(window, {0});
    window.editJob();
    QVERIFY(script.shown("Another program changed this job while you were editing it, so your "
                         "changes were not saved. Do you want to edit the job as it is now?"));
    // Edited again from the job as it is now: both changes are kept.
    QCOMPARE(opened, 2);
    JobList stored;
    stored.load(folder.list);
    QCOMPARE(stored.at(0).name.str(), std::string("renamed"));
    QCOMPARE(stored.at(0).settings.videoKbps, 1098);

    // Removed meanwhile: said so, nothing made.
    opened = 0;
    script.options = [&](OptionsDialog&) {
        if (++opened == 1)
            writeList(folder.list, {});
    };
    selectRows(window, {0});
    window.editJob();
    QVERIFY(script.shown("Another program removed this job while you were editing it; your "
                         "changes were not saved."));
    QCOMPARE(opened, 1);
    QCOMPARE(storedStatuses(folder.list), std::vector<std::string>{});
}

void MainWindowTest::deletingAJobAnotherProcessConvertsAsks()
{
    Folder folder;
    const std::string clip = folder.copy("rgb24_s16_stereo_44k.avi", "clip.avi");
    const std::string held = folder.dir.file("a.mpg");
    writeList(folder.list, {job(clip, held), job(clip, folder.dir.file("b.mpg"))});
    // The command line's run holds the first job.
    LockFileClaims claims(LockFileClaims::directoryFor(folder.list));
    std::unique_ptr<JobClaim> claim;
    std::string error;
    QCOMPARE(claims.tryClaim(held, &claim, &error), JobClaims::Result::Claimed);
    Script script;
    MainWindow window(folder.list, script.services());
    window.show();
    // The row says where it is converted.
    QTRY_COMPARE_WITH_TIMEOUT(
        cell(window, 0, 1),
        QStringLiteral("Converting on %1").arg(QString::fromStdString(hostName())), 5000);
    QCOMPARE(cell(window, 1, 1), QStringLiteral("Waiting"));

    script.answers = {BoxAnswer::No};
    selectRows(window, {0});
    window.deleteJobs();
    QCOMPARE(script.boxes.size(), std::size_t(1));
    const std::string& asked = script.boxes.front();
    QVERIFY2(asked.find(held + " (on " + hostName()) != std::string::npos, asked.c_str());
    QCOMPARE(storedStatuses(folder.list).size(), std::size_t(2));

    // A job nobody holds goes without a question.
    selectRows(window, {1});
    window.deleteJobs();
    QCOMPARE(script.boxes.size(), std::size_t(1));
    QCOMPARE(storedStatuses(folder.list).size(), std::size_t(1));

    script.answers = {BoxAnswer::Yes};
    selectRows(window, {0});
    window.deleteJobs();
    QCOMPARE(script.boxes.size(), std::size_t(2));
    QCOMPARE(storedStatuses(folder.list).size(), std::size_t(0));
}

void MainWindowTest::helpAndAboutOpenTheirPages()
{
    Folder folder;
    Script script;
    MainWindow window(folder.list, script.services());
    window.show();
    QTest::mouseClick(window.helpButton(), Qt::LeftButton);
    QCOMPARE(script.openedUrls.size(), std::size_t(1));
    // The help page has to be a file that exists on this machine, so both the kind of address and
    // the file are checked.
    QVERIFY(script.openedUrls[0].isLocalFile());
    QVERIFY(script.openedUrls[0].toLocalFile().endsWith(QStringLiteral("help/index.html")));
    QVERIFY(QFileInfo::exists(script.openedUrls[0].toLocalFile()));

    // The About box: its caption, and the link that opens the home page and
    // closes the box.
    bool seen = false;
    // Queued before the click, because the About box is modal and the click does not return while
    // it is open. The timer fires inside the box's own event loop.
    QTimer::singleShot(0, this, [&] {
        auto* about = qobject_cast<ui::AboutDialog*>(QApplication::activeModalWidget());
        QVERIFY(about);
        seen = true;
        QCOMPARE(about->windowTitle(), QStringLiteral("Kestrel MPEG Encoder 1.1 "));
        QCOMPARE(about->okButton()->text(), QStringLiteral("Ok"));
        QVERIFY(about->okButton()->isDefault());
        // The link also closes the box, which lets the click that opened it return.
        QTest::mouseClick(about->linkButton(), Qt::LeftButton);
    });
    QTest::mouseClick(window.aboutButton(), Qt::LeftButton);
    // The checks above run in a callback. Had it not run, or had it found no About box, they would
    // prove nothing, and this line catches that.
    QVERIFY(seen);
    QCOMPARE(script.openedUrls.size(), std::size_t(2));
    QCOMPARE(script.openedUrls[1], ui::homepageUrl());
}

int main(int argc, char** argv)
{
    // The remembered settings go to a folder of their own.
    testing::TempDir config;
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.file("")));
    TimingApplication app(argc, argv);
    MainWindowTest test;

    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "main_window_test.moc"
