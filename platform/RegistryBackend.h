#pragma once

#include "Registry.h"

#include <QString>
#include <memory>
#include <optional>

// The store behind TRegistry, one implementation per operating system: one open
// key at a time, as a registry handle is. Keys are paths relative to
// HKEY_LOCAL_MACHINE, as TRegistry receives them.
class RegistryBackend
{
public:
    virtual ~RegistryBackend() = default;

    // True when the key exists, or was created because canCreate is set, and it
    // can be written. False when it is absent or out of reach; raises
    // ERegistryException saying why when the store cannot be read. The store is
    // read here once: ReadValue answers from what it held then.
    virtual bool OpenKey(const QString& key, bool canCreate) = 0;

    // A value of the open key; nothing when it is absent.
    virtual std::optional<TRegValue> ReadValue(const QString& name) const = 0;

    // Stores a value in the open key. Raises ERegistryException saying why when
    // it cannot be stored.
    virtual void WriteValue(const QString& name, const TRegValue& value) = 0;
};

std::unique_ptr<RegistryBackend> CreateRegistryBackend();
