#pragma once

#include <QString>

// A file the program loads at run time: beside the program first (a build tree,
// or a copy unpacked anywhere), then in the installed data folder that lies at
// the same place relative to the program. When neither holds it, the path beside
// the program, so that a message names where it was looked for first.
QString DataFilePath(const QString& name);
