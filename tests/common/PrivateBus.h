#pragma once

#include <QByteArray>
#include <QList>

#include "DesktopProcess.h"

// A D-Bus daemon of the test's own, never one of the machine's buses, ended with
// the fixture (or by the kernel when the test dies). By default a session-type
// bus at an address it picks; a socket path (reachable from every network
// namespace, where an abstract socket is not) or a configuration of the test's
// own can be given, such as a system-type bus for a daemon that wants one.
class PrivateBus
{
public:
    explicit PrivateBus(const QByteArray& socketPath = {}, const QByteArray& configFile = {})
    {
        QList<QByteArray> command { "dbus-daemon", "--nofork", "--nopidfile", "--print-address={fd}" };
        command << (configFile.isEmpty() ? QByteArray("--session") : "--config-file=" + configFile);
        if (!socketPath.isEmpty())
            command << "--address=unix:path=" + socketPath;
        Address = DesktopProcess::StartReporting(command, Pid);
    }
    ~PrivateBus() { DesktopProcess::Stop(Pid); }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    QByteArray Address;

private:
    pid_t Pid = 0;
};
