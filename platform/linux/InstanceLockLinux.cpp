#include "InstanceLock.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

QString LockFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists())
        return runtime;
    return QDir::tempPath();
}

// For a person who looks: who holds it. Nothing depends on it.
void WriteHolder(int handle)
{
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(handle, 0) == 0)
        (void)!::pwrite(handle, pid.constData(), size_t(pid.size()), 0);
}

} // namespace

std::unique_ptr<TInstanceLock> TInstanceLock::Acquire(const QString& name)
{
    // The kernel's lock goes with its holder, however that ends, so whatever a
    // dead holder left in the file blocks nothing. Another user's link in a
    // shared temporary folder is not followed.
    const QByteArray path
        = QFile::encodeName(LockFolder() + QLatin1Char('/') + name + QStringLiteral(".lock"));
    const int handle = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (handle < 0)
        return nullptr;
    int locked;
    while ((locked = ::flock(handle, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) { }
    if (locked != 0) {
        ::close(handle);
        return nullptr;
    }
    WriteHolder(handle);
    return std::unique_ptr<TInstanceLock>(new TInstanceLock(handle));
}

TInstanceLock::TInstanceLock(int handle)
    : Handle(handle)
{
}

TInstanceLock::~TInstanceLock()
{
    Release();
}

void TInstanceLock::Release()
{
    if (Handle < 0)
        return;
    ::close(Handle);
    Handle = -1;
}
