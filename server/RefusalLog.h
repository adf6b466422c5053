#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

// Tells the journal of refused clients so that a host that connects in a loop
// cannot flood it: an address's first refusal goes out as its line, later ones
// are counted and told as one line per period.
class TRefusalLog : public QObject
{
    Q_OBJECT
public:
    using Writer = std::function<void(const QString& line)>;

    TRefusalLog(QObject* owner, Writer write, int periodMs = 60000);

    void Refused(const QString& address, const QString& line);
    // The end of a period: each address refused again in it gets its count.
    void Summarise();

private:
    Writer Write;
    QTimer Period;
    // The addresses refused in this period, with the refusals not yet told.
    QHash<QString, qint64> Untold;
};
