// SPDX-License-Identifier: GPL-2.0-or-later
// The log's view: every line one row of the same height (so a new line
// costs no measuring of the others), long lines elided with the whole text
// as tool tip, and the view following the end while it is scrolled there.
#pragma once

#include <QListView>

namespace kestrel::ui {

class LogView : public QListView {
    Q_OBJECT
public:
    explicit LogView(QWidget* parent = nullptr);
    void setModel(QAbstractItemModel* model) override;

    // The view is at the end: new lines scroll it along.
    bool followsEnd() const;

private:
    bool m_follow = true;
};

} // namespace kestrel::ui
