/*
 * Checks that the registry's file stays whole when several processes write it at once and when the
 * disk is full. For the first case the test starts its own binary as two writers and keeps reading
 * meanwhile; for the second it mounts a tiny file system over the registry folder and fills it.
 * The environment variable set in init leads the registry to a temporary folder, and the writer
 * processes inherit it.
 */
#include "Exception.h"
#include "Registry.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// Started with this argument, the test binary is one of the competing writers.
const char WriterArgument[] = "--hive-writer";
// The writers and the final check of their values both go by this count and by ValueName.
const int WritesPerProcess = 200;

QString ValueName(int i)
{
    return QStringLiteral("V%1").arg(i);
}

// The result becomes the exit code of the process: 0 when all values are written, 1 after an
// exception, 2 when the key does not open. The parent accepts only 0.
int RunWriter(const QString& key)
{
    try {
        TRegistry registry;
        if (!registry.OpenKey(key, true))
            return 2;
        for (int i = 0; i < WritesPerProcess; ++i)
            registry.WriteInteger(ValueName(i), i);
        return 0;
    } catch (const Exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

QByteArray FileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes until the file system refuses, then gives back the given number of bytes.
void FillLeaving(const QString& path, qsizetype freeBytes)
{
    const int fd = ::open(QFile::encodeName(path), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    QVERIFY2(fd >= 0, strerror(errno));
    const QByteArray block(4096, 'x');
    off_t size = 0;
    for (ssize_t written; (written = ::write(fd, block.constData(), block.size())) > 0;)
        size += written;
    // Kept at once, because ftruncate and close may overwrite errno.
    const int error = errno;
    // Rounds down to whole blocks before making room: with 61440 bytes written and 4096 to leave
    // free, 57344 are kept.
    const off_t kept = (size / block.size()) * block.size() - freeBytes;
    const bool truncated = kept >= 0 && ::ftruncate(fd, kept) == 0;
    ::close(fd);
    // A failed check returns from this function only, so it comes after the close, and the caller
    // has to ask whether the test has failed.
    QCOMPARE(error, ENOSPC);
    QVERIFY(truncated);
}

// A small tmpfs over a folder, unmounted however the test ends.
struct SmallTmpfs
{
    // The members are initialised in the order of their declaration: the path is ready for mount,
    // and errno is read straight after it.
    explicit SmallTmpfs(const QString& folder)
        : Folder(QFile::encodeName(folder))
        , Mounted(::mount("tmpfs", Folder.constData(), "tmpfs", 0, "size=64k") == 0)
        , Error(Mounted ? 0 : errno)
    {
    }
    ~SmallTmpfs()
    {
        // A detached unmount succeeds even while a file in the folder is still open.
        if (Mounted)
            ::umount2(Folder.constData(), MNT_DETACH);
    }

    const QByteArray Folder;
    const bool Mounted;
    const int Error;
};

} // namespace

class TestHiveFaults : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void concurrentWritersLoseNothing();
    void fullDiskKeepsOldFile_data();
    void fullDiskKeepsOldFile();

private:
    std::unique_ptr<QTemporaryDir> Folder;
};

// Runs before each test and each data row, so none sees the registry of another.
void TestHiveFaults::init()
{
    Folder = std::make_unique<QTemporaryDir>();
    QVERIFY(Folder->isValid());
    qputenv("WIREWATCH_REGISTRY", QFile::encodeName(Folder->path()));
}

void TestHiveFaults::concurrentWritersLoseNothing()
{
    const QString watched = QStringLiteral("SOFTWARE\\Watched");
    {
        TRegistry registry;
        QVERIFY(registry.OpenKey(watched, true));
        // The writers leave this key alone, so a reader that does not find 42 has met a damaged or
        // incomplete file.
        registry.WriteInteger(QStringLiteral("Mark"), 42);
    }

    // With a key for each writer neither may replace the other's values. One that saved an
    // outdated copy of the file would drop them, and the check at the end would find the gap.
    const QStringList keys { QStringLiteral("SOFTWARE\\First"), QStringLiteral("SOFTWARE\\Second") };
    std::vector<std::unique_ptr<QProcess>> writers;
    for (const QString& key : keys) {
        auto& writer = writers.emplace_back(std::make_unique<QProcess>());
        writer->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        writer->start(QCoreApplication::applicationFilePath(), { QString::fromLatin1(WriterArgument), key });
        QVERIFY(writer->waitForStarted());
    }

    // While they write, every read sees a whole file: the old one or the new one.
    const auto running = [&] {
        return std::any_of(writers.begin(), writers.end(),
            [](const auto& writer) { return writer->state() != QProcess::NotRunning; });
    };
    while (running()) {
        TRegistry reader;
        QVERIFY(reader.OpenKey(watched, false));
        QCOMPARE(reader.ReadInteger(QStringLiteral("Mark")), 42);
        // QProcess notices the end of a process through events; without this call the loop would
        // not end.
        QCoreApplication::processEvents();
    }

    for (const auto& writer : writers) {
        // An exit code means something only after a normal exit, so the status comes first.
        QCOMPARE(writer->exitStatus(), QProcess::NormalExit);
        QCOMPARE(writer->exitCode(), 0);
    }
    TRegistry registry;
    for (const QString& key : keys) {
        QVERIFY(registry.OpenKey(key, false));
        for (int i = 0; i < WritesPerProcess; ++i)
            QCOMPARE(registry.ReadInteger(ValueName(i)), i);
    }
}

void TestHiveFaults::fullDiskKeepsOldFile_data()
{
    QTest::addColumn<qsizetype>("freeBytes");
    // The two rows make the write fail at different points: with no free page at all, or after
    // some of the data has found room.
    QTest::newRow("no room at all") << qsizetype(0);
    QTest::newRow("room for part of the file") << qsizetype(4096);
}

void TestHiveFaults::fullDiskKeepsOldFile()
{
    QFETCH(qsizetype, freeBytes);

    if (::geteuid() != 0)
        QSKIP("Mounting a small tmpfs to fill up takes root");
    const QString mountPoint = Folder->path();
    // Mounted over the folder the registry already points to, so it has to be in place before the
    // first write.
    const SmallTmpfs disk(mountPoint);
    if (!disk.Mounted)
        QSKIP(qPrintable(QStringLiteral("Cannot mount a small tmpfs: %1")
                             .arg(QString::fromLocal8Bit(strerror(disk.Error)))));

    const QString key = QStringLiteral("SOFTWARE\\BRAMBLE\\Wirewatch\\Server");
    const QString hive = mountPoint + QStringLiteral("/HKEY_LOCAL_MACHINE.reg");
    TRegistry registry;
    QVERIFY(registry.OpenKey(key, true));
    registry.WriteInteger(QStringLiteral("Port"), 5001);
    const QByteArray before = FileBytes(hive);

    FillLeaving(mountPoint + QStringLiteral("/filler"), freeBytes);
    if (QTest::currentTestFailed())
        return;
    // Listed once the filler exists and with hidden files, so that a temporary file left by the
    // failed write shows up as an extra name.
    const QStringList entries
        = QDir(mountPoint).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    // The new file is several pages long, more than any room left.
    const QByteArray large(16384, '\x5a');
    try {
        registry.WriteValue(QStringLiteral("Blob"), REG_BINARY, large);
        QFAIL("the write was reported as done");
    } catch (const ERegistryException& e) {
        QVERIFY2(
            e.Message.startsWith(QStringLiteral("Failed to set data for 'Blob'")), qPrintable(e.Message));
    }

    QCOMPARE(FileBytes(hive), before);
    QCOMPARE(QDir(mountPoint).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), entries);
    // A new object opens the key again, so the check does not rest on the one whose write failed.
    TRegistry reader;
    QVERIFY(reader.OpenKey(key, false));
    QCOMPARE(reader.ReadInteger(QStringLiteral("Port")), 5001);
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Decided before QtTest sees the arguments, which would not know this one. The third argument
    // is the key to write.
    if (argc == 3 && qstrcmp(argv[1], WriterArgument) == 0)
        return RunWriter(QString::fromLocal8Bit(argv[2]));
    TestHiveFaults test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_hivefaults.moc"
