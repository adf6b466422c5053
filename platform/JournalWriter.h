#pragma once

#include <QByteArray>
#include <cstdint>

// Writes a service's lines to standard error without ever waiting for the
// reader: a journal or pipe that stalls must not stop the server. What cannot be
// written at once is dropped and counted, and the count is written as a line of
// its own once writing works again.
class TJournalWriter
{
public:
    explicit TJournalWriter(int handle);
    ~TJournalWriter();
    TJournalWriter(const TJournalWriter&) = delete;
    TJournalWriter& operator=(const TJournalWriter&) = delete;

    // One whole line, its newline included.
    void WriteLine(const QByteArray& line);

private:
    // Writes as much of the bytes as goes at once; the count written, or -1.
    qsizetype WriteSome(const char* data, qsizetype size);
    bool Flush();

    int Handle;
    // A descriptor of our own for a pipe or terminal, opened without blocking;
    // -1 where writes go to the handle itself.
    int OwnHandle = -1;
    bool IsSocket = false;
    // The tail of a line taken in part, which must go out before anything else.
    QByteArray Unsent;
    uint64_t Dropped = 0;
};
