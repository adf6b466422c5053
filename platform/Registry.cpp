/*
 * Reads and writes typed values of one open key through a platform backend. OpenKey must succeed
 * first: without it reads yield nothing and writes raise, quoting the reason the opening left in
 * Failure. Integers and strings are converted to and from bytes here and pass through ReadValue
 * and WriteValue; text counts as UTF-8 unless its bytes prove otherwise.
 */
#include "Registry.h"

#include "Exception.h"
#include "RegistryBackend.h"

#include <QStringDecoder>
#include <QtEndian>
#include <algorithm>

namespace {

bool IsUtf8(QByteArrayView bytes)
{
    // Stateless makes a sequence cut off at the end an error, instead of input that a later call
    // would continue. The decoder runs only when its result becomes a QString, so hasError must
    // come after that.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8(bytes);
    return !utf8.hasError();
}

// A string value's bytes, up to the first zero byte.
QByteArrayView TextBytes(const TRegValue& value)
{
    const qsizetype end = value.Data.indexOf('\0');
    return QByteArrayView(value.Data).first(end < 0 ? value.Data.size() : end);
}

bool IsStringType(uint32_t type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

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
    // Clears the last result first, so KeyOpen stays false if the backend raises.
    CloseKey();
    try {
        KeyOpen = Backend->OpenKey(key, canCreate);
    } catch (const ERegistryException& e) {
        Failure = e.Message;
    }
    return KeyOpen;
}

void TRegistry::CloseKey()
{
    KeyOpen = false;
    Failure.clear();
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
        throw ERegistryException(SetDataFailed(name, Failure));
    try {
        Backend->WriteValue(name, TRegValue { type, data });
    } catch (const ERegistryException& e) {
        throw ERegistryException(SetDataFailed(name, e.Message));
    }
}

std::optional<int32_t> TRegistry::ReadInteger(const QString& name) const
{
    const auto value = ReadValue(name);
    // The size check keeps the four-byte read below inside the data.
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
    // With a lone byte E9 stored, which is not valid UTF-8, a new "é" is written as E9 again,
    // while "€" (U+20AC) does not fit Latin-1 and goes out as UTF-8. Stored plain ASCII counts as
    // UTF-8.
    const auto stored = ReadValue(name);
    const bool latin1 = stored && IsStringType(stored->Type) && !IsUtf8(TextBytes(*stored))
        && std::all_of(value.begin(), value.end(), [](QChar c) { return c.unicode() < 0x100; });
    WriteValue(name, REG_SZ, latin1 ? value.toLatin1() : value.toUtf8());
}

QString RegistryText(QByteArrayView bytes)
{
    return IsUtf8(bytes) ? QString::fromUtf8(bytes) : QString::fromLatin1(bytes);
}

std::optional<QString> RegValueText(const TRegValue& value)
{
    if (!IsStringType(value.Type))
        return std::nullopt;
    return RegistryText(TextBytes(value));
}
