// SPDX-License-Identifier: GPL-2.0-or-later
// The run over the job list on a worker thread. The worker is a QObject
// moved to its own QThread; it owns its view of the shared list, the claims
// and the run controller, and reports as the run's observer:
//   * log lines, job start and end, and the end of the run go out as
//     signals, queued onto the window's thread, complete and in order;
//   * progress, the per-picture status text and the preview frame are
//     offered per picture and only the latest is kept; the window takes
//     them at the screen's pace (takeLatest()).
// Questions go to the QueuedPrompter the window gives it.
#pragma once

#include "jobs/run_controller.h"
#include "pipeline/preview_image.h"
#include "pipeline/queued_prompter.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <mutex>
#include <optional>

namespace kestrel::ui {

class ConversionWorker : public QObject, public RunObserver {
    Q_OBJECT
public:
    struct Latest {
        int progress = -1; // -1: no news
        int row = -1;
        QString status; // empty: no news
        std::optional<PreviewImage> preview;
    };

    ConversionWorker(const std::string& listPath, RunController::StagesFactory makeStages,
                     Prompter& prompter);
    ~ConversionWorker() override;

    // Any thread: the Stop button and the window's close.
    RunFlags& flags() { return m_controller.flags(); }

    // Window thread: what arrived since the last call.
    Latest takeLatest();

public slots:
    // Worker thread.
    void run();

signals:
    void logLine(const QString& line);
    void rowStarted(int row);
    void rowFinished(int row, int code);
    void finished(int end, bool closePending, const QString& error);

private:
    void onLogLine(const std::string& line) override;
    void onProgress(int percent) override;
    void statusChanged(int row, std::string_view text) override;
    bool wantsPreview() override;
    void onPreview(const PreviewImage& image) override;
    void jobStarted(int row) override { emit rowStarted(row); }
    void jobFinished(int row, int code) override { emit rowFinished(row, code); }

    SharedJobList m_list;
    LockFileClaims m_claims;
    RunController m_controller;

    std::mutex m_mutex;
    Latest m_latest;
    std::atomic<bool> m_previewTaken{true};
};

} // namespace kestrel::ui
