// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/job_sort_model.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace kestrel::ui {

JobSortModel::JobSortModel(QObject* parent) : QSortFilterProxyModel(parent)
{
    // The "C" locale's collation knows neither natural numbers nor case
    // folding; such machines sort as in English.
    if (QLocale::system().language() == QLocale::C)
        m_collator.setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    m_collator.setNumericMode(true);
    m_collator.setCaseSensitivity(Qt::CaseInsensitive);
}

void JobSortModel::sortRows(int column, bool ascending)
{
    QAbstractItemModel* source = sourceModel();
    if (!source)
        return;
    struct Row {
        QString key;
        QString text;
    };
    // Start from the order shown now, so that rows with equal texts stay.
    std::vector<Row> rows;
    const int n = rowCount();
    rows.reserve(std::size_t(n));
    for (int r = 0; r < n; ++r)
        rows.push_back(
            {index(r, kKeyColumn).data().toString(), index(r, column).data().toString()});
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        const int order = m_collator.compare(a.text, b.text);
        return ascending ? order < 0 : order > 0;
    });
    // A key that occurs twice keeps its last position, so its rows share a rank and lessThan()
    // sets them in list order.
    m_rank.clear();
    for (std::size_t i = 0; i < rows.size(); ++i)
        m_rank.insert(rows[i].key, int(i));
    invalidate();
    // Column 0 only switches the proxy's sorting on; lessThan() ignores the column.
    sort(0, Qt::AscendingOrder);
}

void JobSortModel::unsortRows()
{
    m_rank.clear();
    sort(-1);
    invalidate();
}

int JobSortModel::rank(int sourceRow) const
{
    const QString key = sourceModel()->index(sourceRow, kKeyColumn).data().toString();
    // A key without a rank gets the largest int and so sorts behind every ranked row.
    return m_rank.value(key, std::numeric_limits<int>::max());
}

bool JobSortModel::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    const int a = rank(left.row());
    const int b = rank(right.row());
    if (a != b)
        return a < b;
    return left.row() < right.row();
}

} // namespace kestrel::ui
