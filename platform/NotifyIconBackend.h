#pragma once

#include "NotifyIcon.h"

// Which kind of tray Qt will use on this desktop, one implementation per
// operating system; CurrentTrayKind keeps the answer.
TrayKind DetectTrayKind();
