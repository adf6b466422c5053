#include "StatusTexts.h"

QString ConnectionErrorText(TErrorEvent kind, const QString& serverAddress)
{
    const QString server = QStringLiteral(" (") + serverAddress + QStringLiteral(")");
    switch (kind) {
    case eeGeneral:
        return QStringLiteral("General error") + server;
    case eeSend:
        return QStringLiteral("Send error") + server;
    // Empty text is how the caller learns that there is nothing to show.
    case eeReceive:
        return {};
    case eeConnect:
        return QStringLiteral("Connect error") + server;
    case eeDisconnect:
        return QStringLiteral("Disconnect error") + server;
    case eeAccept:
        return QStringLiteral("Accept error") + server;
    }
    return {};
}
