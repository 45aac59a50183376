// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/log_model.h"

namespace kestrel::ui {

LogModel::LogModel(QObject* parent) : QAbstractListModel(parent)
{
    m_frame.setSingleShot(true);
    m_frame.setInterval(kFrameMs);
    connect(&m_frame, &QTimer::timeout, this, &LogModel::flush);
}

int LogModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_lines.size());
}

QVariant LogModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_lines.size()))
        return {};
    const LogLine& line = m_lines[std::size_t(index.row())];
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
        return line.text;
    if (role == kMessageIdRole)
        return int(line.id);
    return {};
}

void LogModel::append(const QString& line, MessageId id)
{
    m_pending.push_back({line, id});
    if (!m_frame.isActive())
        m_frame.start();
}

void LogModel::append(const QStringList& lines)
{
    std::vector<LogLine> kept;
    kept.reserve(std::size_t(lines.size()));
    for (const QString& line : lines)
        kept.push_back({line, MessageId::None});
    keep(std::move(kept));
}

void LogModel::append(std::vector<LogLine> lines)
{
    keep(std::move(lines));
}

void LogModel::keep(std::vector<LogLine> lines)
{
    if (lines.empty())
        return;
    if (m_pending.empty())
        m_pending = std::move(lines);
    else
        m_pending.insert(m_pending.end(), std::make_move_iterator(lines.begin()),
                         std::make_move_iterator(lines.end()));
    if (!m_frame.isActive())
        m_frame.start();
}

void LogModel::flush()
{
    m_frame.stop();
    if (m_pending.empty())
        return;
    std::vector<LogLine> lines;
    lines.swap(m_pending);
    // More new lines than the bound: only the newest are kept.
    if (lines.size() > std::size_t(m_maxLines))
        lines.erase(lines.begin(), lines.end() - m_maxLines);
    const std::size_t over = m_lines.size() + lines.size();
    if (over > std::size_t(m_maxLines)) {
        const int drop = int(over - std::size_t(m_maxLines));
        beginRemoveRows({}, 0, drop - 1);
        m_lines.erase(m_lines.begin(), m_lines.begin() + drop);
        endRemoveRows();
    }
    const int first = int(m_lines.size());
    beginInsertRows({}, first, first + int(lines.size()) - 1);
    for (LogLine& line : lines)
        m_lines.push_back(std::move(line));
    endInsertRows();
}

void LogModel::clear()
{
    m_frame.stop();
    m_pending.clear();
    if (m_lines.empty())
        return;
    beginResetModel();
    m_lines.clear();
    endResetModel();
}

QString LogModel::lastLine() const
{
    if (!m_pending.empty())
        return m_pending.back().text;
    return m_lines.empty() ? QString() : m_lines.back().text;
}

} // namespace kestrel::ui
