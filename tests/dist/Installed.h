#pragma once

#include <QDir>
#include <QProcess>
#include <QString>

// Where the install fixture put the files, and the tools that look at them.

// A path of the installed system inside the install folder, for instance
// Installed("WW_BINDIR", "WW_server").
inline QString Installed(const char* folderVariable, const QString& name = {})
{
    const QString path = qEnvironmentVariable("WW_INSTALL_ROOT") + qEnvironmentVariable(folderVariable);
    return name.isEmpty() ? path : path + '/' + name;
}

struct ToolRun
{
    bool Started = false;
    bool Finished = false;
    int ExitCode = -1;
    QString Output;
    QString Errors;
};

// Runs a tool to its end; a tool that cannot be started is reported at once.
inline ToolRun RunTool(const QString& program, const QStringList& arguments,
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(), int timeout = 120000)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ToolRun run;
    run.Started = process.waitForStarted();
    if (!run.Started) {
        run.Errors = process.errorString();
        return run;
    }
    run.Finished = process.waitForFinished(timeout);
    if (!run.Finished)
        process.kill();
    run.ExitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.Output = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.Errors = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}
