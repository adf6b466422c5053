#pragma once

#include <QString>
#include <QStringList>

// The class library's comma text: entries separated by commas, an entry quoted
// when it holds a blank, a control character, a double quote or a comma.
QString ToCommaText(const QStringList& entries);
// Reading splits on commas and on unquoted blanks; every list written reads back
// the same, except that an empty last entry of two or more is lost.
QStringList FromCommaText(const QString& text);
