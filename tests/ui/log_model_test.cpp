// SPDX-License-Identifier: GPL-2.0-or-later
// The log's model and view under a long run's number of lines: appends
// gathered into one insertion per frame, the view following the end only
// while it is there, and the oldest lines dropped past the bound.
#include "ui/log_model.h"
#include "ui/log_view.h"

#include <QAbstractItemModelTester>
#include <QElapsedTimer>

#include <algorithm>
#include <vector>
#include <QScrollBar>
#include <QSignalSpy>
#include <QtTest>

using kestrel::MessageId;
using kestrel::ui::LogLine;
using kestrel::ui::LogModel;
using kestrel::ui::LogView;

class LogModelTest : public QObject {
    Q_OBJECT
private slots:
    void appendsAreInsertedOncePerFrame();
    void followsTheEndUnderAHundredThousandLines();
    void dropsTheOldestLinesPastItsBound();
    void keepsEachLinesMessageId();
};

void LogModelTest::appendsAreInsertedOncePerFrame()
{
    LogModel model;
    QAbstractItemModelTester tester(&model);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    for (int i = 0; i < 500; ++i)
        model.append(QStringLiteral("line %1").arg(i));
    QCOMPARE(model.rowCount(), 0); // kept back until the frame
    QCOMPARE(model.lineCount(), 500);
    QCOMPARE(model.lastLine(), QStringLiteral("line 499"));
    QTRY_COMPARE(model.rowCount(), 500);
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(model.index(0).data().toString(), QStringLiteral("line 0"));
    QCOMPARE(model.index(499).data().toString(), QStringLiteral("line 499"));

    model.append(QStringList{QStringLiteral("a"), QStringLiteral("b")});
    model.flush();
    QCOMPARE(inserted.count(), 2);
    QCOMPARE(model.rowCount(), 502);
    model.flush(); // nothing kept back: no insertion
    QCOMPARE(inserted.count(), 2);

    model.append(QStringLiteral("pending"));
    model.clear();
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(model.lineCount(), 0);
    QTest::qWait(3 * LogModel::kFrameMs);
    QCOMPARE(model.rowCount(), 0); // the cleared line does not come back
}

void LogModelTest::followsTheEndUnderAHundredThousandLines()
{
    // (No model tester here: it walks every row at every insertion, which
    // would measure the tester. The other cases run under it.)
    LogModel model;
    LogView view;
    view.setModel(&model);
    view.resize(400, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    // A hundred thousand lines, fifty per frame, as a busy run delivers them.
    constexpr int kLines = 100000;
    constexpr int kPerFrame = 50;
    std::vector<qint64> frameNs;
    frameNs.reserve(kLines / kPerFrame);
    QElapsedTimer total;
    total.start();
    for (int i = 0; i < kLines; i += kPerFrame) {
        QStringList lines;
        for (int j = i; j < i + kPerFrame; ++j)
            lines << QStringLiteral("Frame %1 of the job, %2 bytes so far").arg(j).arg(j * 37);
        QElapsedTimer frame;
        frame.start();
        model.append(lines);
        model.flush();
        QCoreApplication::processEvents(); // layout and paint
        frameNs.push_back(frame.nsecsElapsed());
    }
    // The typical frame near the end against one near the start: a view
    // that measures every line again on each append grows with the log
    // (the last frames took seconds); medians leave out the frames the
    // machine's load happens to stretch.
    auto median = [](std::vector<qint64> part) {
        std::nth_element(part.begin(), part.begin() + part.size() / 2, part.end());
        return part[part.size() / 2];
    };
    const std::size_t kSample = 200;
    const qint64 early = median({frameNs.begin(), frameNs.begin() + kSample});
    const qint64 late = median({frameNs.end() - kSample, frameNs.end()});
    qInfo("%d lines in %lld ms; a frame takes %lld us at the start, %lld us at the end", kLines,
          total.elapsed(), early / 1000, late / 1000);
    QCOMPARE(model.rowCount(), kLines);
    QVERIFY(view.followsEnd());
    const QModelIndex last = model.index(kLines - 1);
    QVERIFY(view.viewport()->rect().intersects(view.visualRect(last)));
    QVERIFY2(late < std::max<qint64>(8 * early, 20'000'000),
             "appending lines grows slower as the log grows");

    // Scrolled up by the user, the view stays where it is.
    view.verticalScrollBar()->setValue(10);
    model.append(QStringLiteral("one more"));
    model.flush();
    QCoreApplication::processEvents();
    QCOMPARE(view.verticalScrollBar()->value(), 10);
    // Back at the end, it follows again.
    view.scrollToBottom();
    model.append(QStringLiteral("and another"));
    model.flush();
    QCoreApplication::processEvents();
    QVERIFY(view.followsEnd());
    QVERIFY(view.viewport()->rect().intersects(view.visualRect(model.index(model.rowCount() - 1))));
}

void LogModelTest::dropsTheOldestLinesPastItsBound()
{
    LogModel model;
    QAbstractItemModelTester tester(&model);
    model.setMaxLines(100);
    for (int i = 0; i < 90; ++i)
        model.append(QString::number(i));
    model.flush();
    QStringList more;
    for (int i = 90; i < 130; ++i)
        more << QString::number(i);
    model.append(more);
    model.flush();
    QCOMPARE(model.rowCount(), 100);
    QCOMPARE(model.index(0).data().toString(), QStringLiteral("30"));
    QCOMPARE(model.index(99).data().toString(), QStringLiteral("129"));
    // More new lines than the bound at once: the newest are kept.
    QStringList flood;
    for (int i = 0; i < 250; ++i)
        flood << QStringLiteral("f%1").arg(i);
    model.append(flood);
    model.flush();
    QCOMPARE(model.rowCount(), 100);
    QCOMPARE(model.index(0).data().toString(), QStringLiteral("f150"));
    QCOMPARE(model.index(99).data().toString(), QStringLiteral("f249"));
}

// The id a line came with stays beside it, through the lines kept back and
// the oldest dropped; lines handed in as text have none.
void LogModelTest::keepsEachLinesMessageId()
{
    LogModel model;
    QAbstractItemModelTester tester(&model);
    model.setMaxLines(4);
    const auto idAt = [&](int row) {
        return MessageId(model.index(row).data(LogModel::kMessageIdRole).toInt());
    };
    model.append(QStringLiteral("dropped"), MessageId::SourceNoFrame);
    model.append(QStringList{QStringLiteral("plain")});
    model.append(std::vector<LogLine>{{QStringLiteral("frame"), MessageId::UnreadableFrame},
                                      {QStringLiteral("reason"), MessageId::None}});
    model.append(QStringLiteral("audio"), MessageId::AudioMissing);
    QCOMPARE(model.lastLine(), QStringLiteral("audio"));
    model.flush();
    QCOMPARE(model.rowCount(), 4);
    QCOMPARE(model.index(0).data().toString(), QStringLiteral("plain"));
    QCOMPARE(idAt(0), MessageId::None);
    QCOMPARE(model.index(1).data().toString(), QStringLiteral("frame"));
    QCOMPARE(idAt(1), MessageId::UnreadableFrame);
    QCOMPARE(idAt(2), MessageId::None);
    QCOMPARE(idAt(3), MessageId::AudioMissing);
    // Past the bound in one go: the newest lines keep their own ids.
    std::vector<LogLine> flood;
    for (int i = 0; i < 6; ++i)
        flood.push_back({QString::number(i), i % 2 ? MessageId::StageFailed : MessageId::None});
    model.append(std::move(flood));
    model.flush();
    QCOMPARE(model.rowCount(), 4);
    QCOMPARE(model.index(0).data().toString(), QStringLiteral("2"));
    QCOMPARE(idAt(0), MessageId::None);
    QCOMPARE(idAt(1), MessageId::StageFailed);
    QCOMPARE(idAt(3), MessageId::StageFailed);
}

QTEST_MAIN(LogModelTest)
#include "log_model_test.moc"
