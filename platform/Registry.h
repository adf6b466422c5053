#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

// Registry value types, with the numbers the registry itself uses.
enum : uint32_t {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
};

struct TRegValue
{
    uint32_t Type = REG_NONE;
    QByteArray Data; // the exact stored bytes
};

class RegistryBackend;

// A key of the machine-wide settings store (HKEY_LOCAL_MACHINE), opened with full
// access. Key paths are relative to the root, with single backslashes, for
// instance "SOFTWARE\\Vendor\\Product".
class TRegistry
{
public:
    TRegistry();
    ~TRegistry();
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    // Opens the key with full access, creating it when missing and canCreate is
    // set, and reads the store once for the reads that follow. False when the key
    // can be neither opened nor created, or the store cannot be read; the first
    // write then says why.
    bool OpenKey(const QString& key, bool canCreate);
    void CloseKey();
    // Why the last OpenKey failed when the store could not be read (which file,
    // which line, what is wrong); empty when it did not, or the key was only
    // out of reach.
    const QString& OpenFailure() const { return Failure; }

    // The value's type and bytes; nothing when the value is absent or no key is open.
    std::optional<TRegValue> ReadValue(const QString& name) const;

    // Writes the value with its type. Raises ERegistryException naming the value
    // when no key is open or the write fails.
    void WriteValue(const QString& name, uint32_t type, const QByteArray& data);

    // Typed forms of the two calls above.
    // A REG_DWORD as a signed 32-bit number; nothing when absent or of another type.
    std::optional<int32_t> ReadInteger(const QString& name) const;
    void WriteInteger(const QString& name, int32_t value);
    // A REG_SZ written with exactly the characters of the text, no terminating
    // zero: in UTF-8, or in Latin-1 where the value it replaces was Latin-1 text.
    void WriteString(const QString& name, const QString& value);

private:
    std::unique_ptr<RegistryBackend> Backend;
    bool KeyOpen = false;
    QString Failure;
};

// The file that holds HKEY_LOCAL_MACHINE, for messages that tell where the
// settings were looked for.
QString RegistryFilePath();

// The text of stored bytes: UTF-8, or Latin-1 where they are not valid UTF-8
// (a file from Windows is in its ANSI code page).
QString RegistryText(QByteArrayView bytes);

// The text of a string value: REG_SZ or REG_EXPAND_SZ (not expanded), ending at
// the first zero byte if there is one. Nothing for any other type.
std::optional<QString> RegValueText(const TRegValue& value);
