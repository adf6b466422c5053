#include "Exception.h"
#include "HiveText.h"
#include "RegistryBackend.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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

// HKEY_LOCAL_MACHINE as one REGEDIT4 file. Opening a key reads the file once.
// Each write takes an exclusive lock, reads the file afresh, edits the lines of
// its value and replaces the file by rename, so readers see the old file or the
// new one, and writers in other processes never lose each other's changes.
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
        Section = SectionName(key);
        Opened.reset();
        Written.reset();
        if (!CanStoreName(Section) || (canCreate && !QDir().mkpath(Folder)) || !Writable())
            return false;
        HiveText hive = Load();
        if (!hive.HasKey()) {
            if (!canCreate)
                return false;
            hive = Update([](const HiveText& current) { return current.WithKey(); });
        }
        Opened = std::move(hive);
        return true;
    }

    std::optional<TRegValue> ReadValue(const QString& name) const override
    {
        if (Written && FoldedName(Written->first) == FoldedName(name))
            return Written->second;
        return Opened ? Opened->Value(name) : std::nullopt;
    }

    void WriteValue(const QString& name, const TRegValue& value) override
    {
        if (!CanStoreName(name))
            throw ERegistryException(
                QStringLiteral("a name with a line break or a zero character cannot be stored"));
        // The file as it stood before this write holds every earlier one.
        Opened = Update([&](const HiveText& current) { return current.WithValue(name, value); });
        Written = { name, value };
    }

private:
    QString NativePath() const { return QDir::toNativeSeparators(Path); }

    ERegistryException Failure(const QString& what, int error) const
    {
        return ERegistryException(
            QStringLiteral("%1 cannot be %2 (%3)").arg(NativePath(), what, qt_error_string(error)));
    }

    // The file a write replaces: where the settings file leads when it is a
    // link, so that the link stays and its target gets the change.
    QString Target() const
    {
        QFileInfo file(Path);
        for (int hops = 0; file.isSymLink() && hops < 40; ++hops)
            file.setFile(file.symLinkTarget());
        return file.absoluteFilePath();
    }

    // Full access: the file can be replaced, which takes a writable folder.
    bool Writable() const
    {
        const QString target = Target();
        const QByteArray file = QFile::encodeName(target);
        const QByteArray folder = QFile::encodeName(QFileInfo(target).absolutePath());
        if (::access(file, F_OK) == 0)
            return ::access(file, W_OK) == 0 && ::access(folder, W_OK | X_OK) == 0;
        return errno == ENOENT && ::access(folder, W_OK | X_OK) == 0;
    }

    // The file as it stands, read for the open key; a file that does not exist
    // yet holds no keys.
    HiveText Load() const
    {
        Descriptor in(::open(QFile::encodeName(Path), O_RDONLY | O_CLOEXEC));
        if (in.Fd < 0 && errno != ENOENT)
            throw Failure(QStringLiteral("read"), errno);
        QByteArray text;
        struct stat status;
        if (in.Fd >= 0 && ::fstat(in.Fd, &status) == 0 && status.st_size > 0)
            text.reserve(qsizetype(status.st_size));
        char buffer[65536];
        while (in.Fd >= 0) {
            const ssize_t got = ::read(in.Fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw Failure(QStringLiteral("read"), errno);
            if (got == 0)
                break;
            text.append(buffer, got);
        }
        return HiveText(text, Path, Section);
    }

    // Replaces the file with the text that change makes of it, under the lock;
    // returns the file as it stood before.
    HiveText Update(const std::function<QByteArray(const HiveText&)>& change)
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
        HiveText current = Load();
        Replace(change(current));
        return current;
    }

    void Replace(const QByteArray& text)
    {
        const QString targetPath = Target();
        const QByteArray target = QFile::encodeName(targetPath);
        const QByteArray temporary = QFile::encodeName(targetPath + QStringLiteral(".new"));
        Descriptor out(::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        const auto fail = [&] {
            const int error = errno;
            ::unlink(temporary);
            return Failure(QStringLiteral("written"), error);
        };
        if (out.Fd < 0)
            throw fail();
        // A machine-wide file keeps the owner and permissions it was given, also
        // when root saves it. The owner goes first: a change of owner clears the
        // set-id bits. A user who may write another's file but not give one away
        // saves it as their own, in its group where they belong to it, as an
        // editor does, rather than lose the change.
        struct stat old;
        if (::stat(target, &old) == 0) {
            if (::fchown(out.Fd, old.st_uid, old.st_gid) != 0
                && (errno != EPERM || (::fchown(out.Fd, uid_t(-1), old.st_gid) != 0 && errno != EPERM)))
                throw fail();
            if (::fchmod(out.Fd, old.st_mode & 07777) != 0)
                throw fail();
        }
        if (!WriteAll(out.Fd, text) || ::fsync(out.Fd) != 0 || !out.Close()
            || ::rename(temporary, target) != 0)
            throw fail();

        // The rename itself is durable only once the folder is.
        Descriptor folder(::open(
            QFile::encodeName(QFileInfo(targetPath).absolutePath()), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.Fd < 0 || ::fsync(folder.Fd) != 0)
            throw Failure(QStringLiteral("written"), errno);
    }

    const QString Folder;
    const QString Path;
    QString Section; // of the open key
    std::optional<HiveText> Opened; // the file as the open key last read it
    std::optional<std::pair<QString, TRegValue>> Written; // the value written since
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
