#include "Registry.h"

#include "Exception.h"
#include "RegistryBackend.h"

#include <QtEndian>

namespace {

QString SetDataFailed(const QString& name, const QString& reason)
{
    const QString failed = QStringLiteral("Failed to set data for '%1'").arg(name);
    return reason.isEmpty() ? failed : failed + QStringLiteral(": ") + reason;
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
    try {
        KeyOpen = Backend->OpenKey(key, canCreate);
    } catch (const ERegistryException& e) {
        OpenFailure = e.Message;
    }
    return KeyOpen;
}

void TRegistry::CloseKey()
{
    KeyOpen = false;
    OpenFailure.clear();
}

std::optional<TRegValue> TRegistry::ReadValue(const QString& name) const
{
    if (!KeyOpen)
        return std::nullopt;
    return Backend->ReadValue(name);
}

void TRegistry::WriteValue(const QString& name, uint32_t type, const QByteArray& data)
{
    if (!KeyOpen)
        throw ERegistryException(SetDataFailed(name, OpenFailure));
    try {
        Backend->WriteValue(name, TRegValue { type, data });
    } catch (const ERegistryException& e) {
        throw ERegistryException(SetDataFailed(name, e.Message));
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
