// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/disc_maker.h"

#include "disc/disc_capacity.h"
#include "disc/disc_image.h"
#include "disc/disc_plan.h"
#include "jobs/job_list.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <filesystem>

namespace kestrel::ui {

void makeVideoCdImage(QWidget* parent, const JobList& list)
{
    const QString title = QStringLiteral("Make Video CD");
    std::vector<std::string> tracks;
    std::vector<std::uint64_t> sectors;
    int waiting = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const ConversionJob& job = list.at(i);
        if (job.settings.videoCdFormat != 1 || job.status.view() == "Skip")
            continue;
        const std::vector<std::string> files = jobStreamFiles(job);
        if (job.status.view() != "Done" || files.empty()) {
            ++waiting;
            continue;
        }
        for (const std::string& file : files) {
            tracks.push_back(file);
            std::error_code ec;
            sectors.push_back(trackSectorsForBytes(std::filesystem::file_size(file, ec)));
        }
    }
    if (tracks.empty() || waiting > 0) {
        QMessageBox::information(
            parent, title,
            tracks.empty() && waiting == 0
                ? QStringLiteral("The list holds no Video CD job.")
                : QStringLiteral("Convert the Video CD jobs first: %1 of them are not done.")
                      .arg(waiting));
        return;
    }
    const DiscCapacity capacity;
    const DiscPlan plan = planDiscs(sectors, capacity);
    if (plan.discs > 1) {
        QMessageBox::warning(
            parent, title,
            QStringLiteral("The Video CD jobs need %1 CDs of 74 min. 'kestrel disc' "
                           "makes an image of the jobs you name.")
                .arg(plan.discs));
        return;
    }
    const QString cue = QFileDialog::getSaveFileName(parent, title, QString(),
                                                     QStringLiteral("Cue sheets (*.cue)"));
    if (cue.isEmpty())
        return;
    std::string stem = cue.toStdString();
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".cue") == 0)
        stem.resize(stem.size() - 4);
    DiscImageRequest request;
    request.tracks = tracks;
    request.binPath = stem + ".bin";
    request.cuePath = stem + ".cue";
    request.replace = true; // the file dialog asked
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const DiscImageResult made = makeDiscImage(request);
    QApplication::restoreOverrideCursor();
    if (!made.ok) {
        QMessageBox::warning(parent, title, QString::fromStdString(made.message));
        return;
    }
    QMessageBox::information(
        parent, title,
        QStringLiteral("Made %1 with %2 tracks (%3 min); burn the .cue file.")
            .arg(QString::fromStdString(request.cuePath))
            .arg(tracks.size())
            .arg(double(made.sectors) / kDiscSectorsPerSecond / 60.0, 0, 'f', 1));
}

} // namespace kestrel::ui
