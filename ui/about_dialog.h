// SPDX-License-Identifier: GPL-2.0-or-later
// The About box: the product caption, one line about the program, "Ok" and
// "Link to Homepage", which opens the home page in the desktop's browser
// and closes the box as Ok does.
#pragma once

#include <QDialog>
#include <QUrl>
#include <functional>

class QPushButton;

namespace kestrel::ui {

// The address "Link to Homepage" opens (set with -DKESTREL_HOMEPAGE_URL).
QUrl homepageUrl();

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    using OpenUrl = std::function<bool(const QUrl&)>;

    // `openUrl`: how addresses are opened (empty: the desktop's default).
    AboutDialog(const QIcon& icon, OpenUrl openUrl = {}, QWidget* parent = nullptr);

    QPushButton* okButton() const { return m_ok; }
    QPushButton* linkButton() const { return m_link; }

private:
    void openHomepage();

    OpenUrl m_openUrl;
    QPushButton* m_ok = nullptr;
    QPushButton* m_link = nullptr;
};

} // namespace kestrel::ui
