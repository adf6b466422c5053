/*
 * Writes log lines to a descriptor it was given, holding back one unfinished text and counting the
 * lines it has to drop. The constructor chooses the way out: send for a socket, a descriptor of
 * its own for a pipe or character device, otherwise the given handle. WriteLine first lets Flush
 * finish what is left in Unsent, so that a new line starts after it, and then writes through
 * WriteSome.
 */
#include "JournalWriter.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

TJournalWriter::TJournalWriter(int handle)
    : Handle(handle)
{
    struct stat file;
    if (fstat(handle, &file) != 0)
        return;
    IsSocket = S_ISSOCK(file.st_mode);
    // O_NONBLOCK on the inherited descriptor would change it for every process
    // that shares it (a terminal's shell, too); a pipe or terminal opened anew
    // has flags of its own.
    if (S_ISFIFO(file.st_mode) || S_ISCHR(file.st_mode)) {
        const QByteArray path = "/proc/self/fd/" + QByteArray::number(handle);
        OwnHandle = open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    }
}

TJournalWriter::~TJournalWriter()
{
    // Handle is left open; only the descriptor opened here is closed.
    if (OwnHandle >= 0)
        close(OwnHandle);
}

qsizetype TJournalWriter::WriteSome(const char* data, qsizetype size)
{
    ssize_t written;
    do {
        if (IsSocket)
            written = send(Handle, data, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
        else
            written = write(OwnHandle >= 0 ? OwnHandle : Handle, data, size_t(size));
    } while (written < 0 && errno == EINTR);
    return written;
}

bool TJournalWriter::Flush()
{
    while (!Unsent.isEmpty()) {
        const qsizetype written = WriteSome(Unsent.constData(), Unsent.size());
        if (written <= 0)
            return false;
        Unsent.remove(0, written);
    }
    return true;
}

void TJournalWriter::WriteLine(const QByteArray& line)
{
    if (!Flush()) {
        ++Dropped;
        return;
    }
    QByteArray text = line;
    if (Dropped > 0)
        text.prepend("<4>The journal could not keep up: " + QByteArray::number(qulonglong(Dropped))
            + " lines dropped\n");
    const qsizetype written = WriteSome(text.constData(), text.size());
    if (written < 0) {
        ++Dropped;
        return;
    }
    // Cleared once the write succeeds: an unwritten rest of the notice waits in Unsent.
    Dropped = 0;
    Unsent = text.mid(written);
}
