#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The programs that make up a desktop (or a bus) for a test, started before the application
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
