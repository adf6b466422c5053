#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstdio>
#include <unistd.h>

#include "DesktopProcess.h"
#include "PrivateBus.h"

// A virtual X display of the test's own (Xvfb), with an XEmbed notification area
// (trayer) and a window manager (openbox) when asked, for what only a window
// system shows. Qt and the program find no session bus unless a
// StatusNotifierBus is made after it.
class XDisplay
{
public:
    enum Tray { NoTray, XEmbedTray };
    enum WindowManager { NoWindowManager, Openbox };

    // The tray is as tall as a panel of that many pixels.
    explicit XDisplay(Tray tray = XEmbedTray, WindowManager manager = NoWindowManager, QByteArray size = "800x600",
        int trayHeight = 32)
    {
        Name = ":" + DesktopProcess::StartReporting({ "Xvfb", "-displayfd", "{fd}", "-screen", "0", size + "x24",
            "-nolisten", "tcp" }, ServerPid);
        qputenv("DISPLAY", Name);
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/wirewatch-test-bus");
        if (tray == XEmbedTray)
            TrayPid = DesktopProcess::Start({ "trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                "--height", QByteArray::number(trayHeight), "--SetDockType", "false" });
        if (manager == Openbox) {
            ManagerPid = DesktopProcess::Start({ "openbox", "--sm-disable" });
            // Windows mapped before it manages the screen would keep no frame. It
            // names its theme once it has loaded its settings, late in its start.
            if (!WaitFor([] { return RootProperty("_OB_THEME").contains('"'); }))
                qFatal("openbox did not take over the display");
        }
    }
    ~XDisplay()
    {
        DesktopProcess::Stop(ManagerPid);
        DesktopProcess::Stop(TrayPid);
        DesktopProcess::Stop(ServerPid);
    }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // Runs a tool such as xdotool on this display; true when it succeeded.
    static bool Run(const QString& tool, const QStringList& arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        return Ran(process, tool, arguments);
    }
    // What the tool wrote; empty when it failed.
    static QString Output(const QString& tool, const QStringList& arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        return Ran(process, tool, arguments) ? QString::fromLocal8Bit(process.readAllStandardOutput()) : QString();
    }

    // What xprop reads of a property of the root window; works before the
    // application object exists.
    static QByteArray RootProperty(const char* property)
    {
        QByteArray text;
        if (FILE* pipe = popen(QByteArray("xprop -root ").append(property).constData(), "r")) {
            char buffer[256];
            while (fgets(buffer, sizeof buffer, pipe))
                text += buffer;
            pclose(pipe);
        }
        return text;
    }

    QByteArray Name;

private:
    // Asks again every 20 ms for up to 20 s.
    template <class Condition>
    static bool WaitFor(Condition condition)
    {
        for (int attempt = 0; attempt < 1000; ++attempt) {
            if (condition())
                return true;
            usleep(20000);
        }
        return false;
    }

    static bool Ran(QProcess& process, const QString& tool, const QStringList& arguments)
    {
        process.start(tool, arguments);
        if (!process.waitForStarted())
            qFatal("cannot start %s", qPrintable(tool));
        return process.waitForFinished() && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    pid_t ServerPid = 0;
    pid_t TrayPid = 0;
    pid_t ManagerPid = 0;
};

// A session bus of the test's own with a StatusNotifierWatcher on it, as a
// desktop that shows StatusNotifierItems has; never the machine's own bus. The
// test registers its host once the application object is made.
class StatusNotifierBus
{
public:
    StatusNotifierBus()
    {
        qputenv("DBUS_SESSION_BUS_ADDRESS", Bus.Address);
        Watcher = DesktopProcess::Start({ "status-notifier-watcher" });
    }
    ~StatusNotifierBus() { DesktopProcess::Stop(Watcher); }
    StatusNotifierBus(const StatusNotifierBus&) = delete;
    StatusNotifierBus& operator=(const StatusNotifierBus&) = delete;

private:
    PrivateBus Bus;
    pid_t Watcher = 0;
};
