#pragma once

#include "DesktopNotifier.h"

#include <QString>
#include <cstdint>

class TRegistry;

// The desktop's popup when the line opens or closes or the connection to the
// server breaks, with what the tray icon's tooltip then says. Leaving the state
// the client starts in (its first status, or a first connect that fails) brings
// none, and neither does a change that leaves the tray state as it was. Whether
// the icon can be seen makes no difference.
class TTrayNotifications
{
public:
    // "Notify" of the opened client key: a dword 0 switches the popups off; when
    // it is missing or of another type they are on.
    void ReadSettings(const TRegistry& registry);

    void TrayStateChanged(int32_t before, int32_t now, const QString& tip);

private:
    bool Enabled = true;
    TDesktopNotifier Notifier { QStringLiteral("Wirewatch Client"), QStringLiteral("wirewatch-client") };
};
