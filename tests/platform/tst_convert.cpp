/*
 * Checks the conversion of text to a 32-bit integer along with the stricter question whether the
 * text is a plain integer. One table serves both, because a text may convert without being plain.
 * The throwing variant is checked apart, for the wording of its error.
 */
#include "Convert.h"
#include "Exception.h"

#include <QTest>

class TestConvert : public QObject
{
    Q_OBJECT
private slots:
    void numbers_data();
    void numbers();
    void failedConversionNamesTheText();
};

void TestConvert::numbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("converts");
    QTest::addColumn<int>("value");
    // Plain means written just as the number itself would be: "05001", "+5001" and "-0" convert
    // but are not plain.
    QTest::addColumn<bool>("plain");
    QTest::newRow("port") << "5001" << true << 5001 << true;
    QTest::newRow("zero") << "0" << true << 0 << true;
    QTest::newRow("negative") << "-1" << true << -1 << true;
    QTest::newRow("beyond TCP ports") << "99999" << true << 99999 << true;
    QTest::newRow("largest") << "2147483647" << true << 2147483647 << true;
    // The literal -2147483648 would have a wider type than int and not match the column, hence the
    // macro and the cast.
    QTest::newRow("smallest") << "-2147483648" << true << int(INT32_MIN) << true;
    // One above the largest value has to fail, not wrap round to a negative number.
    QTest::newRow("beyond 32 bits") << "2147483648" << false << 0 << false;
    QTest::newRow("far beyond 32 bits") << "99999999999999999999" << false << 0 << false;
    QTest::newRow("leading zero") << "05001" << true << 5001 << false;
    QTest::newRow("plus sign") << "+5001" << true << 5001 << false;
    QTest::newRow("leading blank") << " 5001" << true << 5001 << false;
    // 1389 in base 16 is 4096 + 768 + 128 + 9 = 5001.
    QTest::newRow("hexadecimal") << "$1389" << true << 5001 << false;
    QTest::newRow("minus zero") << "-0" << true << 0 << false;
    QTest::newRow("empty") << "" << false << 0 << false;
    QTest::newRow("trailing letter") << "5001x" << false << 0 << false;
    QTest::newRow("trailing blank") << "5001 " << false << 0 << false;
    QTest::newRow("sign alone") << "-" << false << 0 << false;
}

void TestConvert::numbers()
{
    QFETCH(QString, text);
    QFETCH(bool, converts);
    QFETCH(int, value);
    QFETCH(bool, plain);
    const auto converted = TryStrToInt(text);
    QCOMPARE(converted.has_value(), converts);
    // Where no conversion is expected there is no result to dereference, and the row's 0 is only a
    // filler.
    if (converts)
        QCOMPARE(*converted, value);
    QCOMPARE(IsPlainInteger(text), plain);
}

void TestConvert::failedConversionNamesTheText()
{
    try {
        StrToInt("5001x");
        QFAIL("no error raised");
    } catch (const EConvertError& error) {
        QCOMPARE(error.Message, QString("'5001x' is not a valid integer value"));
    }
}

QTEST_GUILESS_MAIN(TestConvert)
#include "tst_convert.moc"
