#pragma once

#include "MqttBridge.h"

#include <QString>

// The bridge's values of the server's key; an empty broker when the key cannot
// be read or names none.
MqttSettings LoadMqttSettings();

// The fixed text of the history line for a change of the bridge's state.
QString MqttHistoryText(MqttEvent event);
