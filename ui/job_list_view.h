// SPDX-License-Identifier: GPL-2.0-or-later
// The job list view: rows over a tiled background picture, the selection
// drawn across the whole row (and kept visible when the view loses the
// focus), and sorting by a click on a column title while sorting is allowed.
// A cell too narrow for its text shows it elided, and whole as its tool tip
// (where the cell has no tool tip of its own).
#pragma once

#include <QPixmap>
#include <QTableView>

namespace kestrel::ui {

class JobSortModel;
class SortHeader;

class JobListView : public QTableView {
    Q_OBJECT
public:
    explicit JobListView(QWidget* parent = nullptr);

    // The view shows `model` through its own sorting proxy.
    void setJobModel(QAbstractItemModel* model);
    JobSortModel* sortModel() const { return m_sort; }
    SortHeader* sortHeader() const { return m_header; }

    void setBackground(const QPixmap& tile);
    const QPixmap& background() const { return m_tile; }
    // Off during a conversion and while a preview file is open.
    void setSortingAllowed(bool on) { m_sortingAllowed = on; }
    bool sortingAllowed() const { return m_sortingAllowed; }
    int sortColumn() const { return m_sortColumn; }
    bool sortAscending() const { return m_ascending; }

    // Rows of the job list for the view's rows and back.
    int listRow(int viewRow) const;
    int viewRow(int listRow) const;

public slots:
    // What a left click on the title of `column` does.
    void columnClicked(int column);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    JobSortModel* m_sort = nullptr;
    SortHeader* m_header = nullptr;
    QPixmap m_tile;
    bool m_sortingAllowed = true;
    int m_sortColumn = -1;
    bool m_ascending = true;
};

} // namespace kestrel::ui
