#include "RefusalLog.h"

#include <QStringList>
#include <QTest>

// What the journal hears of refused clients: a host that connects in a loop
// gets its first line and then one count per period, never a line per refusal.
class TestRefusalLog : public QObject
{
    Q_OBJECT
private slots:
    void oneAddressInALoopIsCounted();
    void periodEndsByItself();
};

namespace {

// A period that never ends by itself: the test ends it.
constexpr int Never = 24 * 3600 * 1000;

} // namespace

void TestRefusalLog::oneAddressInALoopIsCounted()
{
    QStringList written;
    TRefusalLog log(
        nullptr, [&](const QString& line) { written.append(line); }, Never);
    for (int i = 0; i < 1000; ++i)
        log.Refused("10.0.0.9", "first of 10.0.0.9");
    log.Refused("10.0.0.8", "first of 10.0.0.8");
    QCOMPARE(written, QStringList({ "first of 10.0.0.9", "first of 10.0.0.8" }));

    // Only the address that came again is counted.
    log.Summarise();
    QCOMPARE(written.mid(2), QStringList { "10.0.0.9 refused 999 more times because of restrictions." });

    log.Refused("10.0.0.9", "again");
    log.Summarise();
    QCOMPARE(written.mid(3), QStringList { "10.0.0.9 refused 1 more time because of restrictions." });

    // A period without refusals: the next one is a first again.
    log.Summarise();
    log.Summarise();
    log.Refused("10.0.0.9", "first again of 10.0.0.9");
    log.Refused("10.0.0.8", "first again of 10.0.0.8");
    QCOMPARE(written.mid(4), QStringList({ "first again of 10.0.0.9", "first again of 10.0.0.8" }));
}

void TestRefusalLog::periodEndsByItself()
{
    QStringList written;
    TRefusalLog log(
        nullptr, [&](const QString& line) { written.append(line); }, 50);
    log.Refused("10.0.0.9", "first");
    log.Refused("10.0.0.9", "second");
    QTRY_COMPARE(written, QStringList({ "first", "10.0.0.9 refused 1 more time because of restrictions." }));
}

QTEST_GUILESS_MAIN(TestRefusalLog)
#include "tst_refusallog.moc"
