/*
 * Finds data files from the program's own folder, not the working directory, so the application
 * object must exist before a call.
 */
#include "DataFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString DataFilePath(const QString& name)
{
    const QDir programFolder(QCoreApplication::applicationDirPath());
    const QString beside = programFolder.filePath(name);
    if (QFileInfo::exists(beside))
        return beside;
    const QString installed
        = QDir::cleanPath(programFolder.filePath(QStringLiteral(WIREWATCH_DATA_FROM_PROGRAM "/") + name));
    return QFileInfo::exists(installed) ? installed : beside;
}
