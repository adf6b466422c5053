#pragma once

#include <QByteArray>
#include <QString>

// How --watch writes its lines: the text alone; a JSON object for waybar (text,
// alt, class, tooltip); or one for i3blocks (full_text, color).
enum class LineFormat { Text, Json, I3blocks };

// One line of --watch, without its line end. kind is "open", "closed" or "broken".
QByteArray WatchLine(LineFormat format, const QString& text, const QString& kind, const QString& tooltip);
