#include "WatchLines.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// i3blocks has no classes to style: the colours go in the line.
QString I3blocksColor(const QString& kind)
{
    if (kind == QLatin1String("open"))
        return QStringLiteral("#40c040");
    if (kind == QLatin1String("closed"))
        return QStringLiteral("#e04040");
    return QStringLiteral("#909090");
}

} // namespace

QByteArray WatchLine(LineFormat format, const QString& text, const QString& kind, const QString& tooltip)
{
    QJsonObject line;
    switch (format) {
    case LineFormat::Text:
        return text.toUtf8();
    case LineFormat::Json:
        // waybar picks its format-icons by alt, and its style by class.
        line = { { QStringLiteral("text"), text }, { QStringLiteral("alt"), kind }, { QStringLiteral("class"), kind },
            { QStringLiteral("tooltip"), tooltip } };
        break;
    case LineFormat::I3blocks:
        line = { { QStringLiteral("full_text"), text }, { QStringLiteral("color"), I3blocksColor(kind) } };
        break;
    }
    return QJsonDocument(line).toJson(QJsonDocument::Compact);
}
