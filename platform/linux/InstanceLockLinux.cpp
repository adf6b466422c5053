#include "InstanceLock.h"

#include <QDir>
#include <QLockFile>
#include <QStandardPaths>

namespace {

QString LockFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists())
        return runtime;
    return QDir::tempPath();
}

} // namespace

std::unique_ptr<TInstanceLock> TInstanceLock::Acquire(const QString& name)
{
    auto file = std::make_unique<QLockFile>(LockFolder() + QLatin1Char('/') + name + QStringLiteral(".lock"));
    // A lock left by a dead process is taken over at once, whatever its age;
    // a live holder is never treated as stale.
    file->setStaleLockTime(0);
    if (!file->tryLock(0))
        return nullptr;
    return std::unique_ptr<TInstanceLock>(new TInstanceLock(std::move(file)));
}

TInstanceLock::TInstanceLock(std::unique_ptr<QLockFile> file)
    : File(std::move(file))
{
}

TInstanceLock::~TInstanceLock()
{
    Release();
}

void TInstanceLock::Release()
{
    if (File)
        File->unlock();
}
