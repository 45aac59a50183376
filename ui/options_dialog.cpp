// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/options_dialog.h"

#include "jobs/current_job.h"
#include "ui/icon_button.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrel::ui {

namespace {

// Reads the bytes as UTF-8, the encoding toStdString writes, so a non-ASCII path survives the trip
// from field to model and back.
QString fromStd(const std::string& text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// A scroll area as large as what it holds, unless told to be smaller: the
// dialog keeps its natural size where the screen has room for it.
class FittingScrollArea : public QScrollArea {
public:
    QSize sizeHint() const override
    {
        const QSize inner = widget() ? widget()->sizeHint() : QSize();
        const int frame = 2 * frameWidth();
        return QSize(inner.width() + frame, inner.height() + frame).boundedTo(maximumSize());
    }
    QSize minimumSizeHint() const override
    {
        const QSize inner = widget() ? widget()->minimumSizeHint() : QSize();
        return QSize(inner.width() + 2 * frameWidth() + verticalScrollBar()->sizeHint().width(),
                     std::min(inner.height(), 4 * fontMetrics().height()));
    }
};

// Sets the check state without emitting toggled, so a refresh from the model can't look like user
// input.
void setChecked(QAbstractButton* button, bool on)
{
    const QSignalBlocker block(button);
    button->setChecked(on);
}

} // namespace

// The model and the exchange are copied into the dialog, but the prompter is kept by reference and
// must outlive it. build has to run before showValues, which dereferences the controls build
// creates.
OptionsDialog::OptionsDialog(const OptionsModel& model, const OptionsExchange& exchange,
                             Prompter& prompter, ChooseFile chooseOutput, QWidget* parent)
    : QDialog(parent), m_model(model), m_exchange(exchange), m_prompter(prompter),
      m_chooseOutput(std::move(chooseOutput))
{
    setWindowTitle(QStringLiteral("Options"));
    build();
    showValues();
    m_input->setFocus();
}

void OptionsDialog::build()
{
    auto* top = new QVBoxLayout(this);

    // The file part, reachable in both states.
    auto* files = new QGroupBox;
    auto* fileGrid = new QGridLayout(files);
    m_input = new QLineEdit(fromStd(m_exchange.sourcePath));
    m_input->setReadOnly(true);
    m_input->setEnabled(false);
    m_input->setMaxLength(255);
    m_output = new QLineEdit;
    m_output->setMaxLength(255);
    m_browse = new QToolButton;
    m_browse->setText(QStringLiteral("..."));
    m_browse->setToolTip(QStringLiteral("Browse"));
    fileGrid->addWidget(new QLabel(QStringLiteral("Input")), 0, 0);
    fileGrid->addWidget(m_input, 0, 1, 1, 2);
    fileGrid->addWidget(new QLabel(QStringLiteral("Output")), 1, 0);
    fileGrid->addWidget(m_output, 1, 1);
    fileGrid->addWidget(m_browse, 1, 2);
    auto* buttons = new QHBoxLayout;
    m_okButton = new QPushButton(QStringLiteral("OK"));
    m_okButton->setDefault(true);
    m_cancelButton = new QPushButton(QStringLiteral("Cancel"));
    m_advancedButton = new QPushButton;
    buttons->addStretch();
    buttons->addWidget(m_okButton);
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_advancedButton);
    fileGrid->addLayout(buttons, 2, 0, 1, 3);
    top->addWidget(files);

    // The advanced part.
    m_advanced = new QWidget;
    auto* adv = new QVBoxLayout(m_advanced);
    adv->setContentsMargins(0, 0, 0, 0);
    auto* firstRow = new QHBoxLayout;
    m_videoOnly = new QCheckBox(QStringLiteral("Make Video Only"));
    m_default = new QPushButton(QStringLiteral("Default"));
    firstRow->addWidget(m_videoOnly);
    firstRow->addStretch();
    firstRow->addWidget(m_default);
    adv->addLayout(firstRow);

    auto* columns = new QHBoxLayout;
    auto* profileBox = new QGroupBox(QStringLiteral("  Profile  "));
    auto* profileLayout = new QVBoxLayout(profileBox);
    for (int p = 0; p < kProfileCount; ++p) {
        // The chosen profile's button stays latched (drawn pressed).
        auto* button = new IconButton(QString::fromLatin1(kProfileNames[p]));
        button->setLatched(false);
        button->setActiveBackground(kActiveButtonBackground);
        button->setMinimumHeight(30);
        profileLayout->addWidget(button);
        m_profiles[std::size_t(p)] = button;
        connect(button, &QAbstractButton::clicked, this, [this, p] {
            readControls();
            if (p == kProfileAuto)
                m_model.clickProfile(p, m_prompter);
            else
                m_model.clickProfile(p);
            showValues();
        });
    }
    columns->addWidget(profileBox);

    auto* right = new QVBoxLayout;
    auto* rateBox = new QGroupBox(QStringLiteral("Video Bit Rate"));
    auto* rateLayout = new QHBoxLayout(rateBox);
    m_videoKbps = new QLineEdit;
    m_videoKbps->setMaxLength(4);
    m_videoKbps->setEnabled(false);
    m_videoKbps->setMaximumWidth(60);
    rateLayout->addWidget(m_videoKbps);
    rateLayout->addWidget(new QLabel(QStringLiteral("Kbits/Sec")));
    right->addWidget(rateBox);

    auto* modeBox = new QGroupBox(QStringLiteral("Audio Mode"));
    auto* modeLayout = new QVBoxLayout(modeBox);
    m_mono = new QRadioButton(QStringLiteral("Mono"));
    m_stereo = new QRadioButton(QStringLiteral("Stereo"));
    // The model decides which button is on, including none.
    m_mono->setAutoExclusive(false);
    m_stereo->setAutoExclusive(false);
    modeLayout->addWidget(m_mono);
    modeLayout->addWidget(m_stereo);
    connect(m_mono, &QRadioButton::clicked, this, [this] {
        readControls();
        m_model.clickMono();
        showValues();
    });
    connect(m_stereo, &QRadioButton::clicked, this, [this] {
        readControls();
        m_model.clickStereo();
        showValues();
    });
    right->addWidget(modeBox);

    auto* audioBox = new QGroupBox(QStringLiteral("Audio Bit Rate"));
    auto* audioLayout = new QGridLayout(audioBox);
    for (int b = 0; b < 6; ++b) {
        auto* radio = new QRadioButton(QString::number(kAudioButtonKbps[b]));
        radio->setAutoExclusive(false);
        audioLayout->addWidget(radio, b, 0);
        audioLayout->addWidget(new QLabel(QStringLiteral("Kbits/Sec")), b, 1);
        m_rates[std::size_t(b)] = radio;
        connect(radio, &QRadioButton::clicked, this, [this, b] {
            readControls();
            m_model.clickAudioRate(b);
            showValues();
        });
    }
    right->addWidget(audioBox);

    auto* frameBox = new QGroupBox(QStringLiteral("Frame Rate"));
    auto* frameLayout = new QVBoxLayout(frameBox);
    m_frameRate = new QComboBox;
    for (const char* item : kFrameRateItems)
        m_frameRate->addItem(QString::fromLatin1(item));
    frameLayout->addWidget(m_frameRate);
    connect(m_frameRate, &QComboBox::activated, this,
            [this](int index) { m_model.selectFrameRate(index); });
    right->addWidget(frameBox);
    right->addStretch();
    columns->addLayout(right);
    adv->addLayout(columns);

    auto* details = new QGroupBox(QStringLiteral("Details"));
    auto* detailsRows = new QVBoxLayout(details);
    auto* detailsLayout = new QHBoxLayout;
    detailsRows->addLayout(detailsLayout);
    m_crop = new QCheckBox(QStringLiteral("Crop video to : "));
    m_crop->setLayoutDirection(Qt::RightToLeft);
    m_cropWidth = new QLineEdit;
    m_cropWidth->setMaxLength(4);
    m_cropWidth->setMaximumWidth(50);
    m_cropHeight = new QLineEdit;
    m_cropHeight->setMaxLength(4);
    m_cropHeight->setMaximumWidth(50);
    detailsLayout->addWidget(m_crop);
    detailsLayout->addWidget(m_cropWidth);
    detailsLayout->addWidget(new QLabel(QStringLiteral("width")));
    detailsLayout->addWidget(m_cropHeight);
    detailsLayout->addWidget(new QLabel(QStringLiteral("height")));
    detailsLayout->addStretch();
    // The tuning is not the model's: it rides in the job's useParameterFile.
    m_tuning = new QComboBox;
    m_tuning->addItem(QStringLiteral("Classic"));
    m_tuning->addItem(QStringLiteral("Quality"));
    m_tuning->setCurrentIndex((m_exchange.settings.useParameterFile & kQualityTuningBit) ? 1 : 0);
    detailsLayout->addWidget(new QLabel(QStringLiteral("Encoder tuning:")));
    detailsLayout->addWidget(m_tuning);
    // The fitting and deinterlacing choices ride there too; each item's
    // data is the value the job stores.
    const QString sizeTip = QStringLiteral(
        "With Fit and Fill, width and height are the size of the output picture; with Crop the "
        "picture is cut or padded to them around its centre.");
    m_crop->setToolTip(sizeTip);
    m_cropWidth->setToolTip(sizeTip);
    m_cropHeight->setToolTip(sizeTip);
    auto* pictureLayout = new QHBoxLayout;
    detailsRows->addLayout(pictureLayout);
    m_fit = new QComboBox;
    m_fit->addItem(QStringLiteral("Fit (whole picture, black bars)"), kFitFit);
    m_fit->addItem(QStringLiteral("Crop (cut or pad around the centre)"), kFitCrop);
    m_fit->addItem(QStringLiteral("Fill (scaled to cover, overflow cut)"), kFitFill);
    m_fit->setCurrentIndex(m_fit->findData(fitChoiceOf(m_exchange.settings)));
    m_fit->setToolTip(sizeTip);
    auto* fitLabel = new QLabel(QStringLiteral("Picture:"));
    fitLabel->setBuddy(m_fit);
    pictureLayout->addWidget(fitLabel);
    pictureLayout->addWidget(m_fit);
    m_deinterlace = new QComboBox;
    m_deinterlace->addItem(QStringLiteral("Auto"), kDeinterlaceAuto);
    m_deinterlace->addItem(QStringLiteral("On"), kDeinterlaceOn);
    m_deinterlace->addItem(QStringLiteral("Off"), kDeinterlaceOff);
    m_deinterlace->setCurrentIndex(
        m_deinterlace->findData(deinterlaceChoiceOf(m_exchange.settings)));
    m_deinterlace->setToolTip(
        QStringLiteral("Auto: deinterlaced when the source is marked interlaced"));
    auto* deinterlaceLabel = new QLabel(QStringLiteral("Deinterlace:"));
    deinterlaceLabel->setBuddy(m_deinterlace);
    pictureLayout->addWidget(deinterlaceLabel);
    pictureLayout->addWidget(m_deinterlace);
    pictureLayout->addStretch();
    adv->addWidget(details);
    // On a small screen the advanced part scrolls (see fitInto()).
    m_advancedArea = new FittingScrollArea;
    m_advancedArea->setFrameShape(QFrame::NoFrame);
    m_advancedArea->setWidgetResizable(true);
    m_advancedArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_advancedArea->setWidget(m_advanced);
    top->addWidget(m_advancedArea, 1);
    top->addStretch();

    connect(m_okButton, &QPushButton::clicked, this, &OptionsDialog::ok);
    connect(m_cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_advancedButton, &QPushButton::clicked, this, &OptionsDialog::toggleExpanded);
    connect(m_browse, &QToolButton::clicked, this, &OptionsDialog::browse);
    connect(m_default, &QPushButton::clicked, this, [this] {
        readControls();
        m_model.applyDefault();
        showValues();
    });
    connect(m_videoOnly, &QCheckBox::clicked, this, [this] {
        readControls();
        showValues();
    });
    connect(m_crop, &QCheckBox::clicked, this, [this] {
        readControls();
        showValues();
    });
}

// What the user typed or ticked goes into the model before any handler.
void OptionsDialog::readControls()
{
    m_model.setOutputPath(m_output->text().toStdString());
    m_model.setVideoOnly(m_videoOnly->isChecked());
    if (m_fit->currentIndex() >= 0)
        m_model.setFitChoice(m_fit->currentData().toInt());
    m_model.setCropEnabled(m_crop->isChecked());
    m_model.setCropWidthText(m_cropWidth->text().toStdString());
    m_model.setCropHeightText(m_cropHeight->text().toStdString());
}

void OptionsDialog::showValues()
{
    const bool expanded = m_model.expanded();
    m_advancedArea->setVisible(expanded);
    m_advanced->setEnabled(expanded);
    m_advancedButton->setText(QString::fromLatin1(m_model.advancedButtonText()));

    m_output->setText(fromStd(m_model.outputPath()));
    setChecked(m_videoOnly, m_model.videoOnly());
    setChecked(m_crop, m_model.cropEnabled());
    m_cropWidth->setText(fromStd(m_model.cropWidthText()));
    m_cropHeight->setText(fromStd(m_model.cropHeightText()));
    m_cropWidth->setEnabled(m_model.cropEnabled());
    m_cropHeight->setEnabled(m_model.cropEnabled());
    m_videoKbps->setText(fromStd(m_model.videoKbpsText()));

    for (int p = 0; p < kProfileCount; ++p)
        setChecked(m_profiles[std::size_t(p)], p == m_model.profile());
    setChecked(m_mono, m_model.audioModeButton() == kAudioModeMono);
    setChecked(m_stereo, m_model.audioModeButton() == kAudioModeStereo);
    m_mono->setEnabled(m_model.audioModeEnabled());
    m_stereo->setEnabled(m_model.audioModeEnabled());
    for (int b = 0; b < 6; ++b) {
        QRadioButton* radio = m_rates[std::size_t(b)];
        setChecked(radio, b == m_model.audioRateButton());
        radio->setEnabled(!m_model.videoOnly() && m_model.audioRateEnabled(b));
    }
    const QSignalBlocker block(m_frameRate);
    m_frameRate->setCurrentIndex(m_model.frameRateIndex());
    if (isVisible()) {
        adjustSize();
        if (QScreen* shown = screen())
            fitInto(shown->availableGeometry());
    }
}

void OptionsDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (QScreen* shown = screen())
        fitInto(shown->availableGeometry());
}

void OptionsDialog::fitInto(const QRect& available)
{
    // The window's frame around the dialog, as far as it is known.
    const QRect frame = frameGeometry();
    const QRect inner = geometry();
    const int extraWidth = frame.width() - inner.width();
    const int extraHeight = frame.height() - inner.height();

    // Taller than the room: the advanced part gives up what is missing and
    // scrolls.
    m_advancedArea->setMaximumHeight(QWIDGETSIZE_MAX);
    QSize want = sizeHint();
    const int room = available.height() - extraHeight;
    if (want.height() > room && m_advancedArea->isVisible()) {
        const int area = m_advancedArea->sizeHint().height() - (want.height() - room);
        m_advancedArea->setMaximumHeight(std::max(area, 4 * fontMetrics().height()));
        want = sizeHint();
    }
    resize(std::min(want.width(), available.width() - extraWidth), std::min(want.height(), room));

    // Then moved inside the screen, its title bar first.
    const int width = size().width() + extraWidth;
    const int height = size().height() + extraHeight;
    int x = frameGeometry().x();
    int y = frameGeometry().y();
    x = std::max(available.left(), std::min(x, available.left() + available.width() - width));
    y = std::max(available.top(), std::min(y, available.top() + available.height() - height));
    move(x, y);
}

// showValues asks the model for the state again instead of assuming that the requested one was
// taken.
void OptionsDialog::toggleExpanded()
{
    readControls();
    m_model.setExpanded(!m_model.expanded(), m_prompter);
    showValues();
}

// Reopens the chooser until the model accepts a name. An empty name ends the loop and leaves the
// model and the controls unchanged.
void OptionsDialog::browse()
{
    for (;;) {
        const QString chosen = m_chooseOutput(this);
        if (chosen.isEmpty())
            return;
        if (OptionsModel::acceptBrowsedOutput(chosen.toStdString(), m_prompter)) {
            // Must come before setOutputPath: readControls also copies the old text of the output
            // field, which would otherwise overwrite the chosen path.
            readControls();
            m_model.setOutputPath(chosen.toStdString());
            showValues();
            return;
        }
    }
}

void OptionsDialog::ok()
{
    readControls();
    OptionsExchange result = m_exchange;
    if (!m_model.accept(m_prompter, &result)) {
        showValues();
        return;
    }
    if (m_tuning->currentIndex() == 1)
        result.settings.useParameterFile |= kQualityTuningBit;
    else
        result.settings.useParameterFile &= ~kQualityTuningBit;
    if (m_deinterlace->currentIndex() >= 0)
        setDeinterlaceChoice(result.settings, m_deinterlace->currentData().toInt());
    m_exchange = result;
    accept();
}

} // namespace kestrel::ui
