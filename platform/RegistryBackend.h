#pragma once

#include "Registry.h"

#include <QString>
#include <memory>
#include <optional>

// The store behind TRegistry, one implementation per operating system. Keys are
// paths relative to HKEY_LOCAL_MACHINE, as TRegistry receives them.
class RegistryBackend
{
public:
    virtual ~RegistryBackend() = default;

    // True when the key exists, or was created because canCreate is set, and it
    // can be written.
    virtual bool OpenKey(const QString& key, bool canCreate) = 0;

    // Nothing when the key or the value is absent or the store cannot be read.
    virtual std::optional<TRegValue> ReadValue(const QString& key, const QString& name) const = 0;

    // Raises ERegistryException saying why when the value cannot be stored.
    virtual void WriteValue(const QString& key, const QString& name, const TRegValue& value) = 0;
};

std::unique_ptr<RegistryBackend> CreateRegistryBackend();
