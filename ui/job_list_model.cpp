// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/job_list_model.h"

#include "disc/disc_plan.h"
#include "jobs/job_target.h"

#include <QApplication>
#include <QStyle>

namespace kestrel::ui {

namespace {

const char* const kColumnTitles[ConversionJob::kColumnCount] = {
    "Name",       "Status",     "Video",      "Audio",           "fps", "Size", "Duration",
    "Video rate", "Audio rate", "Target fps", "Target full path"};

} // namespace

JobListModel::JobListModel(SharedJobList& list, QObject* parent)
    : QAbstractTableModel(parent), m_list(list)
{
}

int JobListModel::rowCount(const QModelIndex& parent) const
{
    // A table's cells have no children, so a valid parent must give 0 rows.
    if (parent.isValid())
        return 0;
    return showsPlaceholder() ? 1 : int(m_list.list().size());
}

int JobListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ConversionJob::kColumnCount;
}

QVariant JobListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() ||
        (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::DecorationRole))
        return {};
    if (showsPlaceholder()) {
        if (role != Qt::DisplayRole)
            return {};
        return index.column() == 0 ? QVariant(QString::fromLatin1(kPlaceholderName)) : QVariant();
    }
    const std::size_t row = std::size_t(index.row());
    if (row >= m_list.list().size())
        return {};
    if (index.column() == 1 && role != Qt::DecorationRole && index.row() != m_liveRow) {
        const QString failure = failureOf(index.row());
        if (!failure.isEmpty())
            return role == Qt::DisplayRole ? QStringLiteral("Failed") : failure;
        if (!m_heldBy.isEmpty() && role == Qt::DisplayRole &&
            std::size_t(index.row()) < m_list.list().size() && !showsPlaceholder()) {
            const ConversionJob& job = m_list.list().at(std::size_t(index.row()));
            const std::string_view target = job.targetPath.view();
            const auto held =
                m_heldBy.constFind(QString::fromUtf8(target.data(), qsizetype(target.size())));
            if (held != m_heldBy.constEnd() && job.status.view() == kStatusWaiting)
                return QStringLiteral("Converting on %1").arg(*held);
        }
    }
    if (role != Qt::DisplayRole) {
        // A job whose settings are outside their ranges is marked with a
        // warning sign before its name; every cell's tool tip names the
        // field. The job stays as it is; running it is refused.
        const std::string problem = jobProblem(m_list.list().at(row), m_list.path());
        // A Video CD job's length tells what it takes of a disc.
        if (problem.empty() && role == Qt::ToolTipRole && index.column() == 6) {
            const std::string disc = jobDiscText(m_list.list().at(row));
            return disc.empty()
                       ? QVariant()
                       : QVariant(QStringLiteral("Video CD: %1").arg(QString::fromStdString(disc)));
        }
        if (problem.empty())
            return {};
        if (role == Qt::ToolTipRole)
            return QString::fromStdString(escapedControls(problem) + " The job is not run.");
        if (index.column() == 0)
            return QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
        return {};
    }
    if (index.column() == 1 && index.row() == m_liveRow && !m_liveStatus.isEmpty())
        return m_liveStatus;
    // The record's texts are read as UTF-8; invalid bytes become
    // replacement characters.
    const std::string_view text = m_list.list().at(row).column(index.column());
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QVariant JobListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= ConversionJob::kColumnCount)
        return QAbstractTableModel::headerData(section, orientation, role);
    return QString::fromLatin1(kColumnTitles[section]);
}

void JobListModel::change(const std::function<void()>& changeList)
{
    beginResetModel();
    changeList();
    endResetModel();
}

bool JobListModel::refresh()
{
    // Only a change that happened reaches the view. The same number of rows
    // (a run storing its statuses) repaints them; any other change resets
    // the view and its selection.
    const int before = rowCount();
    if (!m_list.refresh())
        return false;
    if (rowCount() == before && before > 0 && !showsPlaceholder()) {
        emit dataChanged(index(0, 0), index(before - 1, ConversionJob::kColumnCount - 1));
        return true;
    }
    beginResetModel();
    endResetModel();
    return true;
}

void JobListModel::setPlaceholder(bool on)
{
    if (on == m_placeholder)
        return;
    beginResetModel();
    m_placeholder = on;
    endResetModel();
}

void JobListModel::setFailure(const QString& target, const QString& reason)
{
    m_failures.insert(target, reason.isEmpty() ? QStringLiteral("The conversion failed.") : reason);
    for (int r = 0; r < rowCount(); ++r) {
        if (!failureOf(r).isEmpty()) {
            const QModelIndex cell = index(r, 1);
            emit dataChanged(cell, cell, {Qt::DisplayRole, Qt::ToolTipRole});
        }
    }
}

void JobListModel::setHeldBy(const QHash<QString, QString>& hosts)
{
    if (hosts == m_heldBy)
        return;
    m_heldBy = hosts;
    if (rowCount() > 0)
        emit dataChanged(index(0, 1), index(rowCount() - 1, 1), {Qt::DisplayRole});
}

void JobListModel::clearFailures()
{
    if (m_failures.isEmpty())
        return;
    m_failures.clear();
    if (rowCount() > 0)
        emit dataChanged(index(0, 1), index(rowCount() - 1, 1), {Qt::DisplayRole, Qt::ToolTipRole});
}

QString JobListModel::failureOf(int row) const
{
    if (m_failures.isEmpty() || showsPlaceholder() || row < 0 ||
        std::size_t(row) >= m_list.list().size())
        return QString();
    const ConversionJob& job = m_list.list().at(std::size_t(row));
    if (job.status.view() != kStatusWaiting)
        return QString();
    const std::string_view target = job.targetPath.view();
    return m_failures.value(QString::fromUtf8(target.data(), qsizetype(target.size())));
}

void JobListModel::setLiveStatus(int row, const QString& text)
{
    const int old = m_liveRow;
    m_liveRow = row;
    m_liveStatus = text;
    // Both rows are told to redraw: going from row 2 to row 5 gives row 2 its stored status back
    // and shows the new text in row 5. The value -1 and rows past the end are skipped.
    for (int r : {old, row}) {
        if (r >= 0 && r < rowCount()) {
            const QModelIndex cell = index(r, 1);
            emit dataChanged(cell, cell, {Qt::DisplayRole});
        }
    }
}

} // namespace kestrel::ui
