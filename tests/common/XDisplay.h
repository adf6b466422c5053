#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The programs that make up a desktop for a test, started before the application
// object and ended with their fixture, each by its own process id. A program that
// cannot be started ends the test at once; one whose test dies is ended by the
// kernel, so no X server or bus outlives a test that timed out.
namespace DesktopProcess {

inline pid_t Start(const QList<QByteArray>& command)
{
    QList<QByteArray> words = command;
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int failed[2];
    if (pipe2(failed, O_CLOEXEC) != 0)
        qFatal("cannot make a pipe for %s", argv[0]);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(failed[0]);
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && getppid() == parent)
            execvp(argv[0], argv.data());
        const int error = errno;
        [[maybe_unused]] ssize_t ignored = write(failed[1], &error, sizeof error);
        _exit(127);
    }
    close(failed[1]);
    int error = 0;
    const bool execFailed = pid > 0 && read(failed[0], &error, sizeof error) == sizeof error;
    close(failed[0]);
    if (pid <= 0 || execFailed)
        qFatal("cannot start %s: %s", argv[0], strerror(pid <= 0 ? errno : error));
    return pid;
}

// Starts a program that reports a line through the descriptor whose number it is
// given in place of "{fd}" in its arguments, and returns that line.
inline QByteArray StartReporting(QList<QByteArray> command, pid_t& pid)
{
    int report[2];
    if (pipe(report) != 0)
        qFatal("cannot make a pipe for %s", command.first().constData());
    for (QByteArray& word : command)
        word.replace("{fd}", QByteArray::number(report[1]));
    pid = Start(command);
    close(report[1]);
    QByteArray line;
    pollfd ready { report[0], POLLIN, 0 };
    while (!line.endsWith('\n') && poll(&ready, 1, 20000) > 0) {
        char byte;
        if (read(report[0], &byte, 1) != 1)
            break;
        line.append(byte);
    }
    close(report[0]);
    if (line.trimmed().isEmpty())
        qFatal("%s reported nothing", command.first().constData());
    return line.trimmed();
}

inline void Stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
}

} // namespace DesktopProcess

// A virtual X display of the test's own (Xvfb), with an XEmbed notification area
// (trayer) and a window manager (openbox) when asked, for what only a window
// system shows. Qt and the program find no session bus unless a
// StatusNotifierBus is made after it.
class XDisplay
{
public:
    enum Tray { NoTray, XEmbedTray };
    enum WindowManager { NoWindowManager, Openbox };

    explicit XDisplay(Tray tray = XEmbedTray, WindowManager manager = NoWindowManager, QByteArray size = "800x600")
    {
        Name = ":" + DesktopProcess::StartReporting({ "Xvfb", "-displayfd", "{fd}", "-screen", "0", size + "x24",
            "-nolisten", "tcp" }, ServerPid);
        qputenv("DISPLAY", Name);
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/wirewatch-test-bus");
        if (manager == Openbox) {
            ManagerPid = DesktopProcess::Start({ "openbox", "--sm-disable" });
            // Windows mapped before it manages the screen would keep no frame. It
            // names its theme once it has loaded its settings, late in its start.
            if (!WaitFor([] { return RootProperty("_OB_THEME").contains('"'); }))
                qFatal("openbox did not take over the display");
        }
        if (tray == XEmbedTray)
            TrayPid = DesktopProcess::Start({ "trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                "--height", "32", "--SetDockType", "false" });
    }
    ~XDisplay()
    {
        DesktopProcess::Stop(TrayPid);
        DesktopProcess::Stop(ManagerPid);
        DesktopProcess::Stop(ServerPid);
    }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // Runs a tool such as xdotool on this display; true when it succeeded.
    static bool Run(const QString& tool, const QStringList& arguments)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(tool, arguments);
        if (!process.waitForStarted())
            qFatal("cannot start %s", qPrintable(tool));
        return process.waitForFinished() && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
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

    pid_t ServerPid = 0;
    pid_t ManagerPid = 0;
    pid_t TrayPid = 0;
};

// A session bus of the test's own with a StatusNotifierWatcher on it, as a
// desktop that shows StatusNotifierItems has; never the machine's own bus. The
// test registers its host once the application object is made.
class StatusNotifierBus
{
public:
    StatusNotifierBus()
    {
        const QByteArray address = DesktopProcess::StartReporting(
            { "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address={fd}" }, Bus);
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        Watcher = DesktopProcess::Start({ "status-notifier-watcher" });
    }
    ~StatusNotifierBus()
    {
        DesktopProcess::Stop(Watcher);
        DesktopProcess::Stop(Bus);
    }
    StatusNotifierBus(const StatusNotifierBus&) = delete;
    StatusNotifierBus& operator=(const StatusNotifierBus&) = delete;

private:
    pid_t Bus = 0;
    pid_t Watcher = 0;
};
