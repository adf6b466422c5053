#pragma once

#include "Ports.h"
#include "TestClient.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>
#include <memory>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

// An environment with no display, no desktop and no session bus of the machine,
// whose settings, instance lock and simulated line are in the folder.
inline QProcessEnvironment BareEnvironment(const QString& folder)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS",
             "XDG_CURRENT_DESKTOP", "BROWSER", "DEFAULT_BROWSER" })
        environment.remove(name);
    environment.insert("XDG_RUNTIME_DIR", folder);
    environment.insert("WIREWATCH_REGISTRY", folder);
    environment.insert("WIREWATCH_LINES", folder + "/lines");
    return environment;
}

// The server with --service, its standard error kept line by line (or sent to
// a file the test names).
struct ServiceProcess
{
    QProcess Process;
    QString Errors;

    ServiceProcess(const QString& program, const QString& folder, const QString& errorFile = {})
    {
        // A service runs offscreen whatever its environment asks for.
        QProcessEnvironment environment = BareEnvironment(folder);
        environment.insert("QT_QPA_PLATFORM", "xcb");
        Process.setProcessEnvironment(environment);
        if (!errorFile.isEmpty())
            Process.setStandardErrorFile(errorFile);
        Process.start(program, { "--service" });
    }
    ~ServiceProcess()
    {
        if (Process.state() != QProcess::NotRunning) {
            Process.kill();
            Process.waitForFinished();
        }
    }

    QStringList Lines()
    {
        Errors += QString::fromLocal8Bit(Process.readAllStandardError());
        return Errors.split('\n', Qt::SkipEmptyParts);
    }
    // The lines that match the whole pattern.
    QStringList Matching(const QString& pattern)
    {
        const QRegularExpression expression(QRegularExpression::anchoredPattern(pattern));
        QStringList matching;
        for (const QString& line : Lines())
            if (expression.match(line).hasMatch())
                matching.append(line);
        return matching;
    }
    bool HasLine(const QString& pattern) { return !Matching(pattern).isEmpty(); }

    [[nodiscard]] bool Signal(int signal)
    {
        const qint64 pid = Process.processId();
        return pid > 0 && ::kill(pid_t(pid), signal) == 0;
    }
    // SIGTERM, as systemd stops it; the exit code, or -1 for a crash or a hang.
    int Stop()
    {
        if (!Signal(SIGTERM) || !Process.waitForFinished(10000) || Process.exitStatus() != QProcess::NormalExit)
            return -1;
        return Process.exitCode();
    }
};

// Connects, retrying until the server listens; nothing when it never does.
inline std::unique_ptr<TestClient> ConnectedClient(uint16_t port, const char* from)
{
    std::unique_ptr<TestClient> client;
    if (!QTest::qWaitFor([&] { return (client = std::make_unique<TestClient>(port, from))->Connected; }, 10000))
        return nullptr;
    return client;
}

// A test port held by a listener of the test's own, as another server would.
struct TakenPort
{
    int Handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint16_t Port = BindTestPort(Handle, htonl(INADDR_ANY));

    TakenPort() { listen(Handle, 1); }
    ~TakenPort() { Release(); }
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;

    void Release()
    {
        if (Handle >= 0)
            close(Handle);
        Handle = -1;
    }
};
