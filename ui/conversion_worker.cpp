// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/conversion_worker.h"

#include "jobs/encoder_stages.h"

#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

namespace kestrel::ui {

namespace {

// Added to the conversion thread's nice value (a background job's usual step).
constexpr int kConversionNiceness = 5;

} // namespace

ConversionWorker::ConversionWorker(const std::string& listPath,
                                   RunController::StagesFactory makeStages, Prompter& prompter,
                                   RunOptions options)
    : m_list(listPath), m_claims(LockFileClaims::directoryFor(listPath)),
      m_controller(m_list, m_claims, *this, prompter,
                   makeStages ? std::move(makeStages)
                              : RunController::StagesFactory(makeEncoderStages)),
      m_options(std::move(options))
{
    // A Stop clicked before the thread starts the run is kept for it.
    m_controller.prepareRun();
}

ConversionWorker::~ConversionWorker() = default;

void ConversionWorker::run()
{
    // The conversion's threads (this one and those it starts, which inherit
    // the niceness) give way to the window's: on a small machine the video
    // stage's threads and the audio stage's fill every core.
    const id_t thread = id_t(gettid());
    errno = 0;
    const int niceness = getpriority(PRIO_PROCESS, thread);
    if (errno == 0)
        setpriority(PRIO_PROCESS, thread, niceness + kConversionNiceness);
    const RunOutcome outcome = m_controller.run(m_options);
    emit finished(int(outcome.end), outcome.closePending,
                  QString::fromUtf8(outcome.error.data(), qsizetype(outcome.error.size())));
}

ConversionWorker::Latest ConversionWorker::takeLatest()
{
    std::lock_guard lock(m_mutex);
    Latest latest = std::move(m_latest);
    m_latest = Latest{};
    if (latest.preview)
        m_previewTaken.store(true);
    return latest;
}

void ConversionWorker::onLogLine(const std::string& line, MessageId id)
{
    QString text = QString::fromUtf8(line.data(), qsizetype(line.size()));
    m_lastJobLine = text;
    std::lock_guard lock(m_mutex);
    m_latest.lines.push_back({std::move(text), id});
}

void ConversionWorker::jobStarted(int row)
{
    m_lastJobLine.clear();
    std::lock_guard lock(m_mutex);
    m_latest.startedRow = row;
    ++m_latest.started;
    // A status still untaken belongs to the job before.
    m_latest.status.clear();
    m_latest.stage.clear();
    m_latest.progress = 0;
}

void ConversionWorker::onStageStart(std::string_view stage)
{
    std::lock_guard lock(m_mutex);
    m_latest.stage = QString::fromLatin1(stage.data(), qsizetype(stage.size()));
    m_latest.progress = 0;
}

void ConversionWorker::jobFinished(int row, int code)
{
    // The rows are those of this thread's reading of the list.
    QString target;
    if (row >= 0 && std::size_t(row) < m_list.list().size()) {
        const std::string_view path = m_list.list().at(std::size_t(row)).targetPath.view();
        target = QString::fromUtf8(path.data(), qsizetype(path.size()));
    }
    std::lock_guard lock(m_mutex);
    m_latest.ends.push_back({row, code, code == 0 ? QString() : m_lastJobLine, target});
}

void ConversionWorker::onProgress(int percent)
{
    std::lock_guard lock(m_mutex);
    m_latest.progress = percent;
}

void ConversionWorker::statusChanged(int row, std::string_view text)
{
    std::lock_guard lock(m_mutex);
    m_latest.row = row;
    m_latest.status = QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// A new frame is made only when the window has taken the last one, so the
// encoder converts no more frames than the screen shows.
bool ConversionWorker::wantsPreview()
{
    return m_previewTaken.load();
}

void ConversionWorker::onPreview(const PreviewImage& image)
{
    std::lock_guard lock(m_mutex);
    m_latest.preview = image;
    m_previewTaken.store(false);
}

} // namespace kestrel::ui
