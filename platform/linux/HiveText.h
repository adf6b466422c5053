#pragma once

#include "Registry.h"

#include <QByteArray>
#include <QString>
#include <vector>

// The keys of a hive file in REGEDIT4 syntax, held in memory. Names keep the bytes
// they were first written with; every lookup ignores case, as the registry does.
struct HiveName
{
    explicit HiveName(const QByteArray& bytes);
    explicit HiveName(const QString& text)
        : Bytes(text.toUtf8())
        , Text(text)
    {
    }

    bool Matches(const QString& text) const { return Text.compare(text, Qt::CaseInsensitive) == 0; }

    QByteArray Bytes; // as they stand in the file
    QString Text;
};

struct HiveValue
{
    HiveName Name;
    TRegValue Value;
};

struct HiveKey
{
    HiveName Name; // the whole path, starting with the root key
    std::vector<HiveValue> Values;

    const TRegValue* FindValue(const QString& name) const;
    void SetValue(const HiveName& name, const TRegValue& value);
};

struct Hive
{
    std::vector<HiveKey> Keys;

    // Raises ERegistryException naming the path and the first line that cannot be read.
    static Hive Parse(const QByteArray& text, const QString& path);
    QByteArray Format() const;

    const HiveKey* FindKey(const QString& name) const;
    // The key of that name, added at the end when missing.
    HiveKey& AddKey(const HiveName& name);
};

// False for a key or value name that no line of the file can hold.
bool CanStoreName(const QString& name);
