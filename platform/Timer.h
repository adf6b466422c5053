#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>

// The class library's timer: ticks every Interval milliseconds while Enabled.
// Every start, and every change of the interval while enabled, waits one full
// interval before the first tick; an interval of 0 never ticks.
class TTimer : public QObject
{
    Q_OBJECT
public:
    explicit TTimer(QObject* owner, int64_t interval = 1000);

    int64_t Interval() const { return IntervalMs; }
    void SetInterval(int64_t milliseconds);
    bool Enabled() const { return IsEnabled; }
    void SetEnabled(bool enabled);

    // Whether ticks are coming, and how long until the next one (milliseconds).
    bool Active() const { return Clock.isActive(); }
    int64_t RemainingTime() const { return Clock.remainingTime(); }

    // Runs through the handler guard.
    std::function<void()> OnTimer;

private:
    void Restart();

    QTimer Clock;
    int64_t IntervalMs;
    bool IsEnabled = false;
};
