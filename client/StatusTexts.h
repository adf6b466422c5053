#pragma once

#include "WinSocket.h"

#include <QByteArray>
#include <QString>

// The status messages the server sends: a read counts only when it is one of
// them exactly, as a whole.
inline const QByteArray LinesOpenText = "Lines open";
inline const QByteArray LinesClosedText = "Lines closed";

// What the client shows of the line and of its connection to the server.
inline const QString ConnectionOpenText = QStringLiteral("Connection open");
inline const QString ConnectionClosedText = QStringLiteral("Connection closed");
inline const QString DisconnectedText = QStringLiteral("Disconnected from server.");

// The text that tells of an error of the connection to the server at the given
// address (empty while none is established); empty for an error the client does
// not show, such as a receive error.
QString ConnectionErrorText(TErrorEvent kind, const QString& serverAddress);
