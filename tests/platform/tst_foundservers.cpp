/*
 * Runs lists of resolved answers through OneServerPerName and compares the resulting servers,
 * including their order. Each answer pairs a server with a flag that tells whether it belongs to
 * this machine, which decides what becomes of a loopback address.
 */
#include "FoundServers.h"

#include <QTest>

// The answers of one search made into the list of servers: one per name.
class TestFoundServers : public QObject
{
    Q_OBJECT
private slots:
    void oneServerPerName_data();
    void oneServerPerName();
};

namespace {

// The three gateway entries differ only in their address, so they count as one server, and the
// rows show which address is kept.
const FoundServer GatewayLan { "Wirewatch on gateway", "gateway.local", "192.168.0.1", 5001 };
const FoundServer GatewayWlan { "Wirewatch on gateway", "gateway.local", "10.0.0.1", 5001 };
const FoundServer GatewayLoopback { "Wirewatch on gateway", "gateway.local", "127.0.0.1", 5001 };
const FoundServer Attic { "Wirewatch on attic", "attic.local", "192.168.0.7", 5002 };

} // namespace

void TestFoundServers::oneServerPerName_data()
{
    QTest::addColumn<QList<ResolvedService>>("answers");
    QTest::addColumn<QList<FoundServer>>("servers");

    QTest::newRow("none") << QList<ResolvedService>() << QList<FoundServer>();
    // With two usable addresses the first answer wins.
    QTest::newRow("two interfaces") << QList<ResolvedService> { { GatewayLan, false }, { GatewayWlan, false } }
                                    << QList<FoundServer> { GatewayLan };
    QTest::newRow("sorted by name") << QList<ResolvedService> { { GatewayLan, false }, { Attic, false } }
                                    << QList<FoundServer> { Attic, GatewayLan };
    // Another machine's loopback address would lead back to the machine that searches, so the
    // answer is dropped and the list stays empty.
    QTest::newRow("loopback of another machine")
        << QList<ResolvedService> { { GatewayLoopback, false } } << QList<FoundServer>();
    QTest::newRow("loopback of this machine")
        << QList<ResolvedService> { { GatewayLoopback, true } } << QList<FoundServer> { GatewayLoopback };
    // Here the first answer does not win: any other address is preferred to loopback, in either
    // order.
    QTest::newRow("this machine, loopback first")
        << QList<ResolvedService> { { GatewayLoopback, true }, { GatewayLan, true } }
        << QList<FoundServer> { GatewayLan };
    QTest::newRow("this machine, loopback last")
        << QList<ResolvedService> { { GatewayLan, true }, { GatewayLoopback, true } }
        << QList<FoundServer> { GatewayLan };
}

void TestFoundServers::oneServerPerName()
{
    QFETCH(QList<ResolvedService>, answers);
    QFETCH(QList<FoundServer>, servers);
    QCOMPARE(OneServerPerName(answers), servers);
}

QTEST_GUILESS_MAIN(TestFoundServers)
#include "tst_foundservers.moc"
