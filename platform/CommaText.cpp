/*
 * Converts between a string list and one line of comma text. The writer quotes just the entries
 * the reader would otherwise split or misread, and both use the same blank test, so they agree on
 * where an entry ends. The reader moves one index forward, taking an entry and then at most one
 * comma per round.
 */
#include "CommaText.h"

namespace {

const QChar Quote = QLatin1Char('"');
const QChar Comma = QLatin1Char(',');

bool IsBlankOrControl(QChar c)
{
    return c.unicode() <= 32;
}

bool NeedsQuotes(const QString& entry)
{
    for (QChar c : entry)
        if (IsBlankOrControl(c) || c == Quote || c == Comma)
            return true;
    return false;
}

} // namespace

QString ToCommaText(const QStringList& entries)
{
    // Joined plainly, a single empty entry would give an empty text, which reads back as no
    // entries.
    if (entries.size() == 1 && entries.front().isEmpty())
        return QStringLiteral("\"\"");
    QStringList written;
    for (const QString& entry : entries) {
        if (NeedsQuotes(entry))
            written.append(Quote + QString(entry).replace(Quote, QStringLiteral("\"\"")) + Quote);
        else
            written.append(entry);
    }
    return written.join(Comma);
}

QStringList FromCommaText(const QString& text)
{
    // A zero character ends the text, as it ends a C string.
    const qsizetype zero = text.indexOf(QChar(0));
    const QString source = zero < 0 ? text : text.left(zero);
    const qsizetype end = source.size();
    qsizetype i = 0;
    auto skipBlanks = [&] {
        while (i < end && IsBlankOrControl(source[i]))
            ++i;
    };

    QStringList entries;
    skipBlanks();
    while (i < end) {
        QString entry;
        if (source[i] == Quote) {
            ++i;
            while (i < end) {
                if (source[i] == Quote) {
                    // A doubled quote stands for one: "a""b" reads as a"b.
                    if (i + 1 < end && source[i + 1] == Quote) {
                        entry += Quote;
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                entry += source[i++];
            }
        } else {
            const qsizetype start = i;
            while (i < end && !IsBlankOrControl(source[i]) && source[i] != Comma)
                ++i;
            entry = source.mid(start, i - start);
        }
        entries.append(entry);
        skipBlanks();
        // Taking just one comma keeps empty entries: a,,b gives a, an empty entry and b.
        if (i < end && source[i] == Comma) {
            ++i;
            skipBlanks();
        }
    }
    return entries;
}
