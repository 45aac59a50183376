// SPDX-License-Identifier: GPL-2.0-or-later
// What the window's tests share: the user's answers to the dialogs,
// conversion stages that write their files at once, and job lists made
// and read back.
#pragma once

#include "jobs/job_list.h"
#include "support/recording_owner.h"
#include "ui/icon_button.h"
#include "ui/job_list_model.h"
#include "ui/job_list_view.h"
#include "ui/log_model.h"
#include "ui/log_view.h"
#include "ui/main_window.h"
#include "ui/options_dialog.h"

#include <QTableView>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

namespace window_test {

using namespace kestrel;
using kestrel::ui::MainWindow;
using kestrel::ui::OptionsDialog;
namespace fs = std::filesystem;

// A player that plays until told that the file ended.
class FakePlayer : public ui::MediaPlayer {
public:
    void open(const QByteArray& path) override
    {
        opened << path;
        state = path.isEmpty() ? PlayState::Stopped : PlayState::Playing;
    }
    void play() override { state = PlayState::Playing; }
    void pause() override { state = PlayState::Paused; }
    void stop() override { state = PlayState::Stopped; }
    double position() const override { return 0; }
    void setPosition(double) override {}
    double duration() const override { return 10; }
    PlayState playState() const override { return state; }
    bool largeSteps() const override { return false; }

    QList<QByteArray> opened;
    PlayState state = PlayState::Stopped;
};

// What the user would do in the dialogs, in order.
struct Script {
    std::deque<QString> aviFiles;                      // one per line; empty: cancelled
    std::deque<QString> folders;                       // empty text: cancelled
    int optionsShown = 0;                              // Options dialogs run
    std::deque<BoxAnswer> answers;                     // for Yes/No boxes; Yes when empty
    std::function<void(OptionsDialog&)> options;       // clicks before OK
    std::vector<std::string> boxes;                    // texts shown
    std::function<void(const BoxRequest&)> whileShown; // the user reading it
    std::vector<QUrl> openedUrls;                      // by the desktop
    FakePlayer* player = nullptr;                      // once made
    std::vector<std::pair<QString, QString>> notices;  // to the desktop: title, text
    std::vector<std::pair<double, bool>> taskbar;      // progress, shown

    ui::WindowServices services()
    {
        ui::WindowServices s;
        s.chooseSourceFiles = [this](QWidget*) {
            if (aviFiles.empty())
                return QStringList();
            QString next = aviFiles.front();
            aviFiles.pop_front();
            return next.isEmpty() ? QStringList() : next.split(QLatin1Char('\n'));
        };
        s.chooseFolder = [this](QWidget*) {
            if (folders.empty())
                return QString();
            QString next = folders.front();
            folders.pop_front();
            return next;
        };
        s.chooseMpegFile = [](QWidget*) { return QString(); };
        s.showBox = [this](QWidget*, const BoxRequest& request) {
            boxes.push_back(request.text);
            if (whileShown)
                whileShown(request);
            if (request.buttons != BoxButtons::YesNo)
                return BoxAnswer::Ok;
            if (answers.empty())
                return BoxAnswer::Yes;
            const BoxAnswer answer = answers.front();
            answers.pop_front();
            return answer;
        };
        s.runOptions = [this](OptionsDialog& dialog) {
            ++optionsShown;
            dialog.show();
            if (options)
                options(dialog);
            dialog.ok();
            return dialog.result() == QDialog::Accepted;
        };
        s.openUrl = [this](const QUrl& url) {
            openedUrls.push_back(url);
            return true;
        };
        s.notify = [this](QWidget*, const QString& title, const QString& text) {
            notices.emplace_back(title, text);
        };
        s.taskbarProgress = [this](double progress, bool visible) {
            taskbar.emplace_back(progress, visible);
        };
        s.makePlayer = [this](ui::VideoView*) {
            auto made = std::make_unique<FakePlayer>();
            player = made.get();
            return std::unique_ptr<ui::MediaPlayer>(std::move(made));
        };
        return s;
    }
    bool shown(const std::string& text) const
    {
        return std::find(boxes.begin(), boxes.end(), text) != boxes.end();
    }
};

// Stages that write their files at once; the `blockAt`-th video stage (from
// 1) waits until the stop event (or ten seconds).
struct StageScript {
    int blockAt = 0;
    int failAt = 0; // this video stage reports a failure
    int videoMs = 0; // each video stage takes this long
    bool reportProgress = false; // and tells its progress along the way
    std::atomic<bool> failureReturned{false};
    std::atomic<bool> blocking{false};
    std::atomic<int> videoStages{0};
    std::vector<std::string> targets; // in the order converted
};

class ScriptedStages : public ConversionStages {
public:
    explicit ScriptedStages(StageScript& script) : m_script(script) {}
    void encodeVideo(const std::string& path, ConversionContext& context) override
    {
        const int stage = ++m_script.videoStages;
        std::ofstream(path) << "video";
        if (m_script.videoMs > 0 && m_script.reportProgress) {
            StageReporter reporter(context.owner);
            const auto start = std::chrono::steady_clock::now();
            const auto length = std::chrono::milliseconds(m_script.videoMs);
            for (auto now = start; now - start < length; now = std::chrono::steady_clock::now()) {
                reporter.setProgress(int((now - start) * 100 / length));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } else if (m_script.videoMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(m_script.videoMs));
        }
        if (stage == m_script.failAt) {
            StageReporter(context.owner).ReportFailure();
            m_script.failureReturned = true;
        }
        if (stage == m_script.blockAt) {
            m_script.blocking = true;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!context.owner->stopEvent.poll() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void encodeAudio(const std::string& path, ConversionContext&) override
    {
        std::ofstream(path) << "audio";
    }
    void multiplex(const std::string&, const std::string&, const std::string& target,
                   ConversionContext&) override
    {
        std::ofstream(target) << "mpg";
        m_script.targets.push_back(target); // read once the run has ended
    }

private:
    StageScript& m_script;
};

inline ConversionJob job(const std::string& source, const std::string& target)
{
    ConversionJob job;
    job.name.set(fs::path(source).stem().string());
    job.status.set(kStatusWaiting);
    job.targetPath.set(target);
    job.sourcePath.set(source);
    job.outputPath.set(target);
    job.settings.fixedFrameRate = 1;
    job.settings.frameRateCode = 2;
    job.settings.audioRateIndex = 6;
    job.settings.videoKbps = 1160;
    job.settings.videoRateKB = 145;
    return job;
}

inline void writeList(const std::string& path, const std::vector<ConversionJob>& jobs)
{
    JobList list;
    for (const auto& job : jobs)
        list.append(std::make_unique<ConversionJob>(job));
    QVERIFY(list.save(path));
}

inline std::vector<std::string> storedStatuses(const std::string& path)
{
    JobList list;
    list.load(path);
    std::vector<std::string> out;
    for (const auto& job : list.jobs())
        out.push_back(job->status.str());
    return out;
}

inline QString cell(const MainWindow& window, int row, int column)
{
    return window.jobModel()->index(row, column).data().toString();
}

inline void selectRows(MainWindow& window, std::initializer_list<int> rows)
{
    window.jobView()->clearSelection();
    for (int row : rows)
        window.jobView()->selectionModel()->select(window.jobView()->model()->index(row, 0),
                                                   QItemSelectionModel::Select |
                                                       QItemSelectionModel::Rows);
}

inline void doubleClickRow(MainWindow& window, int row)
{
    QTableView* view = window.jobView();
    selectRows(window, {row});
    const QRect cell = view->visualRect(view->model()->index(row, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, cell.center());
}

struct Folder {
    testing::TempDir dir;
    std::string list = dir.file("jobList.dat");
    std::string copy(const char* fixture, const char* name)
    {
        fs::copy_file(testing::fixturePath(fixture), dir.file(name));
        return dir.file(name);
    }
};

} // namespace window_test
