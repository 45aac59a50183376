// SPDX-License-Identifier: GPL-2.0-or-later
// A run of many tiny jobs through the window: the event loop keeps its pace
// all along, and a Stop clicked halfway has its question on screen at once
// and ends the run there.
#include "window_script.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace window_test;

class BatchRunTest : public QObject {
    Q_OBJECT
private slots:
    void staysResponsiveAndStopsAtOnce_data();
    void staysResponsiveAndStopsAtOnce();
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
