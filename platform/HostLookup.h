#pragma once

#include <QString>
#include <functional>

struct PendingLookup;

// A host name looked up through the system's resolver (hosts file, DNS, mDNS,
// as the system is set up) without blocking the event loop. The answer arrives
// later on the main thread, through the handler guard.
class THostLookup
{
public:
    THostLookup() = default;
    // A lookup under way is forgotten: its answer never arrives.
    ~THostLookup();
    THostLookup(const THostLookup&) = delete;
    THostLookup& operator=(const THostLookup&) = delete;

    // Starts a lookup of the name's IPv4 addresses; one under way is forgotten.
    void Start(const QString& name);

    // The first IPv4 address answered, dotted; or an empty address and the
    // resolver's reason, in the user's language.
    std::function<void(const QString& address, const QString& reason)> OnDone;

private:
    friend struct PendingLookup;
    void Forget();

    PendingLookup* Pending = nullptr;
};
