// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/sort_header.h"

#include <QPainter>

namespace kestrel::ui {

SortHeader::SortHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent)
{
    setSectionsClickable(true);
    setHighlightSections(false);
    // Qt's own indicator stays off so that it does not appear beside the mark drawn here.
    setSortIndicatorShown(false);
    setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

int SortHeader::setSortMark(int column, bool ascending)
{
    const int previous = m_column;
    m_column = column;
    m_ascending = ascending;
    viewport()->update();
    return previous;
}

void SortHeader::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const
{
    QHeaderView::paintSection(painter, rect, logicalIndex);
    // The mark and its background reach about 15 pixels in from the right edge, so narrower
    // sections go without.
    if (logicalIndex != m_column || rect.width() < 16)
        return;
    // The mark sits at the right end, over whatever the title left free.
    const int size = 4;
    const QPointF centre(rect.right() - 8.5, rect.center().y() + 0.5);
    const QPointF top(centre.x(), centre.y() - size / 2.0);
    const QPointF bottom(centre.x(), centre.y() + size / 2.0);
    QPointF points[3];
    // With the centre at (100, 10), ascending gives (100, 8), (104, 12) and (96, 12), a triangle
    // pointing up.
    if (m_ascending) {
        points[0] = top;
        points[1] = bottom + QPointF(size, 0);
        points[2] = bottom - QPointF(size, 0);
    } else {
        points[0] = bottom;
        points[1] = top + QPointF(size, 0);
        points[2] = top - QPointF(size, 0);
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillRect(
        QRectF(centre.x() - size - 2, rect.top() + 1, 2 * size + 4, rect.height() - 2),
        palette().color(QPalette::Button));
    painter->setPen(QPen(palette().color(QPalette::Dark), 1));
    painter->setBrush(palette().color(QPalette::Mid));
    painter->drawPolygon(points, 3);
    painter->restore();
}

} // namespace kestrel::ui
