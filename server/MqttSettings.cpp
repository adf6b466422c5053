/*
 * Reads the MQTT bridge's settings from the server's key and supplies the fixed part of its
 * history lines.
 */
#include "MqttSettings.h"

#include "Registry.h"
#include "WW_Mainform.h"

MqttSettings LoadMqttSettings()
{
    MqttSettings settings;
    TRegistry registry;
    if (!registry.OpenKey(ServerSettingsKey, false))
        return settings;
    // A value that is missing or has no text form becomes an empty string, so it does not keep the
    // others from loading.
    const auto text = [&](const char* name) {
        const auto value = registry.ReadValue(QString::fromLatin1(name));
        return value ? RegValueText(*value).value_or(QString()) : QString();
    };
    settings.Broker = text("MqttBroker");
    settings.Topic = text("MqttTopic");
    settings.User = text("MqttUser");
    settings.PasswordFile = text("MqttPasswordFile");
    settings.CaFile = text("MqttCaFile");
    settings.Tls = registry.ReadInteger(QStringLiteral("MqttTls")).value_or(0) != 0;
    return settings;
}

// The texts are padded to one width, 21 characters, so that the broker names line up.
QString MqttHistoryText(MqttEvent event)
{
    switch (event) {
    case MqttEvent::Connected:
        return QStringLiteral(" - MQTT connected to ");
    case MqttEvent::Lost:
        return QStringLiteral(" - MQTT lost         ");
    case MqttEvent::Refused:
        break;
    }
    return QStringLiteral(" - MQTT refused      ");
}
