// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/disc_maker.h"

#include "disc/disc_image.h"
#include "disc/disc_plan.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace kestrel::ui {

VideoCdDialog::VideoCdDialog(std::vector<std::string> trackNames,
                             std::vector<std::uint64_t> trackSectors, QWidget* parent)
    : QDialog(parent), m_names(std::move(trackNames)), m_sectors(std::move(trackSectors))
{
    setWindowTitle(QStringLiteral("Make Video CD"));
    auto* form = new QFormLayout;
    auto* imageRow = new QHBoxLayout;
    m_image = new QLineEdit(this);
    auto* browse = new QPushButton(QStringLiteral("&Browse..."), this);
    imageRow->addWidget(m_image, 1);
    imageRow->addWidget(browse);
    form->addRow(QStringLiteral("&Image (.cue/.bin):"), imageRow);
    m_size = new QComboBox(this);
    m_size->addItem(QStringLiteral("74 minutes (650 MB)"), 74);
    m_size->addItem(QStringLiteral("80 minutes (700 MB)"), 80);
    form->addRow(QStringLiteral("&Disc:"), m_size);
    m_format = new QComboBox(this);
    m_format->addItem(QStringLiteral("Video CD 2.0"));
    m_format->addItem(QStringLiteral("Video CD 1.1"));
    form->addRow(QStringLiteral("&Format:"), m_format);
    m_label = new QLineEdit(QStringLiteral("VIDEOCD"), this);
    m_label->setMaxLength(32);
    form->addRow(QStringLiteral("Volume &label:"), m_label);
    m_verdict = new QLabel(this);
    m_verdict->setWordWrap(true);
    form->addRow(QStringLiteral("%1 track%2:")
                     .arg(m_names.size())
                     .arg(m_names.size() == 1 ? QString() : QStringLiteral("s")),
                 m_verdict);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    connect(browse, &QPushButton::clicked, this, &VideoCdDialog::chooseImage);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_size, &QComboBox::currentIndexChanged, this, &VideoCdDialog::update);
    connect(m_image, &QLineEdit::textChanged, this, &VideoCdDialog::update);
    connect(m_label, &QLineEdit::textChanged, this, &VideoCdDialog::update);
    update();
}

QString VideoCdDialog::imagePath() const
{
    return m_image->text();
}
void VideoCdDialog::setImagePath(const QString& path)
{
    m_image->setText(path);
}
int VideoCdDialog::discMinutes() const
{
    return m_size->currentData().toInt();
}
void VideoCdDialog::setDiscMinutes(int minutes)
{
    m_size->setCurrentIndex(minutes == 80 ? 1 : 0);
}
bool VideoCdDialog::videoCd11() const
{
    return m_format->currentIndex() == 1;
}
void VideoCdDialog::setVideoCd11(bool on)
{
    m_format->setCurrentIndex(on ? 1 : 0);
}
QString VideoCdDialog::label() const
{
    return m_label->text();
}
void VideoCdDialog::setLabel(const QString& label)
{
    m_label->setText(label);
}

DiscCapacity VideoCdDialog::capacity() const
{
    return *parseDiscCapacity(std::to_string(discMinutes()), nullptr);
}

QString VideoCdDialog::verdict() const
{
    return m_verdict->text();
}

std::string VideoCdDialog::refusal() const
{
    return discRefusal(m_names, m_sectors, capacity());
}

void VideoCdDialog::ok()
{
    if (m_ok->isEnabled())
        accept();
}

void VideoCdDialog::chooseImage()
{
    const QString path = QFileDialog::getSaveFileName(this, windowTitle(), m_image->text(),
                                                      QStringLiteral("Cue sheets (*.cue)"));
    if (!path.isEmpty())
        m_image->setText(path);
}

void VideoCdDialog::update()
{
    const DiscCapacity disc = capacity();
    const DiscPlan plan = planDiscs(m_sectors, disc);
    m_verdict->setText(QString::fromStdString(plan.text(disc)));
    // A label the image cannot take, or no name, leaves nothing to make;
    // tracks that do not fit are refused with the reason once OK is given.
    m_ok->setEnabled(!m_image->text().trimmed().isEmpty() &&
                     volumeLabel(m_label->text().toStdString(), nullptr).has_value());
}

} // namespace kestrel::ui
