// SPDX-License-Identifier: GPL-2.0-or-later
// A run of many tiny jobs through the window: the event loop keeps its pace
// all along, and a Stop clicked halfway has its question on screen at once
// and ends the run there. The status bar shows the batch's place and the
// time left, and the desktop hears of a batch's end.
#include "window_script.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>
#include <QtTest>
#include <set>

using namespace window_test;

class BatchRunTest : public QObject {
    Q_OBJECT
private slots:
    void staysResponsiveAndStopsAtOnce_data();
    void staysResponsiveAndStopsAtOnce();
    void showsPlaceAndTimeLeft_data();
    void showsPlaceAndTimeLeft();
    void guessesTheTimeDuringTheFirstJob();
};

void BatchRunTest::staysResponsiveAndStopsAtOnce_data()
{
    QTest::addColumn<int>("jobs");
    QTest::newRow("100 jobs") << 100;
    QTest::newRow("1000 jobs") << 1000;
}

void BatchRunTest::staysResponsiveAndStopsAtOnce()
{
    QFETCH(int, jobs);
    Folder folder;
    const std::string clip = folder.copy("rgb24_s16_stereo_44k.avi", "clip.avi");
    {
        std::vector<ConversionJob> list;
        for (int i = 0; i < jobs; ++i)
            list.push_back(job(clip, folder.dir.file("out" + std::to_string(i) + ".mpg")));
        writeList(folder.list, list);
    }
    Script script;
    StageScript stages;
    MainWindow window(folder.list, script.services(),
                      [&] { return std::make_unique<ScriptedStages>(stages); });
    window.resize(1100, 700);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QElapsedTimer clock;
    clock.start();
    // The user clicks Stop once half the jobs have been converted; the click
    // joins the window's queue like any other event.
    std::atomic<qint64> clickedAt{-1};
    qint64 questionAt = -1;
    script.whileShown = [&](const BoxRequest& request) {
        if (request.text == "Do you want to quit?" && questionAt < 0)
            questionAt = clock.elapsed();
    };
    std::atomic<bool> done{false};
    std::thread user([&] {
        while (!done && stages.videoStages.load() < jobs / 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (done)
            return;
        clickedAt = clock.elapsed();
        QMetaObject::invokeMethod(window.convertButton(), "click", Qt::QueuedConnection);
    });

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
    last = clock.elapsed();
    ticker.start();
    QTest::mouseClick(window.convertButton(), Qt::LeftButton);
    const bool finished = ended.wait(590000);
    ticker.stop();
    done = true;
    user.join();
    QVERIFY(finished);

    const int converted = stages.videoStages.load();
    const qint64 latency = questionAt < 0 ? -1 : questionAt - clickedAt.load();
    qInfo("%d jobs: %d converted in %lld ms; longest gap between timer events %lld ms; "
          "Stop's question after %lld ms",
          jobs, converted, clock.elapsed(), longestGap, latency);
    QVERIFY2(questionAt >= 0, "Stop's question was not shown");
    // The run ended near where the user stopped it.
    QVERIFY(converted < jobs);
    const std::vector<std::string> statuses = storedStatuses(folder.list);
    // (The job being converted when the answer came may have finished.)
    const int doneJobs = int(std::count(statuses.begin(), statuses.end(), "Done"));
    QVERIFY(doneJobs == converted || doneJobs == converted - 1);
    QCOMPARE(statuses.back(), std::string("Waiting"));
    // On a quiet machine both stay far below these bounds (see the report
    // printed above); the bounds leave room for a machine busy with other
    // builds.
    QVERIFY2(longestGap < 400, "the event loop stalled");
    QVERIFY2(latency < 1500, "Stop's question came late");
    // The user stopped it: the desktop is not told.
    QCOMPARE(script.notices.size(), std::size_t(0));
}

void BatchRunTest::showsPlaceAndTimeLeft_data()
{
    QTest::addColumn<int>("failAt");
    QTest::addColumn<int>("converted");
    QTest::addColumn<int>("failed");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("summary");
    QTest::newRow("all converted") << 0 << 3 << 0 << "Conversion finished"
                                   << "3 of 3 jobs converted.";
    // A stage's failure ends the run; the third job never starts.
    QTest::newRow("the second fails") << 2 << 1 << 1 << "Conversion ended"
                                      << "1 of 3 jobs converted, 1 failed.";
}

void BatchRunTest::showsPlaceAndTimeLeft()
{
    QFETCH(int, failAt);
    QFETCH(int, converted);
    QFETCH(int, failed);
    QFETCH(QString, title);
    QFETCH(QString, summary);
    Folder folder;
    const std::string clip = folder.copy("rgb24_s16_stereo_44k.avi", "clip.avi");
    {
        std::vector<ConversionJob> list;
        for (int i = 0; i < 3; ++i)
            list.push_back(job(clip, folder.dir.file("out" + std::to_string(i) + ".mpg")));
        // A skipped job is not part of the batch.
        list.push_back(job(clip, folder.dir.file("skipped.mpg")));
        list.back().status.set(kStatusSkip);
        writeList(folder.list, list);
    }
    Script script;
    StageScript stages;
    stages.videoMs = 400;
    stages.failAt = failAt;
    MainWindow window(folder.list, script.services(),
                      [&] { return std::make_unique<ScriptedStages>(stages); });
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // What the status bar showed along the way.
    std::vector<QString> shown;
    std::vector<int> batchValues; // the overall bar's, as they changed
    QTimer watcher;
    watcher.setInterval(10);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        const QString text = window.runStatus()->text();
        if (shown.empty() || shown.back() != text)
            shown.push_back(text);
        const int value = window.batchProgressBar()->value();
        if (batchValues.empty() || batchValues.back() != value)
            batchValues.push_back(value);
    });
    QSignalSpy ended(&window, &MainWindow::runEnded);
    QSignalSpy batchEnded(&window, &MainWindow::batchEnded);
    watcher.start();
    QTest::mouseClick(window.convertButton(), Qt::LeftButton);
    QVERIFY(ended.wait(60000));
    watcher.stop();

    auto seen = [&](const QString& start) {
        return std::any_of(shown.begin(), shown.end(),
                           [&](const QString& text) { return text.startsWith(start); });
    };
    const int started = converted + failed;
    for (int k = 1; k <= started; ++k)
        QVERIFY2(seen(QStringLiteral("Job %1 of 3").arg(k)), qPrintable(shown.back()));
    QVERIFY(!seen(QStringLiteral("Job %1 of").arg(started + 1)));
    // From the second job on, the first job's time gives the time left, the
    // batch's no less than the job's; with one job left both are the same.
    const QRegularExpression timeLeft(QStringLiteral(
        "^Job (\\d) of 3, about 0:(\\d\\d) left for this job, 0:(\\d\\d) for the batch$"));
    int estimates = 0;
    for (const QString& text : shown) {
        const QRegularExpressionMatch match = timeLeft.match(text);
        if (!match.hasMatch())
            continue;
        ++estimates;
        QVERIFY2(match.captured(1).toInt() >= 2, qPrintable(text));
        QVERIFY2(match.captured(2).toInt() <= match.captured(3).toInt(), qPrintable(text));
        if (match.captured(1).toInt() == 3)
            QVERIFY2(match.captured(2) == match.captured(3), qPrintable(text));
    }
    QVERIFY(estimates > 0);
    // These stages tell no progress: nothing is guessed in the first job.
    QVERIFY(!seen(QStringLiteral("Job 1 of 3,")));
    QCOMPARE(window.runStatus()->text(), summary);

    QCOMPARE(window.batchProgressBar()->maximum(), 3);
    QCOMPARE(window.batchProgressBar()->value(), started);
    // The overall bar moved job by job during the run, never back.
    QVERIFY(std::is_sorted(batchValues.begin(), batchValues.end()));
    QVERIFY(std::find(batchValues.begin(), batchValues.end(), 1) != batchValues.end());

    QCOMPARE(batchEnded.count(), 1);
    QCOMPARE(batchEnded.at(0).at(0).toInt(), converted);
    QCOMPARE(batchEnded.at(0).at(1).toInt(), failed);
    QCOMPARE(script.notices.size(), std::size_t(1));
    QCOMPARE(script.notices.front().first, title);
    QCOMPARE(script.notices.front().second, summary);
    // The taskbar entry showed the batch's progress from its start and was
    // cleared at its end.
    QVERIFY(script.taskbar.size() >= 2);
    QCOMPARE(script.taskbar.front(), std::make_pair(0.0, true));
    QCOMPARE(script.taskbar.back(), std::make_pair(0.0, false));
    std::vector<double> shares;
    for (std::size_t i = 1; i + 1 < script.taskbar.size(); ++i) {
        QVERIFY(script.taskbar[i].second);
        shares.push_back(script.taskbar[i].first);
    }
    QVERIFY(std::is_sorted(shares.begin(), shares.end()));
    QVERIFY(!shares.empty());
    QCOMPARE(shares.back(), double(started) / 3);
}

void BatchRunTest::guessesTheTimeDuringTheFirstJob()
{
    // Stages that tell their progress: the first job's progress gives the
    // time left before any job has ended.
    Folder folder;
    const std::string clip = folder.copy("rgb24_s16_stereo_44k.avi", "clip.avi");
    writeList(folder.list,
              {job(clip, folder.dir.file("a.mpg")), job(clip, folder.dir.file("b.mpg"))});
    Script script;
    StageScript stages;
    stages.videoMs = 3000;
    stages.reportProgress = true;
    MainWindow window(folder.list, script.services(),
                      [&] { return std::make_unique<ScriptedStages>(stages); });
    window.show();
    std::vector<QString> shown;
    QTimer watcher;
    watcher.setInterval(20);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (stages.videoStages.load() != 1)
            return;
        const QString text = window.runStatus()->text();
        if (shown.empty() || shown.back() != text)
            shown.push_back(text);
    });
    QSignalSpy ended(&window, &MainWindow::runEnded);
    watcher.start();
    QTest::mouseClick(window.convertButton(), Qt::LeftButton);
    QVERIFY(ended.wait(60000));
    watcher.stop();

    const QRegularExpression timeLeft(QStringLiteral(
        "^Job 1 of 2, about 0:(\\d\\d) left for this job, 0:(\\d\\d) for the batch$"));
    int estimates = 0;
    for (const QString& text : shown) {
        const QRegularExpressionMatch match = timeLeft.match(text);
        if (!match.hasMatch())
            continue;
        ++estimates;
        // A three-second job: what is left of it is at most about two
        // seconds (the guess starts after one), and the batch holds one
        // more such job.
        const int job = match.captured(1).toInt();
        const int batch = match.captured(2).toInt();
        QVERIFY2(job <= 3, qPrintable(text));
        QVERIFY2(batch >= job + 2 && batch <= job + 5, qPrintable(text));
    }
    QVERIFY2(estimates > 0, qPrintable(shown.empty() ? QString() : shown.back()));
}

int main(int argc, char** argv)
{
    testing::TempDir config;
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.file("")));
    QApplication app(argc, argv);
    BatchRunTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "batch_run_test.moc"
