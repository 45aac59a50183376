// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/main_window.h"

#include "disc/disc_plan.h"
#include "disc/stream_check.h"
#include "jobs/job_editing.h"
#include "ui/about_dialog.h"
#include "ui/add_prompter.h"
#include "ui/button_icons.h"
#include "ui/conversion_worker.h"
#include "ui/disc_maker.h"
#include "ui/help_files.h"
#include "ui/icon_button.h"
#include "ui/job_list_model.h"
#include "ui/job_list_view.h"
#include "ui/job_sort_model.h"
#include "ui/log_model.h"
#include "ui/log_view.h"
#include "ui/mpeg_aspect.h"
#include "ui/options_dialog.h"
#include "ui/preview_area.h"
#include "ui/preview_controller.h"
#include "ui/video_view.h"
#include "ui/window_icon.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QProgressBar>
#include <QProgressDialog>
#include <QScopeGuard>
#include <QSettings>
#include <QShortcut>
#include <QSlider>
#include <QStackedWidget>
#include <QStatusBar>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace kestrel::ui {

namespace {

constexpr int kScreenPaceMs = 40;
constexpr int kListWatchMs = 1000;
// During a run the list file (which the run rewrites after every job) is
// read again at most this often.
constexpr int kRunRefreshMs = 250;
// The first job's time is guessed from its progress once it has run this
// long and this far.
constexpr qint64 kFirstEstimateMs = 1000;
constexpr int kFirstEstimatePercent = 2;
// A bulk add lets the window take its events after this much work, and
// shows its progress box once it has taken this long.
constexpr qint64 kAddSliceMs = 30;
constexpr int kAddProgressAfterMs = 500;
// A bulk add stores its jobs in groups of this many.
constexpr std::size_t kAddStoreFiles = 100;
const char* const kJobChangedMeanwhile =
    "Another program changed this job while you were editing it, so your changes were not "
    "saved. Do you want to edit the job as it is now?";
const char* const kJobGoneMeanwhile =
    "Another program removed this job while you were editing it; your changes were not saved.";
// A summary of problems names at most this many.
constexpr int kSummaryLines = 15;
const char* const kOutputFolderKey = "output/folder";
const char* const kContinueKey = "run/continueAfterFailure";
const char* const kGeometryKey = "window/geometry";

// "1:05", or "1:02:05" from an hour on.
QString clockText(qint64 ms)
{
    const qint64 seconds = (ms + 999) / 1000;
    if (seconds >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(seconds / 3600)
            .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// "0:12 / 1:05" for the preview's film.
QString timeOfFilm(double position, double duration)
{
    return QStringLiteral("%1 / %2").arg(clockText(qint64(position * 1000) / 1000 * 1000),
                                         clockText(qint64(duration * 1000)));
}

QString jobCount(int jobs)
{
    return jobs == 1 ? QStringLiteral("1 job") : QStringLiteral("%1 jobs").arg(jobs);
}

// The local files of a drop.
QStringList droppedFiles(const QMimeData* mime)
{
    QStringList files;
    if (!mime || !mime->hasUrls())
        return files;
    for (const QUrl& url : mime->urls()) {
        if (url.isLocalFile())
            files << url.toLocalFile();
    }
    return files;
}

// The batch's choices for one more file: its own paths and, unless a frame
// rate was fixed, the frame rate matched to its own source.
void applyBatchChoices(const OptionsExchange& chosen, OptionsExchange& exchange)
{
    const auto ownRate = exchange.settings.frameRateCode;
    exchange.settings = chosen.settings;
    exchange.profileState = chosen.profileState;
    exchange.expanded = chosen.expanded;
    if (chosen.settings.fixedFrameRate == 0)
        exchange.settings.frameRateCode = ownRate;
}

// Stands for the preview's player and makes the real one when it is first
// used.
class DeferredPlayer : public MediaPlayer {
public:
    using Factory = std::function<std::unique_ptr<MediaPlayer>(VideoView*)>;
    DeferredPlayer(Factory factory, VideoView* video)
        : m_factory(std::move(factory)), m_video(video)
    {
    }
    void open(const QByteArray& path) override { real().open(path); }
    void play() override { real().play(); }
    void pause() override { real().pause(); }
    void stop() override { real().stop(); }
    double position() const override { return real().position(); }
    void setPosition(double seconds) override { real().setPosition(seconds); }
    double duration() const override { return real().duration(); }
    PlayState playState() const override { return real().playState(); }
    bool largeSteps() const override { return real().largeSteps(); }

private:
    // Const, with a mutable m_real, because a query such as duration() may be the first use and
    // then has to make the player. The factory must not return null.
    MediaPlayer& real() const
    {
        if (!m_real)
            m_real = m_factory(m_video);
        return *m_real;
    }
    Factory m_factory;
    // Borrowed: the view is a child widget of the window, and child widgets are destroyed after
    // the window's members, so it outlives the player.
    VideoView* m_video;
    mutable std::unique_ptr<MediaPlayer> m_real;
};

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
                  m_lastRunBox = QString::fromStdString(request.text);
                  m_runPrompter.answer(id, m_services.showBox(this, request));
              },
              Qt::QueuedConnection);
      })
{
    m_services.completeWithDefaults();
    m_outputFolder = QSettings().value(QString::fromLatin1(kOutputFolderKey)).toString();
    m_continueAfterFailure = QSettings().value(QString::fromLatin1(kContinueKey), false).toBool();
    m_list.load();
    build();

    m_paceTimer.setInterval(kScreenPaceMs);
    connect(&m_paceTimer, &QTimer::timeout, this, &MainWindow::takeLatest);
    m_watchTimer.setInterval(kListWatchMs);
    connect(&m_watchTimer, &QTimer::timeout, this, [this] {
        if (running() || m_adding)
            return;
        const std::vector<int> selected = selectedRows();
        if (m_model->refresh() && !selected.empty())
            selectRow(std::min(selected.front(), m_model->rowCount() - 1));
        // The jobs other processes convert now.
        QHash<QString, QString> held;
        const LockFileClaims claims(LockFileClaims::directoryFor(m_list.path()));
        for (const ClaimInfo& claim : claims.claims()) {
            if (!claim.stale)
                held.insert(QString::fromStdString(claim.key), QString::fromStdString(claim.host));
        }
        m_model->setHeldBy(held);
    });
    m_watchTimer.start();
}

MainWindow::~MainWindow()
{
    stopDiscImage();
    stopWorker();
    // The controller refers to the player; it goes first.
    delete m_previewController;
    m_previewController = nullptr;
}

bool MainWindow::busy() const
{
    return running() || m_discThread || m_adding ||
           (m_previewController && m_previewController->fileOpen());
}

void MainWindow::build()
{
    setWindowTitle(QString::fromLatin1(kMainWindowTitle));
    setWindowIcon(windowIcon());

    auto* central = new QWidget;
    auto* top = new QVBoxLayout(central);

    m_model = new JobListModel(m_list, this);
    m_view = new JobListView;
    m_view->setJobModel(m_model);
    m_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setShowGrid(false);
    m_view->setWordWrap(false);
    m_view->verticalHeader()->hide();
    m_view->verticalHeader()->setDefaultSectionSize(m_view->fontMetrics().height() + 4);
    static const int kWidths[ConversionJob::kColumnCount] = {100, 75, 105, 120, 45, 65,
                                                             60,  70, 70,  70,  635};
    for (int c = 0; c < ConversionJob::kColumnCount; ++c)
        m_view->setColumnWidth(c, kWidths[c]);
    m_view->installEventFilter(this);
    // Files and folders dropped on the list are added.
    m_view->setAcceptDrops(true);
    m_view->viewport()->setAcceptDrops(true);
    m_view->viewport()->installEventFilter(this);
    connect(m_view, &QTableView::doubleClicked, this, &MainWindow::toggleSkip);
    // Tab and Shift+Tab move between the controls, not between the cells.
    m_view->setTabKeyNavigation(false);
    m_view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_view, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = m_view->indexAt(at);
        if (index.isValid() && !m_view->selectionModel()->isRowSelected(index.row(), {}))
            selectRow(m_view->listRow(index.row()));
        std::unique_ptr<QMenu> menu(makeRowMenu());
        menu->exec(m_view->viewport()->mapToGlobal(at));
    });
    top->addWidget(m_view, 2);

    auto* buttons = new QHBoxLayout;
    auto makeButton = [&](const char* text, Glyph glyph, const char* tip) {
        auto* button = new IconButton(QString::fromLatin1(text));
        m_glyphButtons.emplace_back(button, glyph);
        button->setToolTip(QString::fromLatin1(tip));
        buttons->addWidget(button);
        return button;
    };
    m_add = makeButton("&Add", Glyph::Add, "Add a job (Insert, Ctrl+N)");
    m_edit = makeButton("&Edit", Glyph::Edit, "Edit the selected job (Enter)");
    m_delete = makeButton("&Delete", Glyph::Delete, "Delete the selected jobs (Delete)");
    buttons->addStretch(1);
    m_convert =
        makeButton("&Convert", Glyph::Convert, "Convert the waiting jobs, or stop the conversion");
    m_convert->setMinimumWidth(100);
    buttons->addStretch(2);
    m_help = makeButton("", Glyph::Help, "Help (F1)");
    m_about = makeButton("", Glyph::About, "About Kestrel");
    m_close = makeButton("", Glyph::Close, "Close");
    for (IconButton* small : {m_help, m_about, m_close})
        small->setMinimumWidth(40);
    top->addLayout(buttons);

    auto* separator = new QFrame;
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    top->addWidget(separator);

    auto* bottom = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    m_logModel = new LogModel(this);
    m_logView = new LogView;
    m_logView->setModel(m_logModel);
    left->addWidget(m_logView);
    m_progress = new QProgressBar;
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);
    m_progress->setMaximumHeight(10);
    left->addWidget(m_progress);
    bottom->addLayout(left, 1);
    m_runStatus = new QLabel;
    m_batchProgress = new QProgressBar;
    m_batchProgress->setRange(0, 1);
    m_batchProgress->setValue(0);
    m_batchProgress->setFormat(QStringLiteral("%v of %m"));
    m_batchProgress->setMaximumWidth(200);
    statusBar()->addWidget(m_runStatus, 1);
    statusBar()->addPermanentWidget(m_batchProgress);
    auto* previewSide = new QWidget;
    buildPreview(previewSide);
    bottom->addWidget(previewSide, 1);
    top->addLayout(bottom, 3);
    setCentralWidget(central);
    resize(960, 660);
    restoreGeometry(QSettings().value(QString::fromLatin1(kGeometryKey)).toByteArray());
    applyTheme();

    // Names for screen readers, where a control shows no text of its own.
    m_view->setAccessibleName(QStringLiteral("Jobs"));
    m_logView->setAccessibleName(QStringLiteral("Log"));
    m_progress->setAccessibleName(QStringLiteral("Progress of the job"));
    m_batchProgress->setAccessibleName(QStringLiteral("Progress of the batch"));
    m_runStatus->setAccessibleName(QStringLiteral("Place in the batch and time left"));
    m_preview->setAccessibleName(QStringLiteral("Preview"));
    for (IconButton* button : {m_help, m_about, m_close})
        button->setAccessibleName(button->toolTip());
    for (IconButton* button : m_transport)
        button->setAccessibleName(button->toolTip());

    QMenu* fileMenu = menuBar()->addMenu(QStringLiteral("&File"));
    fileMenu->addAction(QStringLiteral("Add &files..."), this, [this] {
        if (!busy())
            addJob();
    });
    QAction* folderAction = fileMenu->addAction(QStringLiteral("Add f&older..."), this, [this] {
        if (!busy())
            addFolder();
    });
    folderAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N));
    fileMenu->addSeparator();
    fileMenu->addAction(QStringLiteral("O&utput folder for new jobs..."), this,
                        &MainWindow::chooseOutputFolder);
    fileMenu->addAction(QStringLiteral("Output &beside the source"), this,
                        [this] { setOutputFolder(QString()); });
    fileMenu->addSeparator();
    QAction* quitAction = fileMenu->addAction(QStringLiteral("&Quit"), this, &MainWindow::close);
    quitAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

    QMenu* runMenu = menuBar()->addMenu(QStringLiteral("&Conversion"));
    m_continueAction = runMenu->addAction(QStringLiteral("Continue after a &failed job"));
    m_continueAction->setCheckable(true);
    m_continueAction->setChecked(m_continueAfterFailure);
    connect(m_continueAction, &QAction::toggled, this, &MainWindow::setContinueAfterFailure);
    runMenu->addSeparator();
    m_keepOrderAction = runMenu->addAction(QStringLiteral("Keep the order &shown"), this,
                                           &MainWindow::keepShownOrder);
    m_keepOrderAction->setStatusTip(
        QStringLiteral("The job list takes the order of the sorted view as its own."));
    connect(runMenu, &QMenu::aboutToShow, this, [this] {
        m_keepOrderAction->setEnabled(!busy() && !m_model->empty() && m_view->sortColumn() >= 0);
    });
    runMenu->addAction(QStringLiteral("Make &Video CD..."), this, &MainWindow::makeVideoCd);

    QMenu* helpMenu = menuBar()->addMenu(QStringLiteral("&Help"));
    QAction* helpAction = helpMenu->addAction(QStringLiteral("&Help"), this, &MainWindow::showHelp);
    helpAction->setShortcut(QKeySequence::HelpContents);
    helpMenu->addSeparator();
    helpMenu->addAction(QStringLiteral("Kestrel MPEG Encoder 1.1 Information"), this,
                        &MainWindow::showAbout);

    connect(m_add, &QAbstractButton::clicked, this, &MainWindow::addJob);
    connect(m_edit, &QAbstractButton::clicked, this, &MainWindow::editJob);
    connect(m_delete, &QAbstractButton::clicked, this, &MainWindow::deleteJobs);
    connect(m_convert, &QAbstractButton::clicked, this, &MainWindow::convert);
    connect(m_help, &QAbstractButton::clicked, this, &MainWindow::showHelp);
    connect(m_about, &QAbstractButton::clicked, this, &MainWindow::showAbout);
    connect(m_close, &QAbstractButton::clicked, this, &MainWindow::close);
    auto* addShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_N), this);
    connect(addShortcut, &QShortcut::activated, this, [this] {
        if (!busy())
            addJob();
    });
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, [this] {
        // An open menu or dialog takes its own Escape; the window closes
        // only when none is open.
        if (!QApplication::activePopupWidget() && !QApplication::activeModalWidget())
            close();
    });
}

void MainWindow::applyTheme()
{
    // The list's tile, the icons and the log follow the palette (a light or
    // a dark theme).
    const QPalette colours = palette();
    m_view->setBackground(listBackgroundTile(colours));
    for (const auto& [button, glyph] : m_glyphButtons) {
        button->setIcons(buttonIcon(glyph, true, colours), buttonIcon(glyph, false, colours));
        button->setActiveBackground(activeButtonBackground(colours));
    }
    QPalette logColours = colours;
    logColours.setColor(QPalette::Base, logBackground(colours));
    if (!isDarkPalette(colours))
        logColours.setColor(QPalette::Text, Qt::black);
    m_logView->setPalette(logColours);
}

void MainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && m_view)
        applyTheme();
}

void MainWindow::buildPreview(QWidget* area)
{
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    // The frame being encoded, or the film being previewed.
    m_previewPages = new QStackedWidget;
    m_preview = new PreviewArea;
    m_previewPages->addWidget(m_preview);
    m_video = new VideoView;
    m_previewPages->addWidget(m_video);
    column->addWidget(m_previewPages, 1);

    // The seek bar (tenths of a second) and the time and length.
    auto* seekRow = new QHBoxLayout;
    m_seekBar = new QSlider(Qt::Horizontal);
    m_seekBar->setRange(0, 0);
    m_seekBar->setEnabled(false);
    m_seekBar->setAccessibleName(QStringLiteral("Position in the film"));
    m_playTime = new QLabel(timeOfFilm(0, 0));
    m_playTime->setAccessibleName(QStringLiteral("Time and length of the film"));
    seekRow->addWidget(m_seekBar, 1);
    seekRow->addWidget(m_playTime);
    column->addLayout(seekRow);

    struct TransportLook {
        Glyph glyph;
        const char* tip;
    };
    static const TransportLook kTransport[kTransportCount] = {
        {Glyph::Play, "Play"},   {Glyph::Pause, "Pause"},       {Glyph::Stop, "Stop"},
        {Glyph::First, "First"}, {Glyph::Previous, "Previous"}, {Glyph::Next, "Next"},
        {Glyph::Last, "Last"}};
    auto* row = new QHBoxLayout;
    row->setSpacing(1);
    for (int i = 0; i < kTransportCount; ++i) {
        auto* button = new IconButton;
        m_glyphButtons.emplace_back(button, kTransport[i].glyph);
        button->setToolTip(QString::fromLatin1(kTransport[i].tip));
        button->setFocusPolicy(Qt::TabFocus);
        m_transport[std::size_t(i)] = button;
        row->addWidget(button);
        if (i == int(Transport::Stop))
            row->addStretch(1);
    }
    column->addLayout(row);

    m_player = std::make_unique<DeferredPlayer>(m_services.makePlayer, m_video);
    PreviewController::Host host;
    host.selectedTarget = [this] { return previewTarget(); };
    host.showMessage = [this](const QString& text) { ask(text.toStdString(), BoxButtons::Ok); };
    m_previewController = new PreviewController(*m_player, host);
    PreviewController* preview = m_previewController;
    const std::pair<Transport, void (PreviewController::*)()> commands[] = {
        {Transport::Play, &PreviewController::play},
        {Transport::Pause, &PreviewController::pause},
        {Transport::Stop, &PreviewController::stop},
        {Transport::First, &PreviewController::first},
        {Transport::Previous, &PreviewController::back},
        {Transport::Next, &PreviewController::forward},
        {Transport::Last, &PreviewController::last}};
    for (const auto& [which, command] : commands)
        connect(transportButton(which), &QAbstractButton::clicked, preview, command);
    connect(preview, &PreviewController::mainCommandsEnabled, this, [this](bool on) {
        for (IconButton* button : {m_add, m_edit, m_delete, m_convert})
            button->setEnabled(on);
    });
    connect(preview, &PreviewController::playEnabled, transportButton(Transport::Play),
            &QWidget::setEnabled);
    connect(preview, &PreviewController::sortingAllowed, m_view, &JobListView::setSortingAllowed);
    connect(preview, &PreviewController::stateChanged, this, [this](int state) {
        const bool stopped = state == PreviewController::Stopped;
        if (stopped) {
            m_video->clear();
            m_seekBar->setRange(0, 0);
            m_playTime->setText(timeOfFilm(0, 0));
        } else if (m_previewPages->currentWidget() != m_video) {
            // A file was opened: the film's own shape.
            const std::optional<QByteArray> target = previewTarget();
            m_video->setDisplayAspect(target ? mpegFileDisplayAspect(target->toStdString()) : 0.0);
        }
        m_seekBar->setEnabled(!stopped);
        m_previewPages->setCurrentWidget(stopped ? static_cast<QWidget*>(m_preview) : m_video);
    });
    connect(preview, &PreviewController::positionChanged, this,
            [this](double position, double duration) {
                const int end = int(duration * 10);
                if (m_seekBar->maximum() != end)
                    m_seekBar->setRange(0, end);
                if (!m_seekBar->isSliderDown())
                    m_seekBar->setValue(int(position * 10));
                m_playTime->setText(timeOfFilm(position, duration));
            });
    // Dragging moves the film along; a click on the groove jumps.
    connect(m_seekBar, &QSlider::sliderMoved, preview,
            [preview](int tenths) { preview->seek(tenths / 10.0); });
    connect(m_seekBar, &QSlider::actionTriggered, this, [this, preview](int action) {
        if (action != QAbstractSlider::SliderMove && action != QAbstractSlider::SliderNoAction)
            preview->seek(m_seekBar->sliderPosition() / 10.0);
    });
}

std::optional<QByteArray> MainWindow::previewTarget() const
{
    if (m_model->empty())
        return std::nullopt;
    const std::vector<int> rows = selectedRows();
    if (rows.size() != 1)
        return std::nullopt;
    // The path's own bytes: shown as UTF-8, but opened as stored.
    const std::string_view path =
        m_list.list().at(std::size_t(rows.front())).column(JobSortModel::kKeyColumn);
    return QByteArray(path.data(), qsizetype(path.size()));
}

void MainWindow::setTransportEnabled(bool on)
{
    for (IconButton* button : m_transport)
        button->setEnabled(on);
}

void MainWindow::showAbout()
{
    AboutDialog about(windowIcon(), m_services.openUrl, this);
    about.exec();
}

void MainWindow::showHelp()
{
    const QString index = helpIndexPath();
    if (index.isEmpty()) {
        ask("The help pages are not installed.", BoxButtons::Ok);
        return;
    }
    m_services.openUrl(QUrl::fromLocalFile(index));
}

BoxAnswer MainWindow::ask(const std::string& text, BoxButtons buttons)
{
    BoxRequest request;
    request.text = text;
    request.buttons = buttons;
    request.icon = buttons == BoxButtons::YesNo ? BoxIcon::Question : BoxIcon::None;
    return m_prompter.ask(request);
}

bool MainWindow::dropFiles(QEvent* event)
{
    auto* drop = static_cast<QDropEvent*>(event);
    const QStringList files = droppedFiles(drop->mimeData());
    if (files.isEmpty() || busy()) {
        drop->ignore();
        return true;
    }
    drop->setDropAction(Qt::CopyAction);
    drop->accept();
    if (event->type() == QEvent::Drop) {
        // After the drop has ended: Add may show dialogs.
        QTimer::singleShot(0, this, [this, files] { addFiles(files); });
    }
    return true;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_view->viewport() &&
        (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove ||
         event->type() == QEvent::Drop))
        return dropFiles(event);
    if (watched != m_view || event->type() != QEvent::KeyPress)
        return QMainWindow::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    switch (key->key()) {
    case Qt::Key_Insert:
        if (!busy())
            addJob();
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (!busy())
            editJob();
        return true;
    case Qt::Key_Delete:
        if (!busy())
            deleteJobs();
        return true;
    case Qt::Key_Tab:
        if (!running())
            m_add->setFocus(Qt::TabFocusReason);
        return true;
    case Qt::Key_Space:
        // The double-click's Skip toggle.
        if (!busy())
            toggleSkip();
        return true;
    case Qt::Key_Menu: {
        const QRect cell = m_view->visualRect(m_view->currentIndex());
        emit m_view->customContextMenuRequested(cell.isValid() ? cell.center() : QPoint());
        return true;
    }
    case Qt::Key_Escape:
        if (!QApplication::activePopupWidget() && !QApplication::activeModalWidget())
            close();
        return true;
    default:
        return QMainWindow::eventFilter(watched, event);
    }
}

std::vector<int> MainWindow::selectedRows() const
{
    // Rows of the job list, whatever order the view shows them in.
    std::vector<int> rows;
    for (const QModelIndex& index : m_view->selectionModel()->selectedRows())
        rows.push_back(m_view->listRow(index.row()));
    // Ascending order is relied on: front() is the topmost row and back() the lowest, as
    // deleteJobs() needs for its count.
    std::sort(rows.begin(), rows.end());
    return rows;
}

void MainWindow::selectRow(int row)
{
    m_view->clearSelection();
    // The value -1 and other rows out of range leave nothing selected. The placeholder counts as a
    // row here.
    if (row < 0 || row >= m_model->rowCount())
        return;
    // `row` counts in the job list, so it is mapped to the view's order first.
    const QModelIndex index = m_view->model()->index(m_view->viewRow(row), 0);
    m_view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                         QItemSelectionModel::Rows);
    m_view->scrollTo(index);
}

void MainWindow::addJob()
{
    if (busy())
        return;
    // The placeholder goes, even when no job results.
    m_model->setPlaceholder(false);
    const QStringList chosen = m_services.chooseSourceFiles(this);
    if (chosen.isEmpty()) {
        selectRow(m_model->rowCount() - 1);
        return;
    }
    addFiles(chosen);
}

void MainWindow::addFolder()
{
    if (busy())
        return;
    m_model->setPlaceholder(false);
    const QString folder = m_services.chooseFolder(this);
    if (!folder.isEmpty())
        addFiles({folder});
    selectRow(m_model->rowCount() - 1);
}

QStringList MainWindow::sourceFiles(const QStringList& paths)
{
    QStringList files;
    for (const QString& path : paths) {
        if (!QFileInfo(path).isDir()) {
            files << path; // Add's extension rule speaks for it
            continue;
        }
        QStringList found;
        QDirIterator it(path, QDir::Files | QDir::Readable, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            if (isSourceName(file.toStdString()))
                found << file;
        }
        found.sort();
        files << found;
    }
    return files;
}

QStringList MainWindow::startupFiles(const QStringList& arguments)
{
    QStringList files;
    for (const QString& argument : arguments) {
        const QUrl url(argument);
        const QString path = url.isLocalFile() ? url.toLocalFile() : argument;
        if (!path.isEmpty())
            files << QFileInfo(path).absoluteFilePath();
    }
    return files;
}

void MainWindow::setOutputFolder(const QString& folder)
{
    m_outputFolder = folder;
    QSettings().setValue(QString::fromLatin1(kOutputFolderKey), folder);
}

void MainWindow::setContinueAfterFailure(bool on)
{
    m_continueAfterFailure = on;
    if (m_continueAction && m_continueAction->isChecked() != on)
        m_continueAction->setChecked(on);
    QSettings().setValue(QString::fromLatin1(kContinueKey), on);
}

void MainWindow::chooseOutputFolder()
{
    const QString folder = m_services.chooseFolder(this);
    if (!folder.isEmpty())
        setOutputFolder(folder);
}

void MainWindow::addFiles(const QStringList& paths)
{
    if (busy())
        return;
    m_model->setPlaceholder(false);
    const QStringList files = sourceFiles(paths);
    if (files.isEmpty()) {
        ask("There are no media files in the folder.", BoxButtons::Ok);
        selectRow(m_model->rowCount() - 1);
        return;
    }
    const bool batch = files.size() > 1;
    AddPrompter prompter(m_prompter, batch);
    std::optional<OptionsExchange> chosen; // the batch's choices
    int added = 0;
    bool cancelled = false;
    // Each file is probed and stored on this thread (its questions are the
    // user's); between slices of a few files the window takes its events,
    // under a progress box that can stop the adding.
    m_adding = true;
    m_addStopped = false;
    const auto stillAdding = qScopeGuard([this] { m_adding = false; });
    std::unique_ptr<QProgressDialog> progress;
    QElapsedTimer slice;
    slice.start();
    // A batch's jobs, probed and waiting to be stored together: one save of
    // the list for a group of files instead of one for each.
    std::vector<PendingJob> waiting;
    std::vector<ProbeResult> waitingProbes;
    QStringList waitingFiles;
    auto storeWaiting = [&] {
        if (waiting.empty())
            return;
        std::vector<EditResult> results;
        m_model->change([&] {
            results = storeAddedJobs(waiting, waitingProbes, m_list, prompter, [&](std::size_t i) {
                prompter.startFile(waitingFiles.at(qsizetype(i)));
            });
        });
        for (const EditResult& result : results) {
            if (result.status == EditResult::Status::ListError)
                prompter.addProblem(QString::fromStdString(result.error));
            if (result.done())
                ++added;
        }
        waiting.clear();
        waitingProbes.clear();
        waitingFiles.clear();
    };
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (slice.elapsed() >= kAddSliceMs) {
            if (!progress) {
                progress = std::make_unique<QProgressDialog>(
                    QStringLiteral("Adding %1 files...").arg(files.size()), QStringLiteral("Stop"),
                    0, int(files.size()), this);
                progress->setWindowModality(Qt::WindowModal);
                progress->setMinimumDuration(kAddProgressAfterMs);
                connect(progress.get(), &QProgressDialog::canceled, this,
                        [this] { m_addStopped = true; });
            }
            progress->setValue(int(i));
            QCoreApplication::processEvents();
            slice.restart();
        }
        if (m_addStopped || (progress && progress->wasCanceled()))
            break;
        const QString& file = files.at(i);
        prompter.startFile(file);
        PendingJob pending;
        if (!beginAdd(file.toStdString(), prompter, &pending).done())
            continue;
        if (!m_outputFolder.isEmpty()) {
            pending.exchange.outputPath =
                QDir(m_outputFolder)
                    .filePath(QFileInfo(file).completeBaseName() + QStringLiteral(".mpg"))
                    .toStdString();
        }
        if (chosen) {
            applyBatchChoices(*chosen, pending.exchange);
        } else {
            const OptionsModel options =
                OptionsModel::open(pending.exchange, pending.facts, prompter);
            OptionsDialog dialog(options, pending.exchange, prompter, m_services.chooseMpegFile,
                                 this);
            if (batch)
                dialog.setWindowTitle(
                    QStringLiteral("Options for %1 files (applied to all)").arg(files.size()));
            if (!m_services.runOptions(dialog)) {
                cancelled = true;
                break;
            }
            pending.exchange = dialog.exchange();
            if (batch)
                chosen = pending.exchange;
            repaint();
        }
        if (batch) {
            // Probed now, stored with the others of its group.
            const EditResult probed = probeChosenSettings(pending, prompter);
            if (!probed.done())
                continue;
            waiting.push_back(std::move(pending));
            waitingProbes.push_back(probed.probeResult);
            waitingFiles.push_back(file);
            if (waiting.size() >= kAddStoreFiles)
                storeWaiting();
            continue;
        }
        EditResult result;
        m_model->change([&] { result = finishAdd(pending, m_list, prompter); });
        if (result.status == EditResult::Status::ListError)
            ask(result.error, BoxButtons::Ok);
        if (result.done())
            ++added;
    }
    storeWaiting();
    progress.reset();
    if (batch && !cancelled) {
        const QString head =
            QStringLiteral("%1 of %2 files were added.").arg(added).arg(files.size());
        m_logModel->append(head);
        m_logModel->append(prompter.problems());
        if (!prompter.problems().isEmpty()) {
            QStringList lines = prompter.problems().mid(0, kSummaryLines);
            if (prompter.problems().size() > kSummaryLines)
                lines << QStringLiteral("... and %1 more (see the log).")
                             .arg(prompter.problems().size() - kSummaryLines);
            ask((head + QStringLiteral("\n\n") + lines.join(QLatin1Char('\n'))).toStdString(),
                BoxButtons::Ok);
        }
    }
    selectRow(m_model->rowCount() - 1);
}

void MainWindow::editJob()
{
    if (busy() || m_model->empty())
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
    if (edited.status == EditResult::Status::NoSuchJob && pending.original) {
        // Another program changed or removed the job meanwhile: nothing was
        // stored. The user may start again from the job as it is now.
        m_model->refresh();
        const std::string target = pending.original->targetPath.str();
        int now = -1;
        for (std::size_t r = 0; r < m_list.list().size() && now < 0; ++r) {
            if (m_list.list().at(r).targetPath.view() == target)
                now = int(r);
        }
        if (now < 0) {
            ask(kJobGoneMeanwhile, BoxButtons::Ok);
        } else if (ask(kJobChangedMeanwhile, BoxButtons::YesNo) == BoxAnswer::Yes) {
            selectRow(now);
            editJob();
            return;
        }
        selectRow(now >= 0 ? now : std::min(rows.front(), m_model->rowCount() - 1));
        return;
    }
    selectRow(edited.done() ? int(edited.row) : rows.front());
}

void MainWindow::deleteJobs()
{
    if (busy())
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
    // A job that another process converts now: say who holds it, and ask.
    {
        const LockFileClaims claims(LockFileClaims::directoryFor(m_list.path()));
        QStringList held;
        for (const ClaimInfo& claim : claims.claims()) {
            if (claim.stale)
                continue;
            for (const ConversionJob& job : seen) {
                if (job.targetPath.view() == claim.key)
                    held << QStringLiteral("%1 (on %2, process %3)")
                                .arg(QString::fromStdString(claim.key),
                                     QString::fromStdString(claim.host))
                                .arg(claim.pid);
            }
        }
        if (!held.isEmpty()) {
            const QString text = QStringLiteral("Another program is converting:\n%1\n\nDelete "
                                                "the job all the same?")
                                     .arg(held.join(QLatin1Char('\n')));
            if (ask(text.toStdString(), BoxButtons::YesNo) != BoxAnswer::Yes)
                return;
        }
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
    if (busy() || m_model->empty())
        return;
    // The double-clicked row is found through the selection, so nothing happens while several rows
    // are selected.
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

QMenu* MainWindow::makeRowMenu()
{
    auto* menu = new QMenu(this);
    const std::vector<int> rows = m_model->empty() ? std::vector<int>() : selectedRows();
    const bool free = !busy();
    auto add = [&](const QString& text, auto slot, bool enabled, const QKeySequence& key = {}) {
        QAction* action = menu->addAction(text, this, slot);
        action->setEnabled(free && enabled);
        action->setShortcut(key);
        action->setShortcutVisibleInContextMenu(true);
    };
    add(QStringLiteral("&Edit..."), &MainWindow::editJob, rows.size() == 1,
        QKeySequence(Qt::Key_Return));
    add(QStringLiteral("&Delete"), &MainWindow::deleteJobs, !rows.empty(),
        QKeySequence(Qt::Key_Delete));
    add(QStringLiteral("&Skip"), &MainWindow::toggleSkip, rows.size() == 1,
        QKeySequence(Qt::Key_Space));
    add(QStringLiteral("&Retry"), &MainWindow::retryJobs, !rows.empty());
    menu->addSeparator();
    add(
        QStringLiteral("&Play"), [this] { m_previewController->play(); }, rows.size() == 1);
    add(QStringLiteral("Open containing &folder"), &MainWindow::openContainingFolder,
        rows.size() == 1);
    return menu;
}

void MainWindow::retryJobs()
{
    if (busy() || m_model->empty())
        return;
    const std::vector<int> rows = selectedRows();
    std::vector<ConversionJob> seen;
    for (int row : rows)
        seen.push_back(m_list.list().at(std::size_t(row)));
    std::string error;
    SharedJobList::Applied applied = SharedJobList::Applied::Unchanged;
    m_model->change([&] {
        applied = m_list.apply(
            [&](JobList& list) {
                bool changed = false;
                for (std::size_t i = 0; i < seen.size(); ++i) {
                    const std::ptrdiff_t at = list.findSame(seen[i], std::size_t(rows[i]));
                    if (at < 0 || list.at(std::size_t(at)).status.view() == kStatusWaiting)
                        continue;
                    list.at(std::size_t(at)).status.set(kStatusWaiting);
                    changed = true;
                }
                return changed;
            },
            &error);
        for (const ConversionJob& job : seen) {
            const std::string_view target = job.targetPath.view();
            m_model->clearFailure(QString::fromUtf8(target.data(), qsizetype(target.size())));
        }
    });
    if (applied == SharedJobList::Applied::Failed)
        ask(error, BoxButtons::Ok);
    if (!rows.empty())
        selectRow(rows.front());
}

void MainWindow::keepShownOrder()
{
    if (busy() || m_model->empty() || m_view->sortColumn() < 0)
        return;
    std::vector<ConversionJob> shown;
    for (int r = 0; r < m_view->model()->rowCount(); ++r)
        shown.push_back(m_list.list().at(std::size_t(m_view->listRow(r))));
    const std::vector<int> selected = selectedRows();
    std::optional<ConversionJob> current;
    if (!selected.empty())
        current = m_list.list().at(std::size_t(selected.front()));
    std::string error;
    SharedJobList::Applied applied = SharedJobList::Applied::Unchanged;
    m_model->change([&] {
        applied = m_list.apply(
            [&](JobList& list) {
                // Each job shown goes to the next place, found among those
                // not placed yet (so that twins keep apart); jobs gone
                // meanwhile are passed over, and jobs added meanwhile stay
                // behind the others in their order.
                bool changed = false;
                std::size_t next = 0;
                for (const ConversionJob& job : shown) {
                    for (std::size_t i = next; i < list.size(); ++i) {
                        const ConversionJob& there = list.at(i);
                        if (there.targetPath.view() != job.targetPath.view() ||
                            there.sourcePath.view() != job.sourcePath.view())
                            continue;
                        if (i != next) {
                            list.move(i, next);
                            changed = true;
                        }
                        ++next;
                        break;
                    }
                }
                return changed;
            },
            &error);
    });
    if (applied == SharedJobList::Applied::Failed)
        ask(error, BoxButtons::Ok);
    if (current) {
        const std::ptrdiff_t at = m_list.list().findSame(*current, std::size_t(selected.front()));
        if (at >= 0)
            selectRow(int(at));
    }
}

void MainWindow::openContainingFolder()
{
    const std::vector<int> rows = m_model->empty() ? std::vector<int>() : selectedRows();
    if (rows.size() != 1)
        return;
    const std::string_view target = m_list.list().at(std::size_t(rows.front())).targetPath.view();
    const QFileInfo file(QString::fromUtf8(target.data(), qsizetype(target.size())));
    m_services.openUrl(QUrl::fromLocalFile(file.absolutePath()));
}

void MainWindow::setRunning(bool on)
{
    m_add->setEnabled(!on);
    m_edit->setEnabled(!on);
    m_delete->setEnabled(!on);
    // m_convert stays enabled, since it is the Stop button during a run.
    m_convert->setText(on ? QStringLiteral("Stop") : QStringLiteral("&Convert"));
    setTransportEnabled(!on);
    m_view->setSortingAllowed(!on);
}

void MainWindow::convert()
{
    if (running()) {
        if (ask("Do you want to quit?", BoxButtons::YesNo) == BoxAnswer::Yes && m_worker) {
            m_stopAsked = true;
            m_worker->flags().requestStop();
        }
        return;
    }
    if (m_discThread) {
        m_logModel->append(QStringLiteral("Stopping the Video CD image..."));
        m_discCancel = true;
        return;
    }
    if (busy())
        return;
    RunOptions options;
    options.keepGoing = m_continueAfterFailure;
    // A sorted view is converted in the order it shows.
    if (m_view->sortColumn() >= 0 && !m_model->empty()) {
        for (int r = 0; r < m_view->model()->rowCount(); ++r)
            options.order.push_back(
                m_list.list().at(std::size_t(m_view->listRow(r))).targetPath.str());
    }
    // The run converts the waiting jobs (of those, the ones no other process
    // holds).
    startRun(std::move(options), int(std::count_if(m_list.list().jobs().begin(),
                                                   m_list.list().jobs().end(), [](const auto& job) {
                                                       return job->status.view() == kStatusWaiting;
                                                   })));
}

void MainWindow::startRun(RunOptions options, int batchJobs)
{
    m_logModel->clear();
    m_progress->setValue(0);
    m_runPrompter.reopen();
    m_closeAfterRun = false;
    m_runRow = -1;
    m_listStale = false;
    m_stopAsked = false;
    m_lastRunBox.clear();
    m_convertedJobs = 0;
    m_failedJobs = 0;
    m_model->clearFailures();
    m_sinceRefresh.start();
    m_batchJobs = batchJobs;
    m_jobsStarted = 0;
    m_jobsEnded = 0;
    m_batchClock.start();
    m_jobClock.start();
    m_runStatus->clear();
    m_batchProgress->setRange(0, std::max(m_batchJobs, 1));
    m_batchProgress->setValue(0);
    setRunning(true);
    m_services.taskbarProgress(0.0, true);

    m_worker = new ConversionWorker(m_list.path(), m_makeStages, m_runPrompter, options);
    m_thread = new QThread(this);
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::started, m_worker, &ConversionWorker::run);
    connect(m_worker, &ConversionWorker::finished, this, &MainWindow::runFinished);
    m_thread->start();
    m_paceTimer.start();
}

void MainWindow::takeLatest()
{
    if (!m_worker)
        return;
    ConversionWorker::Latest latest = m_worker->takeLatest();
    // One frame's worth of news, whatever number of jobs it covers.
    m_logModel->append(std::move(latest.lines));
    for (const ConversionWorker::JobEnd& ended : latest.ends) {
        if (ended.code == 0) {
            ++m_convertedJobs;
        } else if (!(m_stopAsked && ended.code == kDriverStopped)) {
            // Failed: the box the job showed says why, else its last line.
            ++m_failedJobs;
            m_model->setFailure(ended.target, m_lastRunBox.isEmpty() ? ended.reason : m_lastRunBox);
        }
        m_lastRunBox.clear();
    }
    if (!latest.ends.empty())
        m_listStale = true;
    if (m_listStale && m_sinceRefresh.elapsed() >= kRunRefreshMs) {
        m_model->refresh();
        m_listStale = false;
        m_sinceRefresh.restart();
    }
    m_jobsEnded += int(latest.ends.size());
    if (latest.started > 0) {
        m_jobsStarted += latest.started;
        m_jobClock.restart();
        m_stage.clear();
        m_runRow = latest.startedRow;
        m_model->setLiveStatus(m_runRow, QString());
        selectRow(m_runRow);
    } else if (!latest.ends.empty() && latest.ends.back().row == m_runRow) {
        // The last job ended and no other has started yet.
        m_model->setLiveStatus(-1, QString());
    }
    if (!latest.stage.isEmpty()) {
        m_stage = latest.stage;
        m_stageClock.restart();
    }
    if (latest.progress >= 0)
        m_progress->setValue(latest.progress);
    if (!latest.status.isEmpty() && latest.row == m_runRow)
        m_model->setLiveStatus(latest.row, latest.status);
    if (latest.preview)
        m_preview->showFrame(*latest.preview);
    showRunStatus();
}

void MainWindow::showRunStatus()
{
    // Jobs another process added to the list meanwhile may join the run.
    const int total = std::max(m_batchJobs, m_jobsStarted);
    m_batchProgress->setTextVisible(total > 0);
    if (m_batchProgress->maximum() != std::max(total, 1))
        m_batchProgress->setMaximum(std::max(total, 1));
    if (m_batchProgress->value() != std::min(m_jobsEnded, total)) {
        m_batchProgress->setValue(std::min(m_jobsEnded, total));
        if (running())
            m_services.taskbarProgress(double(m_batchProgress->value()) / std::max(total, 1), true);
    }
    if (m_jobsStarted == 0)
        return;
    QString text = QStringLiteral("Job %1 of %2").arg(m_jobsStarted).arg(total);
    // The time left from the jobs ended so far: each takes about as long.
    if (m_jobsEnded > 0) {
        const bool jobRuns = m_jobsStarted > m_jobsEnded;
        const qint64 inJob = jobRuns ? m_jobClock.elapsed() : 0;
        const qint64 perJob = std::max<qint64>((m_batchClock.elapsed() - inJob) / m_jobsEnded, 0);
        const qint64 jobLeft = jobRuns ? std::max<qint64>(perJob - inJob, 0) : 0;
        const qint64 batchLeft = jobLeft + perJob * std::max(total - m_jobsStarted, 0);
        text += QStringLiteral(", about %1 left for this job, %2 for the batch")
                    .arg(clockText(jobLeft), clockText(batchLeft));
    } else if (const std::optional<qint64> jobLeft = firstJobLeft()) {
        // No job has ended yet: the first one's stage and its progress say
        // how long it takes.
        const qint64 perJob = m_jobClock.elapsed() + *jobLeft;
        const qint64 batchLeft = *jobLeft + perJob * std::max(total - m_jobsStarted, 0);
        text += QStringLiteral(", about %1 left for this job, %2 for the batch")
                    .arg(clockText(*jobLeft), clockText(batchLeft));
    }
    if (m_runStatus->text() != text)
        m_runStatus->setText(text);
}

std::optional<qint64> MainWindow::firstJobLeft() const
{
    // The video stage takes nearly all of a job; the audio and the
    // multiplexing that follow it are not counted.
    const int percent = m_progress->value();
    if (m_jobsStarted <= m_jobsEnded || m_stage.isEmpty() || !m_stageClock.isValid() ||
        percent < kFirstEstimatePercent || m_stageClock.elapsed() < kFirstEstimateMs)
        return std::nullopt;
    const qint64 inStage = m_stageClock.elapsed();
    return inStage * (100 - percent) / percent;
}

void MainWindow::stopWorker()
{
    if (!m_thread)
        return;
    if (m_worker) {
        m_worker->flags().requestClose();
        // A stage may be waiting for an answer that this thread, about to block in wait(), cannot
        // give; cancelling the questions lets it end.
        m_runPrompter.cancel();
    }
    m_thread->quit();
    m_thread->wait();
    // Deleted only after wait(), when no code of the worker can be running.
    delete m_worker;
    m_worker = nullptr;
    delete m_thread;
    m_thread = nullptr;
}

void MainWindow::runFinished(int end, bool /*closePending*/, const QString& error)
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
    m_services.taskbarProgress(0.0, false);
    switch (RunOutcome::End(end)) {
    case RunOutcome::End::ListError:
        if (!error.isEmpty())
            m_logModel->append(error);
        break;
    case RunOutcome::End::Stopped:
        m_logModel->append(m_stopAsked || m_closeAfterRun
                               ? QStringLiteral("Conversion stopped.")
                               : QStringLiteral("Conversion ended: a job failed."));
        break;
    case RunOutcome::End::JobFailed:
    case RunOutcome::End::OutputInUse:
        m_logModel->append(QStringLiteral("Conversion ended: a job failed."));
        break;
    default:
        if (m_convertedJobs == 0 && m_failedJobs == 0)
            m_logModel->append(QStringLiteral("Nothing to convert."));
        else if (m_failedJobs > 0)
            m_logModel->append(QStringLiteral("%1 jobs converted, %2 failed.")
                                   .arg(m_convertedJobs)
                                   .arg(m_failedJobs));
        break;
    }
    m_logModel->flush();
    const bool stopped = m_stopAsked || m_closeAfterRun;
    if (RunOutcome::End(end) == RunOutcome::End::Completed)
        m_batchJobs = m_jobsEnded; // the jobs others held are not this run's
    showRunStatus();
    if (m_jobsEnded > 0) {
        QString summary = QStringLiteral("%1 of %2 converted")
                              .arg(m_convertedJobs)
                              .arg(jobCount(std::max(m_batchJobs, m_jobsStarted)));
        if (m_failedJobs > 0)
            summary += QStringLiteral(", %1 failed").arg(m_failedJobs);
        summary += QLatin1Char('.');
        m_runStatus->setText(summary);
        if (!stopped) {
            m_services.notify(this,
                              m_failedJobs > 0 ? QStringLiteral("Conversion ended")
                                               : QStringLiteral("Conversion finished"),
                              summary);
            emit batchEnded(m_convertedJobs, m_failedJobs);
        }
    }
    if (m_disc)
        afterRunForDisc(RunOutcome::End(end) == RunOutcome::End::Completed && !stopped &&
                        m_failedJobs == 0);
    emit runEnded();
    // A stage's failure asks to close the window as well; the window stays,
    // with the log that tells what happened. The user's close is done now.
    if (m_closeAfterRun)
        close();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (m_adding) {
        // Files are being added: they stop, and the window stays.
        m_addStopped = true;
        event->ignore();
        return;
    }
    if (!running()) {
        // An image being made is not finished: nothing of it is left.
        stopDiscImage();
        // Every change was stored in the shared list as it was made.
        m_watchTimer.stop();
        m_previewController->stop();
        QSettings().setValue(QString::fromLatin1(kGeometryKey), saveGeometry());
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

void MainWindow::makeVideoCd()
{
    if (busy())
        return;
    const JobList& list = m_list.list();
    std::vector<int> rows;
    const std::vector<int> selected = selectedRows();
    for (int row : selected) {
        if (list.at(std::size_t(row)).settings.videoCdFormat == 1)
            rows.push_back(row);
    }
    if (rows.empty() && !selected.empty()) {
        ask("The selected jobs hold no Video CD job.", BoxButtons::Ok);
        return;
    }
    if (rows.empty()) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            const ConversionJob& job = list.at(i);
            if (job.settings.videoCdFormat == 1 && job.status.view() != "Skip")
                rows.push_back(int(i));
        }
    }
    std::sort(rows.begin(), rows.end());
    if (rows.empty()) {
        ask("The list holds no Video CD job.", BoxButtons::Ok);
        return;
    }
    auto disc = std::make_unique<DiscJob>();
    std::vector<std::uint64_t> sectors;
    for (int row : rows) {
        const ConversionJob& job = list.at(std::size_t(row));
        if (job.status.view() == "Skip") {
            std::string text = jobTrackName(std::size_t(row), job);
            text += " is skipped; Skip puts it back to Waiting";
            ask(text, BoxButtons::Ok);
            return;
        }
        const std::vector<std::uint64_t> parts = jobTrackSectors(job);
        if (parts.size() > 1) {
            std::string text = jobTrackName(std::size_t(row), job);
            text += " was split into parts: 'kestrel disc ";
            text += std::to_string(row + 1);
            text += "' makes a disc of each part";
            ask(text, BoxButtons::Ok);
            return;
        }
        disc->targets.push_back(job.targetPath.str());
        disc->names.push_back(jobTrackName(std::size_t(row), job));
        sectors.insert(sectors.end(), parts.begin(), parts.end());
    }

    VideoCdDialog dialog(disc->names, sectors, this);
    const std::filesystem::path first(disc->targets.front());
    dialog.setImagePath(QString::fromStdString((first.parent_path() / first.stem()).string()) +
                        QStringLiteral(".cue"));
    if (!m_services.runVideoCd(dialog))
        return;
    std::string error;
    if (!volumeLabel(dialog.label().toStdString(), &error)) {
        ask(error, BoxButtons::Ok);
        return;
    }
    disc->capacity = dialog.capacity();
    if (const std::string refusal = dialog.refusal(); !refusal.empty()) {
        m_logModel->append(QString::fromStdString(refusal));
        ask(refusal, BoxButtons::Ok);
        return;
    }
    if (!findProgram("vcdimager")) {
        ask(imagerMissingMessage(), BoxButtons::Ok);
        return;
    }
    std::string stem = dialog.imagePath().trimmed().toStdString();
    const std::string ext = std::filesystem::path(stem).extension().string();
    if (ext == ".cue" || ext == ".bin")
        stem.resize(stem.size() - ext.size());
    disc->request.binPath = stem + ".bin";
    disc->request.cuePath = stem + ".cue";
    disc->request.videoCd11 = dialog.videoCd11();
    disc->request.label = dialog.label().toStdString();
    disc->request.replace = true; // the dialog named it
    disc->request.cancel = &m_discCancel;

    RunOptions options;
    for (int row : rows) {
        const ConversionJob& job = list.at(std::size_t(row));
        if (job.status.view() != kStatusWaiting && !jobStreamFiles(job).empty())
            continue;
        options.order.push_back(job.targetPath.str());
    }
    m_disc = std::move(disc);
    if (options.order.empty()) {
        m_logModel->clear();
        afterRunForDisc(true);
        return;
    }
    options.orderOnly = true;
    const int waiting = int(options.order.size());
    startRun(std::move(options), waiting);
    m_logModel->append(QStringLiteral("Converting %1 Video CD job%2 for the image first.")
                           .arg(waiting)
                           .arg(waiting == 1 ? QString() : QStringLiteral("s")));
}

void MainWindow::afterRunForDisc(bool completed)
{
    std::unique_ptr<DiscJob> disc = std::move(m_disc);
    auto notMade = [&](const QString& why) {
        const QString text = QStringLiteral("The Video CD image was not made: %1").arg(why);
        m_logModel->append(text);
        m_logModel->flush();
        emit videoCdEnded(false);
    };
    if (!completed) {
        notMade(m_stopAsked || m_closeAfterRun ? QStringLiteral("the conversion was stopped.")
                                               : QStringLiteral("a job failed."));
        return;
    }
    // The streams as made, with their exact lengths.
    m_list.refresh();
    const JobList& list = m_list.list();
    std::vector<std::uint64_t> sectors;
    disc->request.tracks.clear();
    for (std::size_t k = 0; k < disc->targets.size(); ++k) {
        std::optional<std::size_t> row;
        for (std::size_t r = 0; r < list.size() && !row; ++r) {
            if (list.at(r).targetPath.view() == disc->targets[k])
                row = r;
        }
        const std::vector<std::string> files = row && list.at(*row).status.view() == "Done"
                                                   ? jobStreamFiles(list.at(*row))
                                                   : std::vector<std::string>();
        if (files.size() != 1) {
            notMade(QString::fromStdString(disc->names[k]) + QStringLiteral(" was not converted."));
            return;
        }
        disc->request.tracks.push_back(files.front());
        std::error_code ec;
        sectors.push_back(trackSectorsForBytes(std::filesystem::file_size(files.front(), ec)));
    }
    if (const std::string refusal = discRefusal(disc->names, sectors, disc->capacity);
        !refusal.empty()) {
        notMade(QString::fromStdString(refusal));
        ask(refusal, BoxButtons::Ok);
        return;
    }
    for (const std::string& track : disc->request.tracks) {
        const StreamCheck check = checkStream(track);
        if (!check.videoCd) {
            std::string text = track;
            text += " is not a Video CD stream: ";
            text +=
                check.notVideoCdReasons.empty() ? check.verdict() : check.notVideoCdReasons.front();
            notMade(QString::fromStdString(text));
            ask(text, BoxButtons::Ok);
            return;
        }
        if (!check.clean())
            m_logModel->append(
                QString::fromStdString("warning: " + track + ": " + check.verdict()));
    }
    m_disc = std::move(disc);
    startDiscImage();
}

void MainWindow::startDiscImage()
{
    m_discCancel = false;
    m_logModel->append(QStringLiteral("Making the Video CD image %1...")
                           .arg(QString::fromStdString(m_disc->request.cuePath)));
    // vcdimager tells nothing of its progress: the bar shows that it works.
    m_progress->setRange(0, 0);
    setRunning(true);
    DiscJob* disc = m_disc.get();
    m_discThread = QThread::create([disc] {
        disc->made = makeDiscImage(disc->request);
        if (disc->made.ok)
            disc->info = readDiscImage(disc->request.cuePath);
    });
    connect(m_discThread, &QThread::finished, this, &MainWindow::discImageFinished);
    m_discThread->start();
}

void MainWindow::stopDiscImage()
{
    if (!m_discThread)
        return;
    m_discCancel = true;
    m_discThread->wait();
    discImageFinished();
}

void MainWindow::discImageFinished()
{
    if (!m_discThread)
        return;
    m_discThread->wait();
    delete m_discThread;
    m_discThread = nullptr;
    const std::unique_ptr<DiscJob> disc = std::move(m_disc);
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    setRunning(false);
    for (const std::string& warning : disc->made.warnings)
        m_logModel->append(QString::fromStdString("vcdimager: " + warning));
    if (!disc->made.ok) {
        m_logModel->append(QString::fromStdString(disc->made.message));
        m_logModel->flush();
        if (!disc->made.cancelled)
            ask(disc->made.message, BoxButtons::Ok);
        emit videoCdEnded(false);
        return;
    }
    std::string line = "Made ";
    line += disc->request.cuePath;
    line += " (";
    line += discMinutesText(disc->made.sectors);
    line += disc->request.videoCd11 ? ", VCD 1.1" : ", VCD 2.0";
    line += ", label ";
    line += volumeLabel(disc->request.label, nullptr).value_or(std::string());
    line += "); burn the .cue file.";
    m_logModel->append(QString::fromStdString(line));
    std::string box = line;
    if (disc->info.ok) {
        std::string read = "vcd-info: ";
        read += disc->info.format;
        read += ", ";
        read += std::to_string(disc->info.tracks.size());
        read += disc->info.tracks.size() == 1 ? " track" : " tracks";
        m_logModel->append(QString::fromStdString(read));
        box += "\n";
        box += read;
        for (std::size_t i = 0; i < disc->info.tracks.size(); ++i) {
            char text[64];
            std::snprintf(text, sizeof text, "  track %d: %.1f s", disc->info.tracks[i].number,
                          disc->info.tracks[i].seconds);
            std::string track = text;
            if (i < disc->names.size()) {
                track += "  ";
                track += disc->names[i];
            }
            m_logModel->append(QString::fromStdString(track));
            box += "\n";
            box += track;
        }
    } else {
        m_logModel->append(QString::fromStdString(disc->info.message));
    }
    m_logModel->flush();
    ask(box, BoxButtons::Ok);
    emit videoCdEnded(true);
}

} // namespace kestrel::ui
