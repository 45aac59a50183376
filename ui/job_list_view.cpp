// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/job_list_view.h"

#include "ui/job_sort_model.h"
#include "ui/sort_header.h"

#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

namespace kestrel::ui {

JobListView::JobListView(QWidget* parent)
    : QTableView(parent), m_sort(new JobSortModel(this)), m_header(new SortHeader(this))
{
    setHorizontalHeader(m_header);
    connect(m_header, &QHeaderView::sectionClicked, this, &JobListView::columnClicked);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // The selection stays as visible when another control has the focus.
    QPalette colours = palette();
    for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
        colours.setColor(QPalette::Inactive, role, colours.color(QPalette::Active, role));
    setPalette(colours);
}

void JobListView::setJobModel(QAbstractItemModel* model)
{
    m_sort->setSourceModel(model);
    setModel(m_sort);
}

void JobListView::setBackground(const QPixmap& tile)
{
    m_tile = tile;
    // The picture is painted by paintEvent; the viewport erases nothing.
    viewport()->setAutoFillBackground(m_tile.isNull());
    viewport()->update();
}

void JobListView::columnClicked(int column)
{
    if (!m_sortingAllowed || column < 0)
        return;
    // Clicking columns 3, 3 and 1 sorts ascending, descending and ascending again.
    m_ascending = column == m_sortColumn ? !m_ascending : true;
    m_sortColumn = column;
    m_header->setSortMark(column, m_ascending);
    m_sort->sortRows(column, m_ascending);
}

int JobListView::listRow(int viewRow) const
{
    return m_sort->mapToSource(m_sort->index(viewRow, 0)).row();
}

int JobListView::viewRow(int listRow) const
{
    // Without a source model there is nothing to map, as before setJobModel().
    if (!m_sort->sourceModel())
        return -1;
    return m_sort->mapFromSource(m_sort->sourceModel()->index(listRow, 0)).row();
}

void JobListView::paintEvent(QPaintEvent* event)
{
    if (!m_tile.isNull()) {
        // The tiles move with the rows when the view scrolls.
        QPainter painter(viewport());
        // With a tile 64 pixels high and a scroll of 150, the offset is 150 % 64 = 22.
        const QPoint offset(horizontalOffset() % m_tile.width(),
                            verticalOffset() % m_tile.height());
        painter.drawTiledPixmap(viewport()->rect(), m_tile, offset);
    }
    // The rows are painted last, over the tiles.
    QTableView::paintEvent(event);
}

bool JobListView::viewportEvent(QEvent* event)
{
    if (event->type() != QEvent::ToolTip)
        return QTableView::viewportEvent(event);
    auto* help = static_cast<QHelpEvent*>(event);
    const QModelIndex index = indexAt(help->pos());
    if (!index.isValid() || !index.data(Qt::ToolTipRole).toString().isEmpty())
        return QTableView::viewportEvent(event);
    const QString text = index.data(Qt::DisplayRole).toString();
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = visualRect(index);
    if (text.isEmpty() ||
        itemDelegateForIndex(index)->sizeHint(option, index).width() <= option.rect.width()) {
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    QToolTip::showText(help->globalPos(), text, viewport(), option.rect);
    return true;
}

} // namespace kestrel::ui
