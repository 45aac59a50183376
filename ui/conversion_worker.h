// SPDX-License-Identifier: GPL-2.0-or-later
// The run over the job list on a worker thread. The worker is a QObject
// moved to its own QThread; it owns its view of the shared list, the claims
// and the run controller, and reports as the run's observer. What it
// reports is gathered under a mutex and the window takes it at the screen's
// pace (takeLatest()), so a run of a thousand short jobs sends no flood of
// events to the window's thread:
//   * log lines and the jobs' ends are kept complete and in order;
//   * of the job starts, the progress, the per-picture status text and the
//     preview frame only the latest is kept;
//   * the end of the run goes out as a signal, queued onto the window's
//     thread, after everything else was gathered.
// Questions go to the QueuedPrompter the window gives it.
#pragma once

#include "jobs/run_controller.h"
#include "pipeline/preview_image.h"
#include "pipeline/queued_prompter.h"
#include "ui/log_model.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrel::ui {

class ConversionWorker : public QObject, public RunObserver {
    Q_OBJECT
public:
    struct JobEnd {
        int row = -1;
        int code = 0;   // the driver's code, or kRunOutputInUse
        QString reason; // the last line the job logged before it failed
        QString target; // the job's targetPath, which names it in the list
    };
    struct Latest {
        int progress = -1; // -1: no news
        int row = -1;
        QString status; // empty: no news
        std::optional<PreviewImage> preview;
        QString stage;       // the stage started last ("video"...); empty: no news
        int startedRow = -1; // the job started last; -1: none started
        int started = 0;     // jobs started since the last take
        std::vector<LogLine> lines;
        std::vector<JobEnd> ends;
    };

    ConversionWorker(const std::string& listPath, RunController::StagesFactory makeStages,
                     Prompter& prompter, RunOptions options = {});
    ~ConversionWorker() override;

    // Any thread: the Stop button and the window's close.
    RunFlags& flags() { return m_controller.flags(); }

    // Window thread: what arrived since the last call.
    Latest takeLatest();

public slots:
    // Worker thread.
    void run();

signals:
    void finished(int end, bool closePending, const QString& error);

private:
    void onLogLine(const std::string& line, MessageId id) override;
    void onProgress(int percent) override;
    void statusChanged(int row, std::string_view text) override;
    bool wantsPreview() override;
    void onPreview(const PreviewImage& image) override;
    void onStageStart(std::string_view stage) override;
    void jobStarted(int row) override;
    void jobFinished(int row, int code) override;

    SharedJobList m_list;
    LockFileClaims m_claims;
    RunController m_controller;
    RunOptions m_options;

    std::mutex m_mutex;
    Latest m_latest;
    QString m_lastJobLine; // worker thread
    std::atomic<bool> m_previewTaken{true};
};

} // namespace kestrel::ui
