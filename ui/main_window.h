// The main window: the job list, its commands (Add, Edit, Delete, the
// Skip toggle), Convert/Stop with the run on a worker thread, the log, the
// progress bar and the preview of the frame being encoded.
#pragma once

#include "jobs/run_controller.h"
#include "jobs/shared_job_list.h"
#include "pipeline/queued_prompter.h"
#include "ui/gui_prompter.h"

#include <QMainWindow>
#include <QTimer>
#include <memory>

class QListWidget;
class QProgressBar;
class QPushButton;
class QTableView;
class QThread;

namespace kestrel::ui {

class ConversionWorker;
class JobListModel;
class PreviewArea;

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
    JobListModel* jobModel() const { return m_model; }
    QTableView* jobView() const { return m_view; }
    QListWidget* logList() const { return m_log; }
    QProgressBar* progressBar() const { return m_progress; }
    PreviewArea* previewArea() const { return m_preview; }
    QPushButton* addButton() const { return m_add; }
    QPushButton* editButton() const { return m_edit; }
    QPushButton* deleteButton() const { return m_delete; }
    QPushButton* convertButton() const { return m_convert; }
    const SharedJobList& jobList() const { return m_list; }

public slots:
    void addJob();
    void editJob();
    void deleteJobs();
    void toggleSkip();
    void convert();

signals:
    // The run has ended and the window is idle again.
    void runEnded();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    BoxAnswer ask(const std::string& text, BoxButtons buttons);
    void selectRow(int row);
    std::vector<int> selectedRows() const;
    void setRunning(bool on);
    void takeLatest();
    void runFinished(int end, bool closePending, const QString& error);
    void showInformation();
    void stopWorker();

    WindowServices m_services;
    RunController::StagesFactory m_makeStages;
    SharedJobList m_list;
    GuiPrompter m_prompter;
    QueuedPrompter m_runPrompter;

    JobListModel* m_model = nullptr;
    QTableView* m_view = nullptr;
    QPushButton* m_add = nullptr;
    QPushButton* m_edit = nullptr;
    QPushButton* m_delete = nullptr;
    QPushButton* m_convert = nullptr;
    QPushButton* m_help = nullptr;
    QPushButton* m_about = nullptr;
    QPushButton* m_close = nullptr;
    QListWidget* m_log = nullptr;
    QProgressBar* m_progress = nullptr;
    PreviewArea* m_preview = nullptr;

    QThread* m_thread = nullptr;
    ConversionWorker* m_worker = nullptr;
    QTimer m_paceTimer;  // takes the latest progress, status and frame
    QTimer m_watchTimer; // reloads the list when another process changed it
    bool m_closeAfterRun = false;
};

} // namespace kestrel::ui
