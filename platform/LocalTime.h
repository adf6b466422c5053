#pragma once

#include <QDateTime>
#include <QString>

// The time of day in the regional long time format of the C library's locale
// (for instance 14:05:09). Qt's own long format appends a time zone, which
// regional settings do not.
QString LongTimeText(const QDateTime& moment = QDateTime::currentDateTime());
