#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// A virtual X display of the test's own (Xvfb) with a notification area (trayer),
// for what only a window system shows. Made before the application object, which
// then runs on it; the two programs end with the fixture, each by its process id.
// A program that cannot be started ends the test at once.
class XDisplay
{
public:
    XDisplay()
    {
        int numberPipe[2];
        if (pipe(numberPipe) != 0)
            qFatal("cannot make a pipe for Xvfb");
        Server = Start({ "Xvfb", "-displayfd", QByteArray::number(numberPipe[1]), "-screen", "0", "800x600x24",
            "-nolisten", "tcp" });
        close(numberPipe[1]);
        Name = ":" + ReadLine(numberPipe[0]);
        close(numberPipe[0]);
        if (Name == ":")
            qFatal("Xvfb did not report its display");
        qputenv("DISPLAY", Name);
        qputenv("QT_QPA_PLATFORM", "xcb");
        // Neither Qt nor the program may find the machine's own session bus: the
        // icon is then embedded by XEmbed into the tray below.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/wirewatch-test-bus");
        Tray = Start({ "trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
            "--SetDockType", "false" });
    }

    ~XDisplay()
    {
        Stop(Tray);
        Stop(Server);
    }

    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // Runs xdotool on this display; true when it succeeded.
    static bool XDoTool(const QStringList& arguments)
    {
        QProcess tool;
        tool.setProcessChannelMode(QProcess::ForwardedChannels);
        tool.start("xdotool", arguments);
        if (!tool.waitForStarted())
            qFatal("cannot start xdotool");
        return tool.waitForFinished() && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
    }

    QByteArray Name;

private:
    static pid_t Start(const QList<QByteArray>& command)
    {
        QList<QByteArray> words = command;
        std::vector<char*> argv;
        for (QByteArray& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 || pid <= 0)
            qFatal("cannot start %s", argv[0]);
        return pid;
    }

    static QByteArray ReadLine(int handle)
    {
        QByteArray line;
        pollfd ready { handle, POLLIN, 0 };
        while (!line.endsWith('\n') && poll(&ready, 1, 20000) > 0) {
            char byte;
            if (read(handle, &byte, 1) != 1)
                break;
            line.append(byte);
        }
        return line.trimmed();
    }

    static void Stop(pid_t pid)
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
    }

    pid_t Server = 0;
    pid_t Tray = 0;
};
