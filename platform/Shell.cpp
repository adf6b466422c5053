/*
 * Hands the address, parsed as a URL, to Qt's desktop services.
 */
#include "Shell.h"

#include <QDesktopServices>
#include <QUrl>

bool ShellOpen(const QString& address)
{
    return QDesktopServices::openUrl(QUrl(address));
}
