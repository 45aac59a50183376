// SPDX-License-Identifier: GPL-2.0-or-later
// The run's log as a list model built for long runs: lines handed in are
// kept back and inserted together once per screen frame (one insertion for
// all of them, whatever their number), and the oldest lines go once the
// buffer holds more than its bound. Each line keeps the id of the message
// it is (kMessageIdRole), so nothing needs to recognise a line by its text.
#pragma once

#include "pipeline/message_id.h"

#include <QAbstractListModel>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <deque>
#include <vector>

namespace kestrel::ui {

struct LogLine {
    QString text;
    MessageId id = MessageId::None;
};

class LogModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int kFrameMs = 16;
    static constexpr int kDefaultMaxLines = 250000;
    // The line's MessageId, as an int.
    static constexpr int kMessageIdRole = Qt::UserRole;

    explicit LogModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Kept back until the next frame (or flush()).
    void append(const QString& line, MessageId id = MessageId::None);
    void append(const QStringList& lines);
    void append(std::vector<LogLine> lines);
    // Inserts what was kept back now.
    void flush();
    void clear();

    // Lines shown and kept back.
    int lineCount() const { return int(m_lines.size()) + int(m_pending.size()); }
    // The last line, kept back or not; empty when there is none.
    QString lastLine() const;
    void setMaxLines(int lines) { m_maxLines = std::max(1, lines); }

private:
    void keep(std::vector<LogLine> lines);

    std::deque<LogLine> m_lines;
    std::vector<LogLine> m_pending;
    QTimer m_frame;
    int m_maxLines = kDefaultMaxLines;
};

} // namespace kestrel::ui
