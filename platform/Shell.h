#pragma once

#include <QString>

// Asks the desktop to open an address with its default handler, as the shell's
// "open" verb does. False when the desktop could not do it.
bool ShellOpen(const QString& address);
