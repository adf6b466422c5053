/*
 * Repeats OnTimer through a QTimer. Both setters end in Restart, which stops the clock and starts
 * it afresh only when enabled with a positive interval.
 */
#include "Timer.h"

#include "Application.h"

#include <algorithm>
#include <limits>

TTimer::TTimer(QObject* owner, int64_t interval)
    : QObject(owner)
    , IntervalMs(interval)
{
    // Qt's default coarse timer may be off by five percent.
    Clock.setTimerType(Qt::PreciseTimer);
    connect(&Clock, &QTimer::timeout, this, [this] {
        if (OnTimer)
            Application->Guard(OnTimer);
    });
}

void TTimer::SetInterval(int64_t milliseconds)
{
    IntervalMs = milliseconds;
    Restart();
}

void TTimer::SetEnabled(bool enabled)
{
    IsEnabled = enabled;
    Restart();
}

void TTimer::Restart()
{
    Clock.stop();
    if (!IsEnabled || IntervalMs <= 0)
        return;
    // QTimer takes an int; longer intervals wait as long as it can.
    Clock.start(static_cast<int>(std::min<int64_t>(IntervalMs, std::numeric_limits<int>::max())));
}
