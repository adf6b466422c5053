#include "Exception.h"
#include "HiveText.h"
#include "RegistryBackend.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <functional>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString RootKey = QStringLiteral("HKEY_LOCAL_MACHINE");

QString HiveFolder()
{
    const QString configured = qEnvironmentVariable("WIREWATCH_REGISTRY");
    if (!configured.isEmpty())
        return configured;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/wirewatch");
}

QString HivePath()
{
    return HiveFolder() + QStringLiteral("/HKEY_LOCAL_MACHINE.reg");
}

QString SectionName(const QString& key)
{
    return RootKey + QLatin1Char('\\') + key;
}

// Closes the descriptor it holds when it goes out of scope, for the paths that
// have nothing to report about the close.
struct Descriptor
{
    explicit Descriptor(int fd)
        : Fd(fd)
    {
    }
    ~Descriptor()
    {
        if (Fd >= 0)
            ::close(Fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    // Closes now and says whether everything written reached the file system.
    bool Close()
    {
        const int fd = Fd;
        Fd = -1;
        return ::close(fd) == 0;
    }

    int Fd;
};

bool WriteAll(int fd, const QByteArray& data)
{
    const char* next = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = EIO;
            return false;
        }
        next += written;
        left -= written;
    }
    return true;
}

// HKEY_LOCAL_MACHINE as one REGEDIT4 file. Each write takes an exclusive lock,
// reads the file afresh and replaces it by rename, so readers see the old file or
// the new one, and writers in other processes never lose each other's changes.
class HiveFile : public RegistryBackend
{
public:
    HiveFile()
        : Folder(HiveFolder())
        , Path(HivePath())
    {
    }

    bool OpenKey(const QString& key, bool canCreate) override
    {
        const QString section = SectionName(key);
        if (!CanStoreName(section) || (canCreate && !QDir().mkpath(Folder)) || !Writable())
            return false;
        try {
            if (Load().FindKey(section))
                return true;
            if (!canCreate)
                return false;
            Update([&](Hive& hive) { hive.AddKey(HiveName(section)); });
            return true;
        } catch (const ERegistryException&) {
            return false;
        }
    }

    std::optional<TRegValue> ReadValue(const QString& key, const QString& name) const override
    {
        try {
            const Hive hive = Load();
            const HiveKey* found = hive.FindKey(SectionName(key));
            const TRegValue* value = found ? found->FindValue(name) : nullptr;
            if (value)
                return *value;
        } catch (const ERegistryException&) {
        }
        return std::nullopt;
    }

    void WriteValue(const QString& key, const QString& name, const TRegValue& value) override
    {
        if (!CanStoreName(name))
            throw ERegistryException(
                QStringLiteral("a name with a line break or a zero character cannot be stored"));
        Update([&](Hive& hive) { hive.AddKey(HiveName(SectionName(key))).SetValue(HiveName(name), value); });
    }

private:
    QString NativePath() const { return QDir::toNativeSeparators(Path); }

    ERegistryException Failure(const QString& what, int error) const
    {
        return ERegistryException(
            QStringLiteral("%1 cannot be %2 (%3)").arg(NativePath(), what, qt_error_string(error)));
    }

    // Full access: the file can be replaced, which takes a writable folder.
    bool Writable() const
    {
        const QByteArray file = QFile::encodeName(Path);
        const QByteArray folder = QFile::encodeName(Folder);
        if (::access(file, F_OK) == 0)
            return ::access(file, W_OK) == 0 && ::access(folder, W_OK | X_OK) == 0;
        return errno == ENOENT && ::access(folder, W_OK | X_OK) == 0;
    }

    // The file as it stands; a file that does not exist yet holds no keys.
    Hive Load() const
    {
        Descriptor in(::open(QFile::encodeName(Path), O_RDONLY | O_CLOEXEC));
        if (in.Fd < 0) {
            if (errno == ENOENT)
                return Hive();
            throw Failure(QStringLiteral("read"), errno);
        }
        QByteArray text;
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(in.Fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw Failure(QStringLiteral("read"), errno);
            if (got == 0)
                break;
            text.append(buffer, got);
        }
        return Hive::Parse(text, Path);
    }

    void Update(const std::function<void(Hive&)>& change)
    {
        if (!QDir().mkpath(Folder))
            throw ERegistryException(
                QStringLiteral("the folder %1 cannot be created").arg(QDir::toNativeSeparators(Folder)));
        // The lock lives in a file of its own: the hive file itself is replaced by
        // every write, so a lock on it would not be seen by the next writer.
        Descriptor lock(
            ::open(QFile::encodeName(Path + QStringLiteral(".lock")), O_RDONLY | O_CREAT | O_CLOEXEC, 0666));
        if (lock.Fd < 0)
            throw Failure(QStringLiteral("locked"), errno);
        while (::flock(lock.Fd, LOCK_EX) != 0) {
            if (errno != EINTR)
                throw Failure(QStringLiteral("locked"), errno);
        }
        Hive hive = Load();
        change(hive);
        Replace(hive.Format());
    }

    void Replace(const QByteArray& text)
    {
        const QByteArray target = QFile::encodeName(Path);
        const QByteArray temporary = QFile::encodeName(Path + QStringLiteral(".new"));
        Descriptor out(::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        const auto fail = [&] {
            const int error = errno;
            ::unlink(temporary);
            return Failure(QStringLiteral("written"), error);
        };
        if (out.Fd < 0)
            throw fail();
        // A machine-wide file keeps the permissions it was given.
        struct stat old;
        if (::stat(target, &old) == 0 && ::fchmod(out.Fd, old.st_mode & 07777) != 0)
            throw fail();
        if (!WriteAll(out.Fd, text) || ::fsync(out.Fd) != 0 || !out.Close()
            || ::rename(temporary, target) != 0)
            throw fail();

        // The rename itself is durable only once the folder is.
        Descriptor folder(::open(QFile::encodeName(Folder), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.Fd < 0 || ::fsync(folder.Fd) != 0)
            throw Failure(QStringLiteral("written"), errno);
    }

    const QString Folder;
    const QString Path;
};

} // namespace

QString RegistryFilePath()
{
    return QDir::toNativeSeparators(HivePath());
}

std::unique_ptr<RegistryBackend> CreateRegistryBackend()
{
    return std::make_unique<HiveFile>();
}
