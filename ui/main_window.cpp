#include "ui/main_window.h"

#include "jobs/job_editing.h"
#include "ui/conversion_worker.h"
#include "ui/job_list_model.h"
#include "ui/options_dialog.h"
#include "ui/preview_area.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTableView>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>

namespace kestrel::ui {

namespace {

constexpr int kScreenPaceMs = 40;
constexpr int kListWatchMs = 1000;

// The window icon, drawn so that it needs no image plug-in.
QIcon makeWindowIcon()
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(47, 93, 58));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(1, 5, 30, 22), 3, 3);
    painter.setBrush(QColor(198, 230, 198));
    painter.drawRect(QRectF(5, 8, 22, 16));
    painter.setBrush(QColor(47, 93, 58));
    const QPointF wing[] = {{7, 20}, {15, 12}, {18, 15}, {25, 10}, {21, 17}, {17, 15}};
    painter.drawPolygon(wing, 6);
    return QIcon(pixmap);
}

} // namespace

MainWindow::MainWindow(const std::string& listPath, WindowServices services,
                       RunController::StagesFactory makeStages, QWidget* parent)
    : QMainWindow(parent), m_services(std::move(services)), m_makeStages(std::move(makeStages)),
      m_list(listPath), m_prompter(this, m_services),
      m_runPrompter([this](std::uint64_t id, const BoxRequest& request) {
          // The question goes to the window's thread; the stage waits.
          QMetaObject::invokeMethod(
              this,
              [this, id, request] {
                  if (m_closeAfterRun) {
                      m_runPrompter.answer(id, defaultAnswer(request.buttons));
                      return;
                  }
                  m_runPrompter.answer(id, m_services.showBox(this, request));
              },
              Qt::QueuedConnection);
      })
{
    m_services.completeWithDefaults();
    m_list.load();
    build();

    m_paceTimer.setInterval(kScreenPaceMs);
    connect(&m_paceTimer, &QTimer::timeout, this, &MainWindow::takeLatest);
    m_watchTimer.setInterval(kListWatchMs);
    connect(&m_watchTimer, &QTimer::timeout, this, [this] {
        if (running())
            return;
        const std::vector<int> selected = selectedRows();
        if (m_model->refresh() && !selected.empty())
            selectRow(std::min(selected.front(), m_model->rowCount() - 1));
    });
    m_watchTimer.start();
}

MainWindow::~MainWindow()
{
    stopWorker();
}

void MainWindow::build()
{
    setWindowTitle(QString::fromLatin1(kMainWindowTitle));
    setWindowIcon(makeWindowIcon());

    auto* central = new QWidget;
    auto* top = new QVBoxLayout(central);

    m_model = new JobListModel(m_list, this);
    m_view = new QTableView;
    m_view->setModel(m_model);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setShowGrid(false);
    m_view->setWordWrap(false);
    m_view->verticalHeader()->hide();
    m_view->verticalHeader()->setDefaultSectionSize(m_view->fontMetrics().height() + 4);
    m_view->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_view->horizontalHeader()->setHighlightSections(false);
    static const int kWidths[ConversionJob::kColumnCount] = {100, 75, 105, 120, 45, 65,
                                                             60,  70, 70,  70,  635};
    for (int c = 0; c < ConversionJob::kColumnCount; ++c)
        m_view->setColumnWidth(c, kWidths[c]);
    m_view->installEventFilter(this);
    connect(m_view, &QTableView::doubleClicked, this, &MainWindow::toggleSkip);
    top->addWidget(m_view, 2);

    auto* buttons = new QHBoxLayout;
    auto makeButton = [&](const char* text, const char* tip) {
        auto* button = new QPushButton(QString::fromLatin1(text));
        button->setToolTip(QString::fromLatin1(tip));
        buttons->addWidget(button);
        return button;
    };
    m_add = makeButton("&Add", "Add a job (Insert, Ctrl+N)");
    m_edit = makeButton("&Edit", "Edit the selected job (Enter)");
    m_delete = makeButton("&Delete", "Delete the selected jobs (Delete)");
    buttons->addStretch(1);
    m_convert = makeButton("&Convert", "Convert the waiting jobs, or stop the conversion");
    m_convert->setMinimumWidth(100);
    buttons->addStretch(2);
    m_help = makeButton("Help", "Help");
    m_about = makeButton("About", "About Kestrel");
    m_close = makeButton("Close", "Close");
    top->addLayout(buttons);

    auto* separator = new QFrame;
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    top->addWidget(separator);

    auto* bottom = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    m_log = new QListWidget;
    QPalette logColours = m_log->palette();
    logColours.setColor(QPalette::Base, QColor(198, 230, 198));
    logColours.setColor(QPalette::Text, Qt::black);
    m_log->setPalette(logColours);
    m_log->setSelectionMode(QAbstractItemView::SingleSelection);
    left->addWidget(m_log);
    m_progress = new QProgressBar;
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);
    m_progress->setMaximumHeight(10);
    left->addWidget(m_progress);
    bottom->addLayout(left, 1);
    m_preview = new PreviewArea;
    bottom->addWidget(m_preview, 1);
    top->addLayout(bottom, 3);
    setCentralWidget(central);
    resize(960, 640);

    connect(m_add, &QPushButton::clicked, this, &MainWindow::addJob);
    connect(m_edit, &QPushButton::clicked, this, &MainWindow::editJob);
    connect(m_delete, &QPushButton::clicked, this, &MainWindow::deleteJobs);
    connect(m_convert, &QPushButton::clicked, this, &MainWindow::convert);
    connect(m_help, &QPushButton::clicked, this, &MainWindow::showInformation);
    connect(m_about, &QPushButton::clicked, this, &MainWindow::showInformation);
    connect(m_close, &QPushButton::clicked, this, &MainWindow::close);
    auto* addShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_N), this);
    connect(addShortcut, &QShortcut::activated, this, [this] {
        if (!running())
            addJob();
    });
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &MainWindow::close);
}

void MainWindow::showInformation()
{
    QMessageBox::about(this, QString::fromLatin1(kAppTitle),
                       QStringLiteral("%1\nVersion 1.1").arg(QString::fromLatin1(kAppTitle)));
}

BoxAnswer MainWindow::ask(const std::string& text, BoxButtons buttons)
{
    BoxRequest request;
    request.text = text;
    request.buttons = buttons;
    request.icon = buttons == BoxButtons::YesNo ? BoxIcon::Question : BoxIcon::None;
    return m_prompter.ask(request);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_view || event->type() != QEvent::KeyPress)
        return QMainWindow::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    switch (key->key()) {
    case Qt::Key_Insert:
        if (!running())
            addJob();
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (!running())
            editJob();
        return true;
    case Qt::Key_Delete:
        if (!running())
            deleteJobs();
        return true;
    case Qt::Key_Tab:
        if (!running())
            m_add->setFocus(Qt::TabFocusReason);
        return true;
    case Qt::Key_Escape:
        close();
        return true;
    default:
        return QMainWindow::eventFilter(watched, event);
    }
}

std::vector<int> MainWindow::selectedRows() const
{
    std::vector<int> rows;
    for (const QModelIndex& index : m_view->selectionModel()->selectedRows())
        rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

void MainWindow::selectRow(int row)
{
    m_view->clearSelection();
    if (row < 0 || row >= m_model->rowCount())
        return;
    const QModelIndex index = m_model->index(row, 0);
    m_view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                         QItemSelectionModel::Rows);
    m_view->scrollTo(index);
}

void MainWindow::addJob()
{
    if (running())
        return;
    // The placeholder goes, even when no job results.
    m_model->setPlaceholder(false);
    const QString chosen = m_services.chooseAviFile(this);
    if (!chosen.isEmpty()) {
        PendingJob pending;
        if (!beginAdd(chosen.toStdString(), m_prompter, &pending).done())
            return;
        const OptionsModel options =
            OptionsModel::open(pending.exchange, pending.facts, m_prompter);
        OptionsDialog dialog(options, pending.exchange, m_prompter, m_services.chooseMpegFile,
                             this);
        if (m_services.runOptions(dialog)) {
            pending.exchange = dialog.exchange();
            repaint();
            EditResult added;
            m_model->change([&] { added = finishAdd(pending, m_list, m_prompter); });
            if (added.status == EditResult::Status::ListError)
                ask(added.error, BoxButtons::Ok);
        }
    }
    selectRow(m_model->rowCount() - 1);
}

void MainWindow::editJob()
{
    if (running() || m_model->empty())
        return;
    const std::vector<int> rows = selectedRows();
    if (rows.size() != 1)
        return;
    PendingJob pending;
    if (!beginEdit(m_list.list(), std::size_t(rows.front()), m_prompter, &pending).done())
        return;
    const OptionsModel options = OptionsModel::open(pending.exchange, pending.facts, m_prompter);
    OptionsDialog dialog(options, pending.exchange, m_prompter, m_services.chooseMpegFile, this);
    if (!m_services.runOptions(dialog))
        return;
    pending.exchange = dialog.exchange();
    repaint();
    EditResult edited;
    m_model->change([&] { edited = finishEdit(pending, m_list, m_prompter); });
    if (edited.status == EditResult::Status::ListError)
        ask(edited.error, BoxButtons::Ok);
    selectRow(edited.done() ? int(edited.row) : rows.front());
}

void MainWindow::deleteJobs()
{
    if (running())
        return;
    if (m_model->empty()) {
        m_model->setPlaceholder(true);
        return;
    }
    const std::vector<int> rows = selectedRows();
    if (rows.empty())
        return;
    const std::size_t n = m_list.list().size();
    std::vector<ConversionJob> seen;
    std::vector<std::size_t> seenRows;
    for (int row : rows) {
        seen.push_back(m_list.list().at(std::size_t(row)));
        seenRows.push_back(std::size_t(row));
    }
    // Deleted one after the other, each row moves up by the rows before it.
    const std::size_t d = std::size_t(rows.back()) - (rows.size() - 1);
    EditResult deleted;
    m_model->change([&] { deleted = kestrel::deleteJobs(m_list, seen, seenRows); });
    if (deleted.status == EditResult::Status::ListError)
        ask(deleted.error, BoxButtons::Ok);
    const std::ptrdiff_t select = rowToSelectAfterDelete(n, d, m_list.list().size());
    if (select < 0)
        m_model->setPlaceholder(true);
    else
        selectRow(int(select));
}

void MainWindow::toggleSkip()
{
    if (running() || m_model->empty())
        return;
    const std::vector<int> rows = selectedRows();
    if (rows.size() != 1)
        return;
    const std::size_t row = std::size_t(rows.front());
    const ConversionJob seen = m_list.list().at(row);
    EditResult toggled;
    m_model->change([&] { toggled = kestrel::toggleSkip(m_list, seen, row); });
    if (toggled.status == EditResult::Status::ListError)
        ask(toggled.error, BoxButtons::Ok);
    selectRow(toggled.done() ? int(toggled.row) : int(row));
}

void MainWindow::setRunning(bool on)
{
    m_add->setEnabled(!on);
    m_edit->setEnabled(!on);
    m_delete->setEnabled(!on);
    m_convert->setText(on ? QStringLiteral("Stop") : QStringLiteral("&Convert"));
}

void MainWindow::convert()
{
    if (running()) {
        if (ask("Do you want to quit?", BoxButtons::YesNo) == BoxAnswer::Yes && m_worker)
            m_worker->flags().requestStop();
        return;
    }
    m_log->clear();
    m_progress->setValue(0);
    m_runPrompter.reopen();
    m_closeAfterRun = false;
    setRunning(true);

    m_worker = new ConversionWorker(m_list.path(), m_makeStages, m_runPrompter);
    m_thread = new QThread(this);
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::started, m_worker, &ConversionWorker::run);
    connect(m_worker, &ConversionWorker::logLine, this, [this](const QString& line) {
        m_log->addItem(line);
        m_log->scrollToBottom();
    });
    connect(m_worker, &ConversionWorker::rowStarted, this, [this](int row) {
        m_model->setLiveStatus(row, QString());
        selectRow(row);
    });
    connect(m_worker, &ConversionWorker::rowFinished, this, [this](int row, int) {
        takeLatest();
        m_model->setLiveStatus(-1, QString());
        m_model->refresh();
        selectRow(row);
    });
    connect(m_worker, &ConversionWorker::finished, this, &MainWindow::runFinished);
    m_thread->start();
    m_paceTimer.start();
}

void MainWindow::takeLatest()
{
    if (!m_worker)
        return;
    ConversionWorker::Latest latest = m_worker->takeLatest();
    if (latest.progress >= 0)
        m_progress->setValue(latest.progress);
    if (!latest.status.isEmpty())
        m_model->setLiveStatus(latest.row, latest.status);
    if (latest.preview)
        m_preview->showFrame(*latest.preview);
}

void MainWindow::stopWorker()
{
    if (!m_thread)
        return;
    if (m_worker) {
        m_worker->flags().requestClose();
        m_runPrompter.cancel();
    }
    m_thread->quit();
    m_thread->wait();
    delete m_worker;
    m_worker = nullptr;
    delete m_thread;
    m_thread = nullptr;
}

void MainWindow::runFinished(int end, bool closePending, const QString& error)
{
    m_paceTimer.stop();
    takeLatest();
    // run() has returned: the thread only has to leave its event loop.
    m_thread->quit();
    m_thread->wait();
    delete m_worker;
    m_worker = nullptr;
    delete m_thread;
    m_thread = nullptr;

    m_model->setLiveStatus(-1, QString());
    m_model->refresh();
    m_preview->clearFrame();
    setRunning(false);
    if (RunOutcome::End(end) == RunOutcome::End::ListError && !error.isEmpty())
        m_log->addItem(error);
    emit runEnded();
    if (closePending || m_closeAfterRun)
        close();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (!running()) {
        // Every change was stored in the shared list as it was made.
        m_watchTimer.stop();
        event->accept();
        return;
    }
    event->ignore();
    if (m_closeAfterRun)
        return;
    if (ask("Do you want to terminate?", BoxButtons::YesNo) != BoxAnswer::Yes)
        return;
    // Stop the run; the window closes once it has unwound.
    m_closeAfterRun = true;
    m_worker->flags().requestClose();
    m_runPrompter.cancel();
}

} // namespace kestrel::ui
