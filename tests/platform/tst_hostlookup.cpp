#include "HostLookup.h"

#include "TestApplication.h"

#include <QTest>

#include <memory>
#include <netdb.h>

// THostLookup: the answers of the system's resolver, from the event loop.
class TestHostLookup : public QObject
{
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
    void forgottenLookupsAreNeverAnswered();
};

namespace {

struct Answer
{
    bool Arrived = false;
    QString Address;
    QString Reason;
};

void Record(THostLookup& lookup, Answer& answer)
{
    lookup.OnDone = [&answer](const QString& address, const QString& reason) {
        QVERIFY(!answer.Arrived);
        answer = { true, address, reason };
    };
}

} // namespace

void TestHostLookup::answers_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("failed");

    QTest::newRow("hosts file") << "localhost" << "127.0.0.1" << false;
    QTest::newRow("dotted address") << "127.0.0.2" << "127.0.0.2" << false;
    QTest::newRow("no such name") << "wirewatch.invalid" << QString() << true;
    QTest::newRow("empty") << "" << QString() << true;
}

void TestHostLookup::answers()
{
    QFETCH(QString, name);
    QFETCH(QString, address);
    QFETCH(bool, failed);

    THostLookup lookup;
    Answer answer;
    Record(lookup, answer);
    lookup.Start(name);
    // Never from within Start.
    QVERIFY(!answer.Arrived);
    QTRY_VERIFY(answer.Arrived);
    QCOMPARE(answer.Address, address);
    QCOMPARE(answer.Reason.isEmpty(), !failed);
}

// A lookup given up for another, or whose owner has gone, says nothing.
void TestHostLookup::forgottenLookupsAreNeverAnswered()
{
    Answer replaced, gone;
    THostLookup lookup;
    Record(lookup, replaced);
    lookup.Start("wirewatch.invalid");
    lookup.Start("localhost");
    {
        auto destroyed = std::make_unique<THostLookup>();
        Record(*destroyed, gone);
        destroyed->Start("localhost");
    }
    QTRY_VERIFY(replaced.Arrived);
    QCOMPARE(replaced.Address, "127.0.0.1");
    // The others' answers come from the same resolver, long before this one's.
    Answer last;
    THostLookup after;
    Record(after, last);
    after.Start("localhost");
    QTRY_VERIFY(last.Arrived);
    QVERIFY(!gone.Arrived);
}

WW_TEST_MAIN(TestHostLookup)
#include "tst_hostlookup.moc"
