// SPDX-License-Identifier: GPL-2.0-or-later
// The run's log as a list model built for long runs: lines handed in are
// kept back and inserted together once per screen frame (one insertion for
// all of them, whatever their number), and the oldest lines go once the
// buffer holds more than its bound.
#pragma once

#include <QAbstractListModel>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <deque>

namespace kestrel::ui {

class LogModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int kFrameMs = 16;
    static constexpr int kDefaultMaxLines = 250000;

    explicit LogModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Kept back until the next frame (or flush()).
    void append(const QString& line);
    void append(const QStringList& lines);
    // Inserts what was kept back now.
    void flush();
    void clear();

    // Lines shown and kept back.
    int lineCount() const { return int(m_lines.size()) + int(m_pending.size()); }
    // The last line, kept back or not; empty when there is none.
    QString lastLine() const;
    void setMaxLines(int lines) { m_maxLines = std::max(1, lines); }

private:
    std::deque<QString> m_lines;
    QStringList m_pending;
    QTimer m_frame;
    int m_maxLines = kDefaultMaxLines;
};

} // namespace kestrel::ui
