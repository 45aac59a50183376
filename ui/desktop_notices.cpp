// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/desktop_notices.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>
#include <QVariantMap>
#include <algorithm>

namespace kestrel::ui {

namespace {

QString desktopFileName()
{
    const QString name = QGuiApplication::desktopFileName();
    return name.isEmpty() ? QStringLiteral("kestrel-gui") : name;
}

} // namespace

QDBusMessage notificationMessage(const QString& title, const QString& text)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(kNotificationsService), QString::fromLatin1(kNotificationsPath),
        QString::fromLatin1(kNotificationsService), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), desktopFileName());
    hints.insert(QStringLiteral("category"), QStringLiteral("transfer.complete"));
    call << QStringLiteral("Kestrel")      // app_name
         << quint32(0)                     // replaces_id: a new notice
         << QStringLiteral("kestrel")      // app_icon: the installed icon's name
         << title << text << QStringList() // no actions
         << hints << qint32(-1);           // the server's timeout
    return call;
}

QDBusMessage launcherProgressMessage(const QString& desktopFile, double progress, bool visible)
{
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kLauncherEntryPath),
                                                     QString::fromLatin1(kLauncherEntryInterface),
                                                     QStringLiteral("Update"));
    QVariantMap properties;
    properties.insert(QStringLiteral("progress"), std::clamp(progress, 0.0, 1.0));
    properties.insert(QStringLiteral("progress-visible"), visible);
    signal << QStringLiteral("application://%1.desktop").arg(desktopFile) << properties;
    return signal;
}

bool sendDesktopNotification(const QString& title, const QString& text)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    // The service may also be started by the bus for the first notice.
    const QString service = QString::fromLatin1(kNotificationsService);
    if (!bus.interface()->isServiceRegistered(service) &&
        !bus.interface()->activatableServiceNames().value().contains(service))
        return false;
    return bus.send(notificationMessage(title, text));
}

void sendTaskbarProgress(double progress, bool visible)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected())
        bus.send(launcherProgressMessage(desktopFileName(), progress, visible));
}

} // namespace kestrel::ui
