/*
 * Formats a moment through the C library, in the system's time zone whatever zone the QDateTime
 * carries.
 */
#include "LocalTime.h"

#include <clocale>
#include <ctime>
#include <langinfo.h>

QString LongTimeText(const QDateTime& moment)
{
    const time_t seconds = static_cast<time_t>(moment.toSecsSinceEpoch());
    struct tm local = {};
    localtime_r(&seconds, &local);
    char text[128];
    // A text that does not fit gives length 0, hence an empty result.
    const size_t length = strftime(text, sizeof text, nl_langinfo(T_FMT), &local);
    return QString::fromLocal8Bit(text, static_cast<qsizetype>(length));
}
