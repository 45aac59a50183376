// SPDX-License-Identifier: GPL-2.0-or-later
// What the window tells the desktop over the session bus: a notification
// when a batch ends (org.freedesktop.Notifications) and the batch's
// progress on the taskbar entry (the LauncherEntry signal that docks and
// task managers read). Without a session bus, or without a notification
// service on it, the caller falls back to the tray.
#pragma once

#include <QDBusMessage>
#include <QString>

namespace kestrel::ui {

inline constexpr const char* kNotificationsService = "org.freedesktop.Notifications";
inline constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
inline constexpr const char* kLauncherEntryInterface = "com.canonical.Unity.LauncherEntry";
// The object the window's LauncherEntry signals come from.
inline constexpr const char* kLauncherEntryPath = "/org/example/kestrel/launcher";

// The Notify call: our application name and icon, the desktop entry as a
// hint, no actions, the server's own timeout.
QDBusMessage notificationMessage(const QString& title, const QString& text);
// The Update signal for the entry of `desktopFile` ("kestrel-gui"): the
// progress 0..1 and whether it is shown.
QDBusMessage launcherProgressMessage(const QString& desktopFile, double progress, bool visible);

// Sends the notification without waiting for the answer; false when no
// notification service is on the session bus (nothing was sent).
bool sendDesktopNotification(const QString& title, const QString& text);
// Emits the progress signal when there is a session bus; a desktop that
// does not listen ignores it.
void sendTaskbarProgress(double progress, bool visible);

} // namespace kestrel::ui
