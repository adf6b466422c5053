#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "Ports.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// For tests that give the programs their files, or run them as processes.

// The settings file in a settings folder.
inline QString HivePath(const QString& folder)
{
    return folder + "/HKEY_LOCAL_MACHINE.reg";
}

// The file's bytes; empty when it cannot be read.
inline QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A port as a hive file's dword.
inline QByteArray DwordText(uint32_t value)
{
    return "dword:" + QByteArray::number(value, 16).rightJustified(8, '0');
}

// The server's settings with a poll every second: by default every client may
// connect.
inline QByteArray ServerSettings(
    uint16_t port, const QByteArray& restricted = "dword:00000000", const QByteArray& clients = "")
{
    return "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRAMBLE\\Wirewatch\\Server]\n\"Restricted\"="
        + restricted + "\n\"Clients\"=\"" + clients + "\"\n\"Timer\"=dword:00000001\n\"Port\"=" + DwordText(port)
        + "\n";
}

// The client's settings: the server at that port on loopback.
inline QByteArray ClientSettings(uint16_t port)
{
    return "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRAMBLE\\Wirewatch\\Client]\n\"Host\"=\"127.0.0.1\"\n\"Port\"="
        + DwordText(port) + "\n";
}

// Replaces the file whole, as an editor saving it does, so a reader never sees
// half of it.
inline void ReplaceFile(const QString& path, const QByteArray& content)
{
    QFile file(path + ".new");
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(file.fileName()));
    file.close();
    QFile::remove(path);
    if (!file.rename(path))
        qFatal("cannot replace %s", qPrintable(path));
}

// A settings folder of the test's own, named by WIREWATCH_REGISTRY while it
// lives. Without a hive text there is no settings file yet; an unreachable one
// has a plain file where the folder must be (root ignores permissions).
struct SettingsFolder
{
    QTemporaryDir Folder;

    explicit SettingsFolder(const QByteArray& hive = {}, bool reachable = true)
    {
        const QString registry = reachable ? Folder.path() : Folder.filePath("not-a-folder");
        if (!reachable)
            ReplaceFile(registry, "a plain file where the settings folder must be");
        qputenv("WIREWATCH_REGISTRY", registry.toLocal8Bit());
        if (!hive.isEmpty())
            ReplaceFile(HivePath(Folder.path()), hive);
    }
    ~SettingsFolder() { qunsetenv("WIREWATCH_REGISTRY"); }
};

// A program's environment headless (or on the given Qt platform), with its
// settings, its instance lock and, when given, its simulated line in the folder.
inline QProcessEnvironment ProgramEnvironment(
    const QString& folder, const QString& lines = {}, const QString& platform = QStringLiteral("offscreen"))
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", platform);
    environment.insert("XDG_RUNTIME_DIR", folder);
    environment.insert("WIREWATCH_REGISTRY", folder);
    if (!lines.isEmpty())
        environment.insert("WIREWATCH_LINES", lines);
    return environment;
}

// Starts a program headless (or on the given Qt platform) with its arguments,
// its settings, its instance lock and, when given, its simulated line in the
// folder. False, saying why, when it cannot be started: the test must end there.
[[nodiscard]] inline bool StartProgram(QProcess& process, const QString& program, const QString& folder,
    const QString& lines = {}, const QStringList& arguments = {},
    QProcess::ProcessChannelMode channels = QProcess::ForwardedChannels,
    const QString& platform = QStringLiteral("offscreen"))
{
    if (program.isEmpty()) {
        qWarning("no program to start: the variable that names it is not set");
        return false;
    }
    process.setProcessEnvironment(ProgramEnvironment(folder, lines, platform));
    process.setProcessChannelMode(channels);
    process.start(program, arguments);
    if (process.waitForStarted())
        return true;
    qWarning("cannot start %s: %s", qPrintable(program), qPrintable(process.errorString()));
    return false;
}

// Signals the started program itself. A process that is not running has no id,
// and 0 or below would name a whole process group: nothing is sent then.
[[nodiscard]] inline bool SendSignal(const QProcess& process, int signal)
{
    const qint64 pid = process.processId();
    return pid > 0 && ::kill(pid_t(pid), signal) == 0;
}

// SIGTERM, as systemd stops a service; the exit code, or -1 for a crash or a hang.
inline int StopWithSigterm(QProcess& process)
{
    if (!SendSignal(process, SIGTERM) || !process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

// What a program wrote to standard error so far, line by line, as the journal
// files a service's lines.
class ErrorLines
{
public:
    explicit ErrorLines(QProcess& process)
        : Process(process)
    {
    }
    QStringList operator()()
    {
        Errors += QString::fromLocal8Bit(Process.readAllStandardError());
        return Errors.split('\n', Qt::SkipEmptyParts);
    }
    bool Has(const QString& pattern) { return !Matching(pattern).isEmpty(); }
    // The lines that match the whole pattern.
    QStringList Matching(const QString& pattern)
    {
        const QRegularExpression expression(QRegularExpression::anchoredPattern(pattern));
        QStringList matching;
        for (const QString& line : (*this)())
            if (expression.match(line).hasMatch())
                matching.append(line);
        return matching;
    }

private:
    QProcess& Process;
    QString Errors;
};

// The process that holds the named instance lock in the folder, or 0. The
// kernel's lock table says, whatever the file holds; looking takes no lock.
inline qint64 LockHolder(const QString& folder, const QString& name)
{
    struct stat file;
    if (::stat(QFile::encodeName(folder + "/" + name + ".lock"), &file) != 0)
        return 0;
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"
    const QByteArray where = QByteArray::number(major(file.st_dev), 16).rightJustified(2, '0') + ':'
        + QByteArray::number(minor(file.st_dev), 16).rightJustified(2, '0') + ':'
        + QByteArray::number(qulonglong(file.st_ino));
    for (const QByteArray& line : ReadFile("/proc/locks").split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 6 && fields[1] == "FLOCK" && fields[3] == "WRITE" && fields[5] == where)
            return fields[4].toLongLong();
    }
    return 0;
}
