/*
 * Checks how the settings get from the registry key into the main window and the dialog at start,
 * and back into the key when Button1 closes the dialog. Each test builds fresh windows from a hive
 * text, types into the dialog's boxes and compares the main window's members, the hive file and
 * the message boxes shown. Answers to boxes are queued with SetNextAnswer and have to be there
 * before the step that raises the box, which for errors at start means before ClientWindows is
 * constructed.
 */
#include "ClientWindows.h"
#include "TestApplication.h"
#include "TestServer.h"

#include "Registry.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

class TestClientSettings : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void loads_data();
    void loads();
    void closeStoresBothValues();
    void closeWithAnEmptyAddressStoresAnEmptyHost();
    void portTextIsChecked_data();
    void portTextIsChecked();
    void closeWithAPortTextThatIsNoNumber();
    void unreachableKeyNamesTheValue();
    void unreadableLineOfTheKeyIsNamed();

private:
    // Where the complete settings point: connecting succeeds and nothing is sent.
    TestServer Listening;
};

void TestClientSettings::init()
{
    // QtTest calls init before every data row too. Application outlives the rows, so boxes left in
    // its record would be counted in the next one.
    Application->AnsweredBoxes.clear();
}

void TestClientSettings::loads_data()
{
    QTest::addColumn<QByteArray>("hive");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("boxes"); // an attempt with an empty address fails at once

    const int port = Listening.Port;
    QTest::newRow("complete") << ServerAt(port) << true << true << "127.0.0.1" << port << 0;
    QTest::newRow("no key") << QByteArray() << true << false << "" << 5001 << 0;
    // Without a port the readable Host is dropped as well: the address stays empty and the dialog
    // opens at start.
    QTest::newRow("Host without Port") << ClientKeyText("\"Host\"=\"127.0.0.1\"\n") << true << false << "" << 5001
                                       << 0;
    // A missing Host, unlike a missing Port, does not stop the load. It counts as an empty
    // address, so the start tries to connect and fails with two boxes. The dword 00001389 is 5001
    // in decimal.
    QTest::newRow("Port without Host") << ClientKeyText("\"Port\"=dword:00001389\n") << true << true << "" << 5001
                                       << 2;
    QTest::newRow("Host of size 0") << ClientKeyText("\"Host\"=\"\"\n\"Port\"=dword:00001389\n") << true << true << ""
                                    << 5001 << 2;
    // hex(2) is the registry text form of REG_EXPAND_SZ, which is accepted like a plain string.
    // The port is padded to the eight hex digits of a dword: 5001 would give 00001389.
    QTest::newRow("Host unexpanded") << ClientKeyText("\"Host\"=hex(2):31,32,37,2e,30,2e,30,2e,31,00\n\"Port\"=dword:"
                                         + QByteArray::number(port, 16).rightJustified(8, '0') + "\n")
                                     << true << true << "127.0.0.1" << port << 0;
    // A Host of the wrong type is treated more strictly than a missing one: nothing is loaded, so
    // no attempt is made and no box appears.
    QTest::newRow("Host of another type") << ClientKeyText("\"Host\"=dword:00000001\n\"Port\"=dword:00001389\n")
                                          << true << false << "" << 5001 << 0;
    QTest::newRow("Port as text") << ClientKeyText("\"Host\"=\"127.0.0.1\"\n\"Port\"=\"5001\"\n") << true << false
                                  << "" << 5001 << 0;
    // The port is 0 here, while a key that is merely missing gives 5001.
    QTest::newRow("key unreachable") << QByteArray() << false << false << "" << 0 << 0;
    // Tabs, spaces around the equals sign, a CRLF ending and upper-case DWORD must all be
    // tolerated.
    const QByteArray byHand = "\t\"Host\" = \"127.0.0.1\" \r\n\"Port\"=DWORD:"
        + QByteArray::number(port, 16).rightJustified(8, '0') + "\t\n";
    QTest::newRow("edited by hand") << ClientKeyText(byHand) << true << true << "127.0.0.1" << port << 0;
}

void TestClientSettings::loads()
{
    QFETCH(QByteArray, hive);
    QFETCH(bool, reachable);
    QFETCH(bool, loaded);
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(int, boxes);
    // Rows that expect boxes need both answers queued now, because the attempt is made and fails
    // while the windows are being constructed.
    for (int i = 0; i < boxes; ++i)
        Application->SetNextAnswer(mrOk);
    ClientWindows client(hive, reachable);
    QCOMPARE(client.Main->SettingsLoaded, loaded);
    QCOMPARE(client.Main->ServerAddress, address);
    QCOMPARE(client.Main->ServerPort, port);
    // The dialog opens by itself exactly when the settings could not be loaded.
    QCOMPARE(client.ConfigShownAtStart, !loaded);
    QCOMPARE(client.Config->IPEdit->text(), address);
    QCOMPARE(client.Config->PortEdit->text(), QString::number(port));
    QCOMPARE(Application->AnsweredBoxes.size(), boxes);
    if (boxes) {
        QCOMPARE(Application->AnsweredBoxes[0].Caption, QString("Disconnected"));
        QCOMPARE(Application->AnsweredBoxes[1].Caption, QString("Wirewatch Client"));
        QCOMPARE(client.Main->Disconnect1->text(), QString("Connect"));
    }
}

void TestClientSettings::closeStoresBothValues()
{
    ClientWindows client;
    client.Config->IPEdit->setText("127.0.0.9");
    client.Config->PortEdit->setText("-1");
    client.Config->Button1->click();
    // The whole file is compared, so the order of the values counts and nothing else may be
    // written. The port -1 is stored as its 32-bit pattern, ffffffff, and stays -1 in the main
    // window.
    QCOMPARE(ReadFile(HivePath(client.Folder.path())),
        ClientKeyText("\"Host\"=\"127.0.0.9\"\n\"Port\"=dword:ffffffff\n"));
    QCOMPARE(client.Main->ServerAddress, QString("127.0.0.9"));
    QCOMPARE(client.Main->ServerPort, -1);
    QVERIFY(client.Main->Timer1->Enabled());
    // Storing the settings does not set this flag; it keeps the outcome of the load at start.
    QVERIFY(!client.Main->SettingsLoaded);
}

void TestClientSettings::closeWithAnEmptyAddressStoresAnEmptyHost()
{
    ClientWindows client;
    client.Config->Button1->click();
    TRegistry registry;
    QVERIFY(registry.OpenKey(ClientSettingsKey, false));
    const auto host = registry.ReadValue("Host");
    QVERIFY(host);
    QCOMPARE(host->Type, uint32_t(REG_SZ));
    // An empty address is written as a string value without a single data byte, not even a closing
    // zero, rather than being left out.
    QCOMPARE(host->Data.size(), 0);
    QCOMPARE(registry.ReadInteger("Port"), 5001);
    // With no address there is nothing to connect to, so the timer is not started.
    QVERIFY(!client.Main->Timer1->Enabled());
}

void TestClientSettings::portTextIsChecked_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("port") << "5002" << true;
    QTest::newRow("zero") << "0" << true;
    QTest::newRow("negative") << "-1" << true;
    // The text is checked for being an integer, not for being a usable port: 123456 is above 65535
    // and still passes. The range is checked only when connecting.
    QTest::newRow("beyond TCP ports") << "123456" << true;
    // This is 2 to the power of 32, one more than 32 bits can hold.
    QTest::newRow("beyond 32 bits") << "4294967296" << false;
    QTest::newRow("leading zero") << "05001" << false;
    QTest::newRow("trailing letter") << "5001x" << false;
    QTest::newRow("empty") << "" << false;
}

void TestClientSettings::portTextIsChecked()
{
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    ClientWindows client;
    client.Config->PortEdit->setText(text);
    Application->SetNextAnswer(mrOk);
    client.Config->PortEditExit();
    if (accepted) {
        QCOMPARE(client.Config->PortEdit->text(), text);
        QCOMPARE(Application->AnsweredBoxes.size(), 0);
        Application->AnsweredBoxes.clear();
        return;
    }
    // A refused text does not stay in the box; 5001 takes its place.
    QCOMPARE(client.Config->PortEdit->text(), QString("5001"));
    QCOMPARE(Application->AnsweredBoxes.size(), 1);
    QCOMPARE(Application->AnsweredBoxes[0].Text, QString("Port number has to be an integer value."));
    QCOMPARE(Application->AnsweredBoxes[0].Caption, QString("Error"));
    QVERIFY(Application->AnsweredBoxes[0].Icon == BoxIcon::Information);
}

void TestClientSettings::closeWithAPortTextThatIsNoNumber()
{
    ClientWindows client(ClientKeyText("\"Host\"=\"127.0.0.1\"\n"));
    const QByteArray before = ReadFile(HivePath(client.Folder.path()));
    client.Config->IPEdit->setText("127.0.0.2");
    // The click on Button1 comes without a call of PortEditExit, so closing has to cope with the
    // bad text itself, and its message differs from the one of that check.
    client.Config->PortEdit->setText("50x");
    Application->SetNextAnswer(mrOk);
    client.Config->Button1->click();
    QCOMPARE(Application->AnsweredBoxes.size(), 1);
    QCOMPARE(Application->AnsweredBoxes[0].Text, QString("'50x' is not a valid integer value."));
    // The bad port stops the whole close: the new address, valid in itself, reaches neither the
    // main window nor the hive file.
    QCOMPARE(client.Main->ServerAddress, QString());
    QCOMPARE(ReadFile(HivePath(client.Folder.path())), before);
    QVERIFY(!client.Main->Timer1->Enabled());
}

void TestClientSettings::unreachableKeyNamesTheValue()
{
    ClientWindows client(QByteArray(), false);
    client.Config->IPEdit->setText("127.0.0.1");
    Application->SetNextAnswer(mrOk);
    client.Config->Button1->click();
    QCOMPARE(Application->AnsweredBoxes.size(), 1);
    // Host is the value named, so storing stops there and does not go on to complain about Port.
    QVERIFY2(Application->AnsweredBoxes[0].Text.contains("'Host'"), qPrintable(Application->AnsweredBoxes[0].Text));
    // Unlike with a bad port text, the main window has already taken the address when storing
    // fails. Only the timer is held back, so the running client does not act on it.
    QCOMPARE(client.Main->ServerAddress, QString("127.0.0.1"));
    QVERIFY(!client.Main->Timer1->Enabled());
}

// Shown at start in the standard error box, by file and line; nothing is read.
void TestClientSettings::unreadableLineOfTheKeyIsNamed()
{
    Application->SetNextAnswer(mrOk);
    ClientWindows client(ClientKeyText("\"Host\"=\"127.0.0.1\"\n\"Port\"=dword:0000138g\n"));
    QCOMPARE(Application->AnsweredBoxes.size(), 1);
    QCOMPARE(Application->AnsweredBoxes[0].Text,
        QDir::toNativeSeparators(HivePath(client.Folder.path()))
            + ", line 5: the value's data cannot be read.");
    QCOMPARE(Application->AnsweredBoxes[0].Caption, QString("Wirewatch Client"));
    QVERIFY(Application->AnsweredBoxes[0].Icon == BoxIcon::Error);
    QVERIFY(!client.Main->SettingsLoaded);
    QCOMPARE(client.Main->ServerAddress, QString());
    QVERIFY(client.ConfigShownAtStart);
}

WW_TEST_MAIN(TestClientSettings)
#include "tst_clientsettings.moc"
