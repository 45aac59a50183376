// SPDX-License-Identifier: GPL-2.0-or-later
// The job list's header: draws a sort mark (a small triangle, point up for
// ascending, down for descending) on the column the rows are sorted by.
#pragma once

#include <QHeaderView>

namespace kestrel::ui {

class SortHeader : public QHeaderView {
    Q_OBJECT
public:
    explicit SortHeader(QWidget* parent = nullptr);

    // Marks `column` (-1: none); returns the column marked before.
    int setSortMark(int column, bool ascending);
    int markedColumn() const { return m_column; }
    bool markAscending() const { return m_ascending; }

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;

private:
    int m_column = -1;
    bool m_ascending = true;
};

} // namespace kestrel::ui
