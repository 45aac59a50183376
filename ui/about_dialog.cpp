// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/about_dialog.h"

#include "ui/main_window.h"

#include <QDesktopServices>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#ifndef KESTREL_HOMEPAGE_URL
#define KESTREL_HOMEPAGE_URL "https://www.example.org/kestrel/"
#endif

namespace kestrel::ui {

QUrl homepageUrl()
{
    // QStringLiteral works only on a literal, so the macro must expand to a quoted string.
    return QUrl(QStringLiteral(KESTREL_HOMEPAGE_URL));
}

AboutDialog::AboutDialog(const QIcon& icon, OpenUrl openUrl, QWidget* parent)
    : QDialog(parent), m_openUrl(std::move(openUrl))
{
    // Calling an empty std::function throws std::bad_function_call; with the desktop's opener put
    // in here, openHomepage() can call it unchecked.
    if (!m_openUrl)
        m_openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    setWindowTitle(QString::fromLatin1(kMainWindowTitle));
    auto* grid = new QGridLayout(this);
    grid->setHorizontalSpacing(16);

    auto* picture = new QLabel;
    picture->setPixmap(icon.pixmap(32, 32));
    picture->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    grid->addWidget(picture, 0, 0, 2, 1);
    auto* name = new QLabel(QString::fromLatin1(kMainWindowTitle));
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    grid->addWidget(name, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Turns AVI files into MPEG-1 and Video CD streams.")),
                    1, 1);

    m_ok = new QPushButton(QStringLiteral("Ok"));
    m_ok->setDefault(true);
    m_link = new QPushButton(QStringLiteral("Link to Homepage"));
    m_link->setToolTip(homepageUrl().toString());
    grid->addWidget(m_ok, 0, 2);
    grid->addWidget(m_link, 1, 2);
    // The layout holds the dialog at its size hint, so the user cannot resize it.
    grid->setSizeConstraint(QLayout::SetFixedSize);

    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_link, &QPushButton::clicked, this, &AboutDialog::openHomepage);
}

void AboutDialog::openHomepage()
{
    // Whatever the desktop answers, the box closes as with Ok.
    m_openUrl(homepageUrl());
    accept();
}

} // namespace kestrel::ui
