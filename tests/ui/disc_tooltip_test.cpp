// SPDX-License-Identifier: GPL-2.0-or-later
// The job list tells what a Video CD job takes of a disc in its Duration
// cell's tool tip; other jobs have none there.
#include "jobs/job_list.h"
#include "jobs/shared_job_list.h"
#include "support/recording_owner.h"
#include "ui/job_list_model.h"

#include <QtTest>

using kestrel::ConversionJob;
using kestrel::JobList;
using kestrel::SharedJobList;
using kestrel::ui::JobListModel;

class DiscTooltipTest : public QObject {
    Q_OBJECT
private slots:
    void durationTipSaysWhetherTheJobFits();
};

void DiscTooltipTest::durationTipSaysWhetherTheJobFits()
{
    kestrel::testing::TempDir dir;
    const std::string path = dir.file("jobList.dat");
    struct Row {
        const char* name;
        int videoCd;
        const char* duration;
        const char* tip; // empty: none
    } rows[] = {
        {"short", 1, "600 sec", "Video CD: fits on 1 CD (63.8 min left of 74 min)"},
        {"film", 1, "6000 sec", "Video CD: needs 2 CDs of 74 min"},
        {"normal", 0, "600 sec", ""},
    };
    JobList list;
    for (const Row& r : rows) {
        auto job = std::make_unique<ConversionJob>();
        job->name.set(r.name);
        job->status.set("Waiting");
        job->durationText.set(r.duration);
        job->targetPath.set(dir.file(std::string(r.name) + ".mpg"));
        job->outputPath.set(dir.file(std::string(r.name) + ".mpg"));
        job->settings.videoCdFormat = r.videoCd;
        job->settings.fixedFrameRate = 1;
        job->settings.frameRateCode = 3;
        job->settings.audioRateIndex = 10;
        job->settings.audioRateRow = 1;
        job->settings.vbvBufferSize = 20;
        job->settings.videoKbps = 1150;
        job->settings.videoRateKB = 143;
        list.append(std::move(job));
    }
    QVERIFY(list.save(path));
    SharedJobList shared(path);
    shared.load();
    JobListModel model(shared);
    for (int i = 0; i < 3; ++i) {
        const QVariant tip = model.data(model.index(i, 6), Qt::ToolTipRole);
        QCOMPARE(tip.toString(), QString::fromLatin1(rows[i].tip));
    }
}

QTEST_MAIN(DiscTooltipTest)
#include "disc_tooltip_test.moc"
