// SPDX-License-Identifier: GPL-2.0-or-later
// The order in which the job list view shows its rows. Clicking a column
// title sorts the rows once by that column's text; the order is kept by
// target path (the key that matches rows and jobs), so later changes of a
// status or a reload never move rows, and new jobs appear at the end. The
// job list itself keeps its order.
#pragma once

#include <QCollator>
#include <QHash>
#include <QSortFilterProxyModel>

namespace kestrel::ui {

class JobSortModel : public QSortFilterProxyModel {
    Q_OBJECT
public:
    // The column whose text identifies a row.
    static constexpr int kKeyColumn = 10;

    explicit JobSortModel(QObject* parent = nullptr);

    // Sorts the rows by the text of `column` (natural order: "clip2"
    // before "clip10"); equal texts keep their present order.
    void sortRows(int column, bool ascending);
    // Back to the order of the job list.
    void unsortRows();

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    int rank(int sourceRow) const;

    QCollator m_collator;
    QHash<QString, int> m_rank;
};

} // namespace kestrel::ui
