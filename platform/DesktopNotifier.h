#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <optional>

enum class NotificationUrgency : uint8_t { Low = 0, Normal = 1, Critical = 2 };

// One popup of the desktop's notification service.
struct TNotification
{
    QString Summary;
    QString Body;
    QString IconName; // a name in the desktop's icon theme
    NotificationUrgency Urgency = NotificationUrgency::Normal;
};

// The desktop's notification popups of one program. Each popup takes the place of
// the one shown before, so changes in quick succession leave one popup, showing the
// newest. Nothing waits for the desktop: without a notification service, or with
// one that does not answer, nothing shows and the program goes on at once.
class TDesktopNotifier : public QObject
{
public:
    // The program as the desktop knows it: its name, and its desktop entry (the
    // entry's file name without ".desktop"), by which the desktop's own
    // notification settings can mute it.
    TDesktopNotifier(const QString& appName, const QString& desktopEntry);

    void Show(const TNotification& notification);

private:
    void Send(const TNotification& notification);

    QString AppName;
    QString DesktopEntry;
    uint32_t LastId = 0; // the popup shown last, which the next one replaces
    bool Sending = false; // a popup is on its way: the next one waits for its id
    std::optional<TNotification> Waiting; // the newest popup held back meanwhile
};
