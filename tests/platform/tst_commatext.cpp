/*
 * Checks how a list of strings becomes one line of comma-separated text and how such a line is
 * read back. Each test runs once per row of the function with its name and _data, and fetches the
 * columns by name. Writing and reading have tables of their own because the reader also takes
 * forms that no writer row expects, such as blanks as separators. The last test chains the two.
 */
#include "CommaText.h"

#include <QTest>

class TestCommaText : public QObject
{
    Q_OBJECT
private slots:
    void writes_data();
    void writes();
    void reads_data();
    void reads();
    void roundTrips_data();
    void roundTrips();
};

void TestCommaText::writes_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << QStringList {} << "";
    // Bare empty text already stands for a list without entries, so a single empty entry needs the
    // quotes.
    QTest::newRow("one empty entry") << QStringList { "" } << "\"\"";
    QTest::newRow("plain") << QStringList { "192.168.0.2", "192.168.0.3" } << "192.168.0.2,192.168.0.3";
    QTest::newRow("blank") << QStringList { "a b", "c" } << "\"a b\",c";
    QTest::newRow("comma") << QStringList { "a,b" } << "\"a,b\"";
    QTest::newRow("double quote") << QStringList { "say \"hi\"" } << "\"say \"\"hi\"\"\"";
    QTest::newRow("control character") << QStringList { "a\tb" } << "\"a\tb\"";
    QTest::newRow("empty among others") << QStringList { "a", "", "b" } << "a,,b";
    // This shape does not survive reading: { "a", "" } is written as "a,", which reads_data
    // expects back as { "a" }. The round-trip rows therefore leave it out.
    QTest::newRow("trailing empty") << QStringList { "a", "" } << "a,";
}

void TestCommaText::writes()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, text);
    QCOMPARE(ToCommaText(entries), text);
}

void TestCommaText::reads_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("empty") << "" << QStringList {};
    QTest::newRow("only blanks") << "  \t " << QStringList {};
    QTest::newRow("pair of quotes") << "\"\"" << QStringList { "" };
    QTest::newRow("blank separates") << "10.0.0.1 10.0.0.2" << QStringList { "10.0.0.1", "10.0.0.2" };
    QTest::newRow("blanks around commas") << "  a ,  b  " << QStringList { "a", "b" };
    QTest::newRow("two commas") << "a,,b" << QStringList { "a", "", "b" };
    QTest::newRow("leading comma") << ",a" << QStringList { "", "a" };
    QTest::newRow("trailing comma lost") << "a," << QStringList { "a" };
    QTest::newRow("quoted with doubled quote") << "\"x \"\"y\"\" z\",w" << QStringList { "x \"y\" z", "w" };
    QTest::newRow("quote without end") << "\"open, ended" << QStringList { "open, ended" };
    // The closing quote ends the entry, so b starts the next one without a comma.
    QTest::newRow("text after closing quote") << "\"a\"b,c" << QStringList { "a", "b", "c" };
    // The zero is added as a QChar because a plain literal would end there when made into a
    // QString.
    QTest::newRow("zero ends the text") << QString("a,b") + QChar(0) + ",c" << QStringList { "a", "b" };
}

void TestCommaText::reads()
{
    QFETCH(QString, text);
    QFETCH(QStringList, entries);
    QCOMPARE(FromCommaText(text), entries);
}

void TestCommaText::roundTrips_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("addresses") << QStringList { "192.168.0.10", "192.168.0.9" };
    // The empty entry stands before "x", since as the last one it would be lost.
    QTest::newRow("awkward entries") << QStringList { " lead", "trail ", "a,b", "\"q\"", "", "x" };
    QTest::newRow("one empty entry") << QStringList { "" };
    QTest::newRow("none") << QStringList {};
}

void TestCommaText::roundTrips()
{
    QFETCH(QStringList, entries);
    QCOMPARE(FromCommaText(ToCommaText(entries)), entries);
}

QTEST_GUILESS_MAIN(TestCommaText)
#include "tst_commatext.moc"
