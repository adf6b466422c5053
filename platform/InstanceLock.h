#pragma once

#include <QString>
#include <memory>

// A lock named across the user's session that marks one running instance of a
// program. A holder that died, however it died, never blocks the next start.
class TInstanceLock
{
public:
    // Takes the lock; nothing when another live process holds it.
    static std::unique_ptr<TInstanceLock> Acquire(const QString& name);
    ~TInstanceLock();
    void Release();

private:
    explicit TInstanceLock(int handle);
    int Handle;
};
