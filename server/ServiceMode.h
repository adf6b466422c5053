#pragma once

#include <QString>

// What a service tells the journal when its settings cannot be loaded: where
// they are looked for, what they must hold and, when given, which line of the
// file cannot be read.
QString MissingSettingsText(const QString& fileError);
