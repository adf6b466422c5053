/*
 * Keeps a count for each refused address in Untold: Refused writes the first line and counts the
 * repeats, and the timer has Summarise tell the counts. The timer runs only while Untold has
 * entries.
 */
#include "RefusalLog.h"

TRefusalLog::TRefusalLog(QObject* owner, Writer write, int periodMs)
    : QObject(owner)
    , Write(std::move(write))
{
    Period.setInterval(periodMs);
    connect(&Period, &QTimer::timeout, this, [this] { Summarise(); });
}

void TRefusalLog::Refused(const QString& address, const QString& line)
{
    const auto known = Untold.find(address);
    if (known != Untold.end()) {
        ++*known;
        return;
    }
    Untold.insert(address, 0);
    Write(line);
    if (!Period.isActive())
        Period.start();
}

// An address that stayed away for a period is forgotten, so its next refusal is
// told in full.
void TRefusalLog::Summarise()
{
    for (auto entry = Untold.begin(); entry != Untold.end();) {
        if (entry.value() == 0) {
            entry = Untold.erase(entry);
            continue;
        }
        Write(QStringLiteral("%1 refused %2 more %3 because of restrictions.")
                  .arg(entry.key())
                  .arg(entry.value())
                  .arg(entry.value() == 1 ? QStringLiteral("time") : QStringLiteral("times")));
        // Set to 0, not erased: the address stays known for another period, so a host that keeps
        // trying gets counts and not a new full line.
        entry.value() = 0;
        ++entry;
    }
    if (Untold.isEmpty())
        Period.stop();
}
