// SPDX-License-Identifier: GPL-2.0-or-later
// What the window says to the desktop over the session bus: the messages
// themselves, and, on a session bus of its own (dbus-run-session), a
// notification service and a taskbar listener hearing them.
#include "ui/desktop_notices.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QtTest>

using namespace kestrel::ui;

namespace {

// Stands for the desktop's notification server.
class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QStringList summaries;
    QStringList bodies;
    QVariantMap lastHints;

public slots:
    uint Notify(const QString& appName, uint replacesId, const QString& icon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int timeout)
    {
        Q_UNUSED(appName);
        Q_UNUSED(replacesId);
        Q_UNUSED(icon);
        Q_UNUSED(actions);
        Q_UNUSED(timeout);
        summaries << summary;
        bodies << body;
        lastHints = hints;
        return uint(summaries.size());
    }
};

// Stands for a dock reading the taskbar entries' progress.
class TaskbarListener : public QObject {
    Q_OBJECT
public:
    QStringList entries;
    QList<QVariantMap> properties;

public slots:
    void update(const QString& entry, const QVariantMap& values)
    {
        entries << entry;
        properties << values;
    }
};

} // namespace

class DesktopNoticesTest : public QObject {
    Q_OBJECT
private slots:
    void notificationMessage();
    void launcherProgressMessage_data();
    void launcherProgressMessage();
    void theDesktopHearsThem();
};

void DesktopNoticesTest::notificationMessage()
{
    const QDBusMessage call = kestrel::ui::notificationMessage(
        QStringLiteral("Conversion finished"), QStringLiteral("3 of 3 jobs converted."));
    QCOMPARE(call.type(), QDBusMessage::MethodCallMessage);
    QCOMPARE(call.service(), QStringLiteral("org.freedesktop.Notifications"));
    QCOMPARE(call.path(), QStringLiteral("/org/freedesktop/Notifications"));
    QCOMPARE(call.interface(), QStringLiteral("org.freedesktop.Notifications"));
    QCOMPARE(call.member(), QStringLiteral("Notify"));
    // Notify(s app_name, u replaces_id, s app_icon, s summary, s body,
    //        as actions, a{sv} hints, i expire_timeout)
    const QList<QVariant> args = call.arguments();
    QCOMPARE(args.size(), 8);
    QCOMPARE(args.at(0).toString(), QStringLiteral("Kestrel"));
    QCOMPARE(args.at(1).typeId(), QMetaType::UInt);
    QCOMPARE(args.at(1).toUInt(), 0u);
    QCOMPARE(args.at(2).toString(), QStringLiteral("kestrel"));
    QCOMPARE(args.at(3).toString(), QStringLiteral("Conversion finished"));
    QCOMPARE(args.at(4).toString(), QStringLiteral("3 of 3 jobs converted."));
    QCOMPARE(args.at(5).toStringList(), QStringList());
    QCOMPARE(args.at(6).toMap().value(QStringLiteral("desktop-entry")).toString(),
             QStringLiteral("kestrel-gui"));
    QCOMPARE(args.at(7).typeId(), QMetaType::Int);
    QCOMPARE(args.at(7).toInt(), -1);
}

void DesktopNoticesTest::launcherProgressMessage_data()
{
    QTest::addColumn<double>("progress");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<double>("sent");
    QTest::newRow("a third") << 1.0 / 3 << true << 1.0 / 3;
    QTest::newRow("hidden") << 0.0 << false << 0.0;
    QTest::newRow("above 1") << 1.5 << true << 1.0;
    QTest::newRow("below 0") << -0.5 << true << 0.0;
}

void DesktopNoticesTest::launcherProgressMessage()
{
    QFETCH(double, progress);
    QFETCH(bool, visible);
    QFETCH(double, sent);
    const QDBusMessage signal =
        kestrel::ui::launcherProgressMessage(QStringLiteral("kestrel-gui"), progress, visible);
    QCOMPARE(signal.type(), QDBusMessage::SignalMessage);
    QCOMPARE(signal.interface(), QStringLiteral("com.canonical.Unity.LauncherEntry"));
    QCOMPARE(signal.member(), QStringLiteral("Update"));
    const QList<QVariant> args = signal.arguments();
    QCOMPARE(args.size(), 2);
    QCOMPARE(args.at(0).toString(), QStringLiteral("application://kestrel-gui.desktop"));
    const QVariantMap properties = args.at(1).toMap();
    QCOMPARE(properties.value(QStringLiteral("progress")).typeId(), QMetaType::Double);
    QCOMPARE(properties.value(QStringLiteral("progress")).toDouble(), sent);
    QCOMPARE(properties.value(QStringLiteral("progress-visible")).toBool(), visible);
}

void DesktopNoticesTest::theDesktopHearsThem()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        QSKIP("no session bus (the suite runs this test under dbus-run-session)");
    // Nobody serves notifications yet: the window falls back to its tray.
    if (!bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")))
        QVERIFY(!sendDesktopNotification(QStringLiteral("t"), QStringLiteral("b")));

    NotificationServer server;
    QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                               QDBusConnection::ExportAllSlots));
    if (!bus.registerService(QStringLiteral("org.freedesktop.Notifications")))
        QSKIP("the session bus has a notification server of its own");
    TaskbarListener listener;
    QVERIFY(bus.connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                        QStringLiteral("Update"), &listener, SLOT(update(QString, QVariantMap))));

    QVERIFY(sendDesktopNotification(QStringLiteral("Conversion ended"),
                                    QStringLiteral("1 of 3 jobs converted, 1 failed.")));
    sendTaskbarProgress(2.0 / 3, true);
    QTRY_COMPARE_WITH_TIMEOUT(server.summaries.size(), 1, 10000);
    QCOMPARE(server.summaries.first(), QStringLiteral("Conversion ended"));
    QCOMPARE(server.bodies.first(), QStringLiteral("1 of 3 jobs converted, 1 failed."));
    QCOMPARE(server.lastHints.value(QStringLiteral("desktop-entry")).toString(),
             QStringLiteral("kestrel-gui"));
    QTRY_COMPARE_WITH_TIMEOUT(listener.entries.size(), 1, 10000);
    QCOMPARE(listener.entries.first(), QStringLiteral("application://kestrel-gui.desktop"));
    QCOMPARE(listener.properties.first().value(QStringLiteral("progress")).toDouble(), 2.0 / 3);
    QVERIFY(listener.properties.first().value(QStringLiteral("progress-visible")).toBool());
    bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
}

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("kestrel-gui"));
    DesktopNoticesTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "desktop_notices_test.moc"
