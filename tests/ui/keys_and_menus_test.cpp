// SPDX-License-Identifier: GPL-2.0-or-later
// The window's keys and menus: the rows' context menu, the Skip key,
// Escape that closes an open menu before the window, Ctrl+Q, and Tab and
// Shift+Tab that move the focus without touching the selection.
#include "window_script.h"

#include <QHelpEvent>
#include <QMenu>
#include <QToolTip>
#include <QtTest>

using namespace window_test;

namespace {

struct ThreeJobs {
    Folder folder;
    std::string clip = folder.copy("rgb24_s16_stereo_44k.avi", "clip.avi");
    ThreeJobs()
    {
        ConversionJob done = job(clip, folder.dir.file("a.mpg"));
        done.status.set(kStatusDone);
        ConversionJob skipped = job(clip, folder.dir.file("b.mpg"));
        skipped.status.set("Skip");
        writeList(folder.list, {done, skipped, job(clip, folder.dir.file("c.mpg"))});
    }
};

QAction* actionNamed(QMenu& menu, const QString& text)
{
    for (QAction* action : menu.actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

} // namespace

class KeysAndMenusTest : public QObject {
    Q_OBJECT
private slots:
    void theRowMenuActsOnTheSelectedJobs();
    void escapeClosesAnOpenMenuBeforeTheWindow();
    void ctrlQQuits();
    void tabAndShiftTabKeepTheSelection();
    void theWindowsSizeIsRemembered();
    void iconButtonsHaveAccessibleNames();
    void aClippedCellShowsItsTextAsToolTip();
};

void KeysAndMenusTest::theRowMenuActsOnTheSelectedJobs()
{
    ThreeJobs jobs;
    Script script;
    MainWindow window(jobs.folder.list, script.services());
    window.show();

    selectRows(window, {0, 2});
    {
        std::unique_ptr<QMenu> menu(window.makeRowMenu());
        QStringList texts;
        for (QAction* action : menu->actions()) {
            if (!action->isSeparator())
                texts << action->text();
        }
        QCOMPARE(texts, QStringList({"&Edit...", "&Delete", "&Skip", "&Retry", "&Play",
                                     "Open containing &folder"}));
        // Two rows: only what acts on many.
        QVERIFY(!actionNamed(*menu, "&Edit...")->isEnabled());
        QVERIFY(actionNamed(*menu, "&Delete")->isEnabled());
        QVERIFY(actionNamed(*menu, "&Retry")->isEnabled());
        QVERIFY(!actionNamed(*menu, "&Play")->isEnabled());
        // Retry: the done job waits again, the waiting one stays.
        actionNamed(*menu, "&Retry")->trigger();
    }
    QCOMPARE(storedStatuses(jobs.folder.list),
             (std::vector<std::string>{"Waiting", "Skip", "Waiting"}));

    selectRows(window, {1});
    {
        std::unique_ptr<QMenu> menu(window.makeRowMenu());
        actionNamed(*menu, "Open containing &folder")->trigger();
    }
    QCOMPARE(script.openedUrls.size(), std::size_t(1));
    QCOMPARE(script.openedUrls[0],
             QUrl::fromLocalFile(QString::fromStdString(jobs.folder.dir.path())));

    // The Skip key toggles the selected job as the double-click does.
    window.jobView()->setFocus();
    QTest::keyClick(window.jobView(), Qt::Key_Space);
    QCOMPARE(storedStatuses(jobs.folder.list),
             (std::vector<std::string>{"Waiting", "Waiting", "Waiting"}));
}

void KeysAndMenusTest::escapeClosesAnOpenMenuBeforeTheWindow()
{
    ThreeJobs jobs;
    Script script;
    MainWindow window(jobs.folder.list, script.services());
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    selectRows(window, {0});
    std::unique_ptr<QMenu> menu(window.makeRowMenu());
    menu->popup(window.mapToGlobal(QPoint(50, 50)));
    QTRY_VERIFY(QApplication::activePopupWidget() == menu.get());
    QTest::keyClick(menu.get(), Qt::Key_Escape);
    QTRY_VERIFY(!menu->isVisible());
    QVERIFY(window.isVisible());
    // With nothing open, Escape closes the window.
    window.jobView()->setFocus();
    QTest::keyClick(window.jobView(), Qt::Key_Escape);
    QVERIFY(!window.isVisible());
}

void KeysAndMenusTest::ctrlQQuits()
{
    ThreeJobs jobs;
    Script script;
    MainWindow window(jobs.folder.list, script.services());
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    QVERIFY(!window.isVisible());
}

void KeysAndMenusTest::tabAndShiftTabKeepTheSelection()
{
    ThreeJobs jobs;
    Script script;
    MainWindow window(jobs.folder.list, script.services());
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTableView* view = window.jobView();
    selectRows(window, {1});
    view->selectionModel()->setCurrentIndex(view->model()->index(1, 0),
                                            QItemSelectionModel::NoUpdate);
    view->setFocus();
    QTest::keyClick(view, Qt::Key_Backtab, Qt::ShiftModifier);
    QVERIFY(QApplication::focusWidget() != view);
    QCOMPARE(view->selectionModel()->selectedRows().size(), 1);
    QCOMPARE(view->selectionModel()->selectedRows().front().row(), 1);
    QCOMPARE(view->currentIndex().column(), 0);

    view->setFocus();
    QTest::keyClick(view, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(window.addButton()));
    QCOMPARE(view->selectionModel()->selectedRows().front().row(), 1);
}

void KeysAndMenusTest::theWindowsSizeIsRemembered()
{
    ThreeJobs jobs;
    Script script;
    {
        MainWindow window(jobs.folder.list, script.services());
        window.show();
        window.resize(1011, 577);
        QTRY_COMPARE(window.size(), QSize(1011, 577));
        QVERIFY(window.close());
    }
    MainWindow window(jobs.folder.list, script.services());
    QCOMPARE(window.size(), QSize(1011, 577));
}

void KeysAndMenusTest::iconButtonsHaveAccessibleNames()
{
    ThreeJobs jobs;
    Script script;
    MainWindow window(jobs.folder.list, script.services());
    QCOMPARE(window.helpButton()->accessibleName(), QStringLiteral("Help (F1)"));
    QCOMPARE(window.transportButton(ui::Transport::Play)->accessibleName(), QStringLiteral("Play"));
    QVERIFY(!window.jobView()->accessibleName().isEmpty());
    QVERIFY(!window.logView()->accessibleName().isEmpty());
}

void KeysAndMenusTest::aClippedCellShowsItsTextAsToolTip()
{
    ThreeJobs jobs;
    Script script;
    MainWindow window(jobs.folder.list, script.services());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    ui::JobListView* view = window.jobView();
    // The row's longest text, in a column too narrow for it, then in one
    // wide enough.
    int column = 0;
    for (int c = 1; c < view->model()->columnCount(); ++c) {
        if (cell(window, 2, c).size() > cell(window, 2, column).size())
            column = c;
    }
    const QString full = cell(window, 2, column);
    QVERIFY(full.size() > 8);
    auto tipAt = [&] {
        QToolTip::hideText();
        if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }))
            return QStringLiteral("(the last tip stays)");
        const QPoint at = view->visualRect(view->model()->index(2, column)).center();
        QHelpEvent help(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
        QApplication::sendEvent(view->viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    view->setColumnWidth(column, 30);
    QCOMPARE(tipAt(), full);
    view->resizeColumnToContents(column);
    QCOMPARE(tipAt(), QString());
}

int main(int argc, char** argv)
{
    testing::TempDir config;
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.file("")));
    QApplication app(argc, argv);
    KeysAndMenusTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "keys_and_menus_test.moc"
