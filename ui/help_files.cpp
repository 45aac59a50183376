// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/help_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace kestrel::ui {

QString helpIndexPath()
{
    QStringList candidates;
    // applicationDirPath() needs an application object to work from.
    if (QCoreApplication::instance())
        candidates << QCoreApplication::applicationDirPath() +
                          QStringLiteral("/../share/kestrel/help/index.html");
#ifdef KESTREL_SOURCE_HELP_DIR
    candidates << QStringLiteral(KESTREL_SOURCE_HELP_DIR "/index.html");
#endif
    for (const QString& candidate : candidates) {
        const QFileInfo file(candidate);
        if (file.isFile())
            return QDir::cleanPath(file.absoluteFilePath());
    }
    return QString();
}

} // namespace kestrel::ui
