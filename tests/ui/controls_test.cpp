// SPDX-License-Identifier: GPL-2.0-or-later
// The program's own controls: the icon button's looks (hover, pressed,
// latched, focused, disabled) and the job list view's sorting by column
// title, which reorders the view only.
#include "ui/button_icons.h"
#include "ui/icon_button.h"
#include "ui/job_list_view.h"
#include "ui/job_sort_model.h"
#include "ui/sort_header.h"
#include "ui/window_icon.h"

#include <QApplication>
#include <QEnterEvent>
#include <QImageReader>
#include <QStandardItemModel>
#include <QtTest>

using namespace kestrel::ui;

namespace {

QImage render(QWidget& widget)
{
    return widget.grab().toImage();
}

// The colour in the button's top-left corner, inside the edge.
QColor cornerColour(IconButton& button)
{
    return render(button).pixelColor(2, 2);
}

void enter(QWidget& widget)
{
    const QPointF inside(widget.width() / 2.0, widget.height() / 2.0);
    QEnterEvent enter(inside, widget.mapToGlobal(inside), widget.mapToGlobal(inside));
    QApplication::sendEvent(&widget, &enter);
}

void leave(QWidget& widget)
{
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&widget, &leave);
}

// A shown button may start with the mouse over it and the focus on it (the
// offscreen platform's cursor); tests start from neither.
void showIdle(QWidget& widget)
{
    widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    widget.clearFocus();
    leave(widget);
}

// Rows of (name, status, target path) in list order.
QStandardItemModel* makeJobs(QObject* parent, const QList<QStringList>& rows)
{
    auto* model = new QStandardItemModel(0, JobSortModel::kKeyColumn + 1, parent);
    for (const QStringList& row : rows) {
        QList<QStandardItem*> items;
        for (int c = 0; c <= JobSortModel::kKeyColumn; ++c)
            items << new QStandardItem();
        items[0]->setText(row[0]);
        items[1]->setText(row[1]);
        items[JobSortModel::kKeyColumn]->setText(row[2]);
        model->appendRow(items);
    }
    return model;
}

QStringList shownColumn(const JobListView& view, int column)
{
    QStringList out;
    for (int r = 0; r < view.model()->rowCount(); ++r)
        out << view.model()->index(r, column).data().toString();
    return out;
}

void clickTitle(JobListView& view, int column)
{
    QHeaderView* header = view.horizontalHeader();
    const int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
}

} // namespace

class ControlsTest : public QObject {
    Q_OBJECT
private slots:
    void hoverShowsTheActiveLook();
    void pressedAndLatchedLooks();
    void latchedProfileStaysPressedWhileOthersAreHovered();
    void disabledAndFocusedLooks();
    void sameTitleTwiceSortsAscendingThenDescending();
    void sortingKeepsTheOrderWhenTheListChanges();
    void noSortingWhileNotAllowed();
    void windowIconFromTheDrawing_data();
    void windowIconFromTheDrawing();
};

void ControlsTest::hoverShowsTheActiveLook()
{
    IconButton button(QStringLiteral("&Add"));
    button.setIcons(buttonIcon(Glyph::Add, true), buttonIcon(Glyph::Add, false));
    button.setActiveBackground(kActiveButtonBackground);
    button.resize(button.sizeHint());
    showIdle(button);
    const QColor normal = cornerColour(button);
    QVERIFY(normal != kActiveButtonBackground);
    QVERIFY(!button.showsActiveIcon());

    enter(button);
    QVERIFY(button.hovering());
    QVERIFY(button.showsActiveIcon());
    QCOMPARE(cornerColour(button), kActiveButtonBackground);

    leave(button);
    QVERIFY(!button.hovering());
    QVERIFY(!button.showsActiveIcon());
    QCOMPARE(cornerColour(button), normal);

    // The mouse moving over the button lights it up as entering does;
    // losing the focus clears it.
    QTest::mouseMove(&button, button.rect().center());
    QVERIFY(button.hovering());
    button.setFocus();
    button.clearFocus();
    QVERIFY(!button.hovering());
}

void ControlsTest::pressedAndLatchedLooks()
{
    IconButton button(QStringLiteral("Go"));
    button.setIcons(buttonIcon(Glyph::Play, true), buttonIcon(Glyph::Play, false));
    button.setActiveBackground(kActiveButtonBackground);
    button.resize(80, 30);
    showIdle(button);
    const QImage idle = render(button);

    // Pressed: the active background.
    QTest::mousePress(&button, Qt::LeftButton, {}, button.rect().center());
    QVERIFY(button.drawnPressed());
    const QImage down = render(button);
    QCOMPARE(down.pixelColor(2, 2), kActiveButtonBackground);
    QTest::mouseRelease(&button, Qt::LeftButton, {}, button.rect().center());
    QVERIFY(!button.isDown());

    // A latched button looks pressed without the mouse, until unlatched.
    leave(button);
    button.setLatched(true);
    QVERIFY(button.latched());
    QVERIFY(button.drawnPressed());
    QCOMPARE(render(button).pixelColor(2, 2), kActiveButtonBackground);
    button.setLatched(false);
    QVERIFY(!button.drawnPressed());
    button.clearFocus();
    QCOMPARE(render(button), idle);
}

void ControlsTest::latchedProfileStaysPressedWhileOthersAreHovered()
{
    QWidget box;
    std::vector<IconButton*> profiles;
    for (int i = 0; i < 3; ++i) {
        auto* button = new IconButton(QStringLiteral("Profile %1").arg(i), &box);
        button->setGeometry(0, i * 32, 120, 30);
        button->setActiveBackground(kActiveButtonBackground);
        profiles.push_back(button);
    }
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    profiles[1]->setLatched(true);
    for (IconButton* other : {profiles[0], profiles[2]}) {
        enter(*other);
        QTest::mouseMove(other, other->rect().center());
        leave(*other);
        QVERIFY(profiles[1]->drawnPressed());
        QCOMPARE(cornerColour(*profiles[1]), kActiveButtonBackground);
        QVERIFY(!other->drawnPressed());
    }
    // Clicking another profile and latching it there releases the first.
    profiles[1]->setLatched(false);
    profiles[2]->setLatched(true);
    QVERIFY(!profiles[1]->drawnPressed());
    QVERIFY(profiles[2]->drawnPressed());
}

void ControlsTest::disabledAndFocusedLooks()
{
    IconButton button(QStringLiteral("Text"));
    button.setIcons(buttonIcon(Glyph::Stop, true), buttonIcon(Glyph::Stop, false));
    button.resize(90, 30);
    showIdle(button);
    const QImage enabled = render(button);

    button.setEnabled(false);
    enter(button);
    QVERIFY(!button.hovering());
    const QImage disabled = render(button);
    QVERIFY(disabled != enabled);
    QSignalSpy clicks(&button, &QAbstractButton::clicked);
    QTest::mouseClick(&button, Qt::LeftButton);
    QCOMPARE(clicks.count(), 0);

    button.setEnabled(true);
    QCOMPARE(render(button), enabled);
    button.activateWindow();
    button.setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(button.hasFocus());
    // The focus rectangle changes the picture but not the background.
    const QImage focused = render(button);
    QVERIFY(focused != enabled);
    QCOMPARE(focused.pixelColor(1, 1), enabled.pixelColor(1, 1));
    QTest::keyClick(&button, Qt::Key_Space);
    QCOMPARE(clicks.count(), 1);
}

void ControlsTest::sameTitleTwiceSortsAscendingThenDescending()
{
    JobListView view;
    QStandardItemModel* jobs = makeJobs(&view, {{"clip10", "Waiting", "/t/clip10.mpg"},
                                                {"Clip2", "Done", "/t/clip2.mpg"},
                                                {"alpha", "Skip", "/t/alpha.mpg"},
                                                {"clip1", "Done", "/t/clip1.mpg"}});
    view.setJobModel(jobs);
    view.resize(900, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QCOMPARE(view.sortHeader()->markedColumn(), -1);

    clickTitle(view, 0);
    // Natural order, letters of either case alike.
    QCOMPARE(shownColumn(view, 0), QStringList({"alpha", "clip1", "Clip2", "clip10"}));
    QCOMPARE(view.sortHeader()->markedColumn(), 0);
    QVERIFY(view.sortHeader()->markAscending());

    clickTitle(view, 0);
    QCOMPARE(shownColumn(view, 0), QStringList({"clip10", "Clip2", "clip1", "alpha"}));
    QVERIFY(!view.sortHeader()->markAscending());

    // A new column starts ascending again; equal texts keep the order
    // shown before.
    clickTitle(view, 1);
    QCOMPARE(shownColumn(view, 1), QStringList({"Done", "Done", "Skip", "Waiting"}));
    QCOMPARE(shownColumn(view, 0), QStringList({"Clip2", "clip1", "alpha", "clip10"}));
    QCOMPARE(view.sortHeader()->markedColumn(), 1);
    QVERIFY(view.sortHeader()->markAscending());

    // The list behind the view is untouched, and rows map back to it.
    QCOMPARE(jobs->item(0, 0)->text(), QStringLiteral("clip10"));
    QCOMPARE(view.listRow(0), 1);
    QCOMPARE(view.viewRow(1), 0);
}

void ControlsTest::sortingKeepsTheOrderWhenTheListChanges()
{
    JobListView view;
    QStandardItemModel* jobs = makeJobs(
        &view,
        {{"b", "Waiting", "/t/b.mpg"}, {"a", "Waiting", "/t/a.mpg"}, {"c", "Waiting", "/t/c.mpg"}});
    view.setJobModel(jobs);
    view.columnClicked(1);
    view.columnClicked(0);
    QCOMPARE(shownColumn(view, 0), QStringList({"a", "b", "c"}));

    // A status changing (as during a run) moves nothing, even when the
    // view was sorted by status.
    view.columnClicked(1);
    const QStringList before = shownColumn(view, 0);
    jobs->item(2, 1)->setText(QStringLiteral("Done"));
    jobs->item(0, 1)->setText(QStringLiteral("Aborted"));
    QCOMPARE(shownColumn(view, 0), before);

    // A job added later is shown at the end.
    QList<QStandardItem*> row;
    for (int c = 0; c <= JobSortModel::kKeyColumn; ++c)
        row << new QStandardItem();
    row[0]->setText(QStringLiteral("0-first-by-name"));
    row[JobSortModel::kKeyColumn]->setText(QStringLiteral("/t/0.mpg"));
    jobs->appendRow(row);
    QCOMPARE(shownColumn(view, 0).last(), QStringLiteral("0-first-by-name"));
}

void ControlsTest::noSortingWhileNotAllowed()
{
    JobListView view;
    QStandardItemModel* jobs =
        makeJobs(&view, {{"b", "Waiting", "/t/b.mpg"}, {"a", "Waiting", "/t/a.mpg"}});
    view.setJobModel(jobs);
    view.resize(900, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.setSortingAllowed(false);
    clickTitle(view, 0);
    clickTitle(view, 0);
    QCOMPARE(shownColumn(view, 0), QStringList({"b", "a"}));
    QCOMPARE(view.sortHeader()->markedColumn(), -1);
    // Allowed again, the first click sorts ascending.
    view.setSortingAllowed(true);
    clickTitle(view, 0);
    QCOMPARE(shownColumn(view, 0), QStringList({"a", "b"}));
}

void ControlsTest::windowIconFromTheDrawing_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("drawing"); // the SVG, not the bitmap
    const bool plugin = QImageReader::supportedImageFormats().contains("svg");
    QTest::newRow("the built-in drawing")
        << QString::fromLatin1(kestrel::ui::kWindowIconSvg) << plugin;
    QTest::newRow("no such file") << QStringLiteral("/nonexistent/kestrel.svg") << false;
    QTest::newRow("not a drawing") << QFINDTESTDATA("controls_test.cpp") << false;
}

void ControlsTest::windowIconFromTheDrawing()
{
    // With the SVG plug-in the icon is sharp at a large size; without it
    // (or without the drawing) the window still gets the small bitmap.
    QFETCH(QString, file);
    QFETCH(bool, drawing);
    const QIcon icon = kestrel::ui::windowIcon(file);
    QVERIFY(!icon.isNull());
    const QImage large = icon.pixmap(256).toImage();
    QCOMPARE(large.width(), drawing ? 256 : 32);
    // The screen's light green inside the dark frame, at either size.
    const QPoint inside(large.width() / 2, large.height() * 20 / 64);
    const QColor screen = large.pixelColor(inside);
    QVERIFY2(std::abs(screen.green() - 230) < 12 && std::abs(screen.red() - 198) < 12,
             qPrintable(screen.name()));
}

QTEST_MAIN(ControlsTest)
#include "controls_test.moc"
