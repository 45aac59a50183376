// SPDX-License-Identifier: GPL-2.0-or-later
// The main window: the job list, its commands (Add, Edit, Delete, the
// Skip toggle), Convert/Stop with the run on a worker thread, the log, the
// progress bar, the preview of the frame being encoded and the media
// preview of a finished job with its seven transport buttons.
#pragma once

#include "disc/disc_capacity.h"
#include "disc/disc_image.h"
#include "jobs/run_controller.h"
#include "jobs/shared_job_list.h"
#include "pipeline/queued_prompter.h"
#include "ui/button_icons.h"
#include "ui/gui_prompter.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QTimer>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QMenu;
class QProgressBar;
class QSlider;
class QStackedWidget;
class QThread;

namespace kestrel::ui {

class ConversionWorker;
class IconButton;
class JobListModel;
class JobListView;
class LogModel;
class LogView;
class PreviewArea;
class PreviewController;
class VideoView;

// The transport buttons under the preview, in their order on screen.
enum class Transport { Play, Pause, Stop, First, Previous, Next, Last };
inline constexpr int kTransportCount = 7;

inline constexpr const char* kMainWindowTitle = "Kestrel MPEG Encoder 1.1 ";

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // The job list file, the dialogs (empty members get the real ones) and
    // the stages a run converts with (empty: the encoders).
    MainWindow(const std::string& listPath, WindowServices services = {},
               RunController::StagesFactory makeStages = {}, QWidget* parent = nullptr);
    ~MainWindow() override;

    bool running() const { return m_thread != nullptr; }
    // A conversion runs, files are being added or a preview file is open:
    // the list stays as it is.
    bool busy() const;
    JobListModel* jobModel() const { return m_model; }
    JobListView* jobView() const { return m_view; }
    LogView* logView() const { return m_logView; }
    LogModel* logModel() const { return m_logModel; }
    QProgressBar* progressBar() const { return m_progress; }
    // The run's place in the status bar: "Job k of n" with the time left
    // for the job and the batch, and the batch's progress (jobs ended).
    QLabel* runStatus() const { return m_runStatus; }
    QProgressBar* batchProgressBar() const { return m_batchProgress; }
    PreviewArea* previewArea() const { return m_preview; }
    PreviewController* preview() const { return m_previewController; }
    VideoView* videoView() const { return m_video; }
    // The preview's seek bar (tenths of a second) and its "time / length".
    QSlider* seekBar() const { return m_seekBar; }
    QLabel* playTime() const { return m_playTime; }
    IconButton* addButton() const { return m_add; }
    IconButton* editButton() const { return m_edit; }
    IconButton* deleteButton() const { return m_delete; }
    IconButton* convertButton() const { return m_convert; }
    IconButton* helpButton() const { return m_help; }
    IconButton* aboutButton() const { return m_about; }
    IconButton* transportButton(Transport which) const
    {
        return m_transport.at(std::size_t(which));
    }
    const SharedJobList& jobList() const { return m_list; }
    // "Keep the order shown" of the Conversion menu.
    QAction* keepOrderAction() const { return m_keepOrderAction; }

    // The output folder of new jobs; empty: beside the source. Kept in the
    // settings.
    QString outputFolder() const { return m_outputFolder; }
    void setOutputFolder(const QString& folder);
    // The run goes on after a failed job (kept in the settings; off at
    // first).
    bool continueAfterFailure() const { return m_continueAfterFailure; }
    void setContinueAfterFailure(bool on);

    // The sources among `paths`: files as given, the files of folders (and
    // of their folders) that Add takes, in name order.
    static QStringList sourceFiles(const QStringList& paths);
    // The files of the command line (paths or file: addresses, as a
    // desktop entry's %F or %U hands them over), as absolute paths.
    static QStringList startupFiles(const QStringList& arguments);

    // The menu of the selected rows: Edit, Delete, Skip, Retry, Play, Open
    // containing folder, each enabled when it can act. The caller owns it.
    QMenu* makeRowMenu();

public slots:
    // Add with the file dialog (many files may be chosen).
    void addJob();
    // Add with the folder dialog.
    void addFolder();
    // Adds a job for each source of `paths` (files and folders) through the
    // steps of Add. Many files share one Options dialog, whose choices are
    // applied to all, and their problems are told in one summary.
    void addFiles(const QStringList& paths);
    void chooseOutputFolder();
    void editJob();
    void deleteJobs();
    void toggleSkip();
    // The selected jobs become "Waiting" again, and lose their failure mark.
    void retryJobs();
    void openContainingFolder();
    // The job list takes the sorted view's order as its own (saved at
    // once); the view shows the same order as before.
    void keepShownOrder();
    void convert();
    // "Make Video CD...": the selected Video CD jobs (all of them when none
    // is selected), those not made yet converted first by the run, then
    // the image made off this thread.
    void makeVideoCd();
    void showAbout();
    void showHelp();

signals:
    // The run has ended and the window is idle again.
    void runEnded();
    // A batch ended by itself (not stopped, not empty): the jobs converted
    // and those that failed. The desktop has been told (services' notify).
    void batchEnded(int converted, int failed);
    // "Make Video CD..." has ended: the image was made, or not (the log
    // and a box say why).
    void videoCdEnded(bool made);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool dropFiles(QEvent* event);
    void changeEvent(QEvent* event) override;

private:
    void build();
    void applyTheme();
    BoxAnswer ask(const std::string& text, BoxButtons buttons);
    void selectRow(int row);
    std::vector<int> selectedRows() const;
    void setRunning(bool on);
    void takeLatest();
    void runFinished(int end, bool closePending, const QString& error);
    void showRunStatus();
    // The time the first job still takes by its stage's progress, in ms.
    std::optional<qint64> firstJobLeft() const;
    void stopWorker();
    void startRun(RunOptions options, int batchJobs);
    void afterRunForDisc(bool completed);
    void startDiscImage();
    void discImageFinished();
    void stopDiscImage();
    void buildPreview(QWidget* area);
    std::optional<QByteArray> previewTarget() const;
    void setTransportEnabled(bool on);

    WindowServices m_services;
    RunController::StagesFactory m_makeStages;
    SharedJobList m_list;
    GuiPrompter m_prompter;
    QueuedPrompter m_runPrompter;

    JobListModel* m_model = nullptr;
    JobListView* m_view = nullptr;
    IconButton* m_add = nullptr;
    IconButton* m_edit = nullptr;
    IconButton* m_delete = nullptr;
    IconButton* m_convert = nullptr;
    IconButton* m_help = nullptr;
    IconButton* m_about = nullptr;
    IconButton* m_close = nullptr;
    std::array<IconButton*, kTransportCount> m_transport{};
    std::vector<std::pair<IconButton*, Glyph>> m_glyphButtons; // redrawn with the palette
    LogView* m_logView = nullptr;
    LogModel* m_logModel = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_runStatus = nullptr;
    QProgressBar* m_batchProgress = nullptr;
    PreviewArea* m_preview = nullptr;
    QStackedWidget* m_previewPages = nullptr;
    VideoView* m_video = nullptr;
    QSlider* m_seekBar = nullptr;
    QLabel* m_playTime = nullptr;
    // Makes the real player at the first Play, so that a window that never
    // plays loads no media framework.
    std::unique_ptr<MediaPlayer> m_player;
    PreviewController* m_previewController = nullptr;

    // "Make Video CD...": the image to make once the run ends, with the
    // jobs it needs (targetPaths) and how messages name them; the thread
    // that runs vcdimager and its result.
    struct DiscJob {
        std::vector<std::string> targets;
        std::vector<std::string> names;
        DiscCapacity capacity;
        DiscImageRequest request;
        DiscImageResult made;
        DiscInfo info;
    };
    std::unique_ptr<DiscJob> m_disc;
    QThread* m_discThread = nullptr;
    std::atomic<bool> m_discCancel{false};

    QThread* m_thread = nullptr;
    ConversionWorker* m_worker = nullptr;
    QTimer m_paceTimer;  // takes the latest progress, status and frame
    QTimer m_watchTimer; // reloads the list when another process changed it
    bool m_closeAfterRun = false;
    // A bulk add is under way (it lets events in between files), and the
    // user asked it to stop.
    bool m_adding = false;
    bool m_addStopped = false;
    QString m_outputFolder;
    bool m_continueAfterFailure = false;
    QAction* m_continueAction = nullptr;
    QAction* m_keepOrderAction = nullptr;
    // This run: the user's Stop, the last box its jobs showed, its counts.
    bool m_stopAsked = false;
    QString m_lastRunBox;
    int m_convertedJobs = 0;
    int m_failedJobs = 0;
    // The list is read again at most this often during a run, and at its end.
    QElapsedTimer m_sinceRefresh;
    bool m_listStale = false;
    int m_runRow = -1; // the row being converted
    // The batch's place: the jobs it is to convert (those waiting at its
    // start), those started and ended, since when the batch and the job run.
    int m_batchJobs = 0;
    int m_jobsStarted = 0;
    int m_jobsEnded = 0;
    QElapsedTimer m_batchClock;
    QElapsedTimer m_jobClock;
    // The stage the running job is in, and since when.
    QString m_stage;
    QElapsedTimer m_stageClock;
};

} // namespace kestrel::ui
