// SPDX-License-Identifier: GPL-2.0-or-later
// The job list as a table: one row per job of the shared list, the eleven
// columns of the job record, the placeholder row "Empty---------" after the
// last job was deleted, and the live status text of the job being converted.
#pragma once

#include "jobs/shared_job_list.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QString>
#include <functional>

namespace kestrel::ui {

inline constexpr const char* kPlaceholderName = "Empty---------";

class JobListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit JobListModel(SharedJobList& list, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // Runs a change of the list (apply, load, refresh) between the model's
    // reset notifications.
    void change(const std::function<void()>& changeList);
    // Reads the file again when it changed; true when it did.
    bool refresh();

    // The view shows only the placeholder (or nothing): no job to act on.
    bool empty() const { return m_list.list().size() == 0; }
    bool showsPlaceholder() const { return m_placeholder && empty(); }
    void setPlaceholder(bool on);

    // The per-picture status of the job being converted; row -1 clears it.
    void setLiveStatus(int row, const QString& text);

    // A job of this run that failed: while its stored status is still
    // "Waiting" the row shows "Failed", with the reason as tool tip. The
    // job is named by its targetPath.
    void setFailure(const QString& target, const QString& reason);
    // Jobs other processes convert now (target -> host): a waiting one
    // shows "Converting on HOST".
    void setHeldBy(const QHash<QString, QString>& hosts);

    void clearFailure(const QString& target) { m_failures.remove(target); }
    void clearFailures();
    QString failureOf(int row) const;

private:
    SharedJobList& m_list;
    bool m_placeholder = false;
    int m_liveRow = -1;
    QString m_liveStatus;
    QHash<QString, QString> m_failures; // target -> reason
    QHash<QString, QString> m_heldBy;   // target -> host
};

} // namespace kestrel::ui
