#include "Registry.h"

#include "Exception.h"
#include "RegistryBackend.h"

#include <QtEndian>

namespace {

QString SetDataFailed(const QString& name)
{
    return QStringLiteral("Failed to set data for '%1'").arg(name);
}

} // namespace

TRegistry::TRegistry()
    : Backend(CreateRegistryBackend())
{
}

TRegistry::~TRegistry() = default;

bool TRegistry::OpenKey(const QString& key, bool canCreate)
{
    CloseKey();
    if (!Backend->OpenKey(key, canCreate))
        return false;
    CurrentKey = key;
    KeyOpen = true;
    return true;
}

void TRegistry::CloseKey()
{
    CurrentKey.clear();
    KeyOpen = false;
}

std::optional<TRegValue> TRegistry::ReadValue(const QString& name) const
{
    if (!KeyOpen)
        return std::nullopt;
    return Backend->ReadValue(CurrentKey, name);
}

void TRegistry::WriteValue(const QString& name, uint32_t type, const QByteArray& data)
{
    if (!KeyOpen)
        throw ERegistryException(SetDataFailed(name));
    try {
        Backend->WriteValue(CurrentKey, name, TRegValue { type, data });
    } catch (const ERegistryException& e) {
        throw ERegistryException(SetDataFailed(name) + QStringLiteral(": ") + e.Message);
    }
}

std::optional<int32_t> TRegistry::ReadInteger(const QString& name) const
{
    const auto value = ReadValue(name);
    if (!value || value->Type != REG_DWORD || value->Data.size() != sizeof(int32_t))
        return std::nullopt;
    return qFromLittleEndian<int32_t>(value->Data.constData());
}

void TRegistry::WriteInteger(const QString& name, int32_t value)
{
    QByteArray data(sizeof(value), Qt::Uninitialized);
    qToLittleEndian(value, data.data());
    WriteValue(name, REG_DWORD, data);
}

void TRegistry::WriteString(const QString& name, const QString& value)
{
    WriteValue(name, REG_SZ, value.toUtf8());
}

std::optional<QString> RegValueText(const TRegValue& value)
{
    if (value.Type != REG_SZ && value.Type != REG_EXPAND_SZ)
        return std::nullopt;
    const qsizetype end = value.Data.indexOf('\0');
    return QString::fromUtf8(end < 0 ? value.Data : value.Data.left(end));
}
