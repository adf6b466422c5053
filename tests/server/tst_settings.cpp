/*
 * Checks how settings travel between the registry file and the server's windows: what a given key
 * text loads, what a save writes byte for byte, and how failures are told. Most tests start a
 * ServerWindows on a key text, change controls of Config, click its Close button to save, and
 * compare the file, the fields of Main and the recorded boxes. An answer has to be set before the
 * step that raises a box, which is before the construction of ServerWindows when the start itself
 * raises it.
 */
#include "ServerWindows.h"
#include "TestApplication.h"

#include "CommaText.h"
#include "Controls.h"
#include "Registry.h"
#include "ServerSocket.h"

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>

#include <unistd.h>

// A failed save shows in two ways: through the Close button it ends in a message box, while a
// direct call of SaveServerSettings throws ERegistryException to the test.
class TestSettings : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void loads_data();
    void loads();
    void savesTheFourValuesInOrder_data();
    void savesTheFourValuesInOrder();
    void savedEntriesLoadUnchanged();
    void portNoticeOnlyWhenThePortChanged();
    void closeWithAPortTextThatIsNoNumber();
    void unreachableKeyFailsAtTheFirstValue();
    void unreadableLineOfTheKeyIsNamed();
    void ansiClientsAreSavedUnchanged();
    void fullDiskStopsAtTheValueThatFailed();
};

void TestSettings::init()
{
    // The boxes are kept in Application across tests, and nearly all tests count them from zero.
    Application->AnsweredBoxes.clear();
}

void TestSettings::loads_data()
{
    QTest::addColumn<QByteArray>("hive");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<bool>("restricted");
    QTest::addColumn<QString>("clients");
    QTest::addColumn<int>("seconds");
    // An int, because a stored port may lie beyond the TCP range and must still load as it is.
    QTest::addColumn<int>("port");

    QTest::newRow("complete") << ServerKeyText(CompleteSettings) << true << true << true
                              << "10.0.0.1,10.0.0.2" << 5 << int(SettingsPort);
    // Any value but 0 counts as on. The port 0x00010000 is 65536, one above the highest TCP port.
    QTest::newRow("restricted as 2 reads as on")
        << ServerKeyText("\"Restricted\"=dword:00000002\r\n\"Timer\"=dword:0000000a\r\n\"Port\"=dword:00010000\r\n")
        << true << true << true << "" << 10 << 65536;
    QTest::newRow("no Clients")
        << ServerKeyText("\"Restricted\"=dword:00000000\r\n\"Timer\"=dword:00000007\r\n\"Port\"=dword:00010000\r\n")
        << true << true << false << "" << 7 << 65536;
    // The bytes are "a", a null and "b". The text ends at the null, so only "a" is loaded.
    QTest::newRow("Clients unexpanded")
        << ServerKeyText("\"Restricted\"=dword:00000000\r\n\"Clients\"=hex(2):61,00,62\r\n"
                         "\"Timer\"=dword:00000007\r\n\"Port\"=dword:00010000\r\n")
        << true << true << false << "a" << 7 << 65536;
    // A value of the wrong type ends the load there: the stored 7 seconds and the stored port are
    // not taken, and the defaults 5 and 5001 remain.
    QTest::newRow("Restricted as text")
        << ServerKeyText("\"Restricted\"=\"1\"\r\n\"Timer\"=dword:00000007\r\n\"Port\"=dword:00010000\r\n") << true
        << false << false << "" << 5 << 5001;
    QTest::newRow("Clients of another type")
        << ServerKeyText("\"Restricted\"=dword:00000001\r\n\"Clients\"=dword:00000001\r\n"
                         "\"Timer\"=dword:00000007\r\n\"Port\"=dword:00010000\r\n")
        << true << false << false << "" << 5 << 5001;
    // Shows how far a load gets before it fails. The 7 seconds are already taken over, yet the
    // restriction and the clients, though readable, stay off and empty. In the row above, Clients
    // fails before Timer is reached, so the seconds stay at 5.
    QTest::newRow("only Port missing")
        << ServerKeyText("\"Restricted\"=dword:00000001\r\n\"Clients\"=\"10.0.0.1\"\r\n\"Timer\"=dword:00000007\r\n")
        << true << false << false << "" << 7 << 5001;
    QTest::newRow("no key yet") << QByteArray() << true << false << false << "" << 5 << 5001;
    // Not the same as a missing key: here not even the defaults are set, and both numbers stay 0.
    QTest::newRow("key unreachable") << QByteArray() << false << false << false << "" << 0 << 0;
    // Lines outside the key are another program's: they are kept, and the key is added.
    QTest::newRow("garbled lines outside the key")
        << QByteArray("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\r\n\"Port\"=dwor") << true << false
        << false << "" << 5 << 5001;
    // Spaces, tabs and the case of the type name do not matter. mid(6) cuts the leading "dword:"
    // from DwordText, so that the row can put "Dword:" in its place.
    QTest::newRow("edited by hand") << ServerKeyText(
        "\"Restricted\" = DWORD:00000001 \r\n\t\"Clients\"=\"10.0.0.1\"\t\r\n"
        "\"Timer\"=dword:00000007\r\n\"Port\"=Dword:"
        + DwordText(SettingsPort).mid(6) + " \r\n")
                                    << true << true << true << "10.0.0.1" << 7 << int(SettingsPort);
}

void TestSettings::loads()
{
    QFETCH(QByteArray, hive);
    QFETCH(bool, reachable);
    QFETCH(bool, loaded);
    QFETCH(bool, restricted);
    QFETCH(QString, clients);
    QFETCH(int, seconds);
    QFETCH(int, port);
    // A port loads as stored; one that is no TCP port is refused when the server listens.
    const bool noTcpPort = loaded && (port < 1 || port > 65535);
    // The server tries to listen while ServerWindows is being constructed, so the answer for the
    // box must be ready before that.
    if (noTcpPort)
        Application->SetNextAnswer(mrOk);
    ServerWindows server(hive, reachable);
    const TMainForm& main = *server.Main;
    QCOMPARE(main.SettingsLoaded, loaded);
    QCOMPARE(main.RestrictClients, restricted);
    QCOMPARE(main.ClientList, clients);
    QCOMPARE(main.PollSeconds, seconds);
    QCOMPARE(main.ServerPort, port);
    if (noTcpPort) {
        QCOMPARE(Application->AnsweredBoxes.size(), 1);
        QCOMPARE(Application->AnsweredBoxes.front().Text,
            QStringLiteral("Port %1 is outside the range 1 to 65535.").arg(port));
        QCOMPARE(Application->AnsweredBoxes.front().Icon, BoxIcon::Error);
        // After the refused port the program goes on running, but without listening.
        QVERIFY(!server.Main->ServerSocket->Active());
    } else {
        // A load that fails because values or the key are missing is silent; only the refused port
        // brings a box in these rows.
        QCOMPARE(Application->AnsweredBoxes.size(), 0);
    }
}

// Into a key without values the file shows the order of the writes; over stored
// values each is replaced where it stands.
void TestSettings::savesTheFourValuesInOrder_data()
{
    QTest::addColumn<QByteArray>("hive");
    QTest::addColumn<QString>("clients");
    QTest::addColumn<QString>("port");
    // The empty key leaves the default port in force, and the save writes it out: 5001 is 0x1389.
    QTest::newRow("into an empty key") << ServerKeyText("") << "10.0.0.7" << "00001389";
    // The new client is appended to the stored "x". The restriction stored as 2 is written back as
    // 1.
    QTest::newRow("over stored values, restriction stored as 2") << ServerKeyText(
        "\"Restricted\"=dword:00000002\r\n\"Clients\"=\"x\"\r\n\"Timer\"=dword:00000005\r\n"
        "\"Port\"="
        + DwordText(SettingsPort) + "\r\n") << "x,10.0.0.7" << QString(DwordText(SettingsPort).mid(6));
}

void TestSettings::savesTheFourValuesInOrder()
{
    QFETCH(QByteArray, hive);
    QFETCH(QString, clients);
    QFETCH(QString, port);
    ServerWindows server(hive);
    server.Config->ClientBox->setChecked(true);
    server.Config->SecSpinEdit->setValue(30);
    server.Config->ClientEdit->setText("10.0.0.7");
    // The typed address joins the list through this button, and the list is what the save stores.
    server.Config->AddButton->click();
    // Closing saves. The comparison below takes the whole file, so it covers the order, the line
    // ends and the absence of other lines; 30 seconds appear as 0x1e.
    server.Config->CloseButton->click();

    // The file keeps its CRLF line ends.
    QCOMPARE(QString::fromLatin1(ReadFile(HivePath(server.Folder.path()))),
        QString("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRAMBLE\\Wirewatch\\Server]\r\n"
                "\"Restricted\"=dword:00000001\r\n"
                "\"Clients\"=\"%1\"\r\n"
                "\"Timer\"=dword:0000001e\r\n"
                "\"Port\"=dword:%2\r\n")
            .arg(clients, port));
    QCOMPARE(server.Main->PollSeconds, 30);
    // The port was not changed, so no restart notice may come, not even when the value is written
    // for the first time.
    QCOMPARE(Application->AnsweredBoxes.size(), 0);
}

void TestSettings::savedEntriesLoadUnchanged()
{
    // A blank, a comma and quotes are what a plain split at commas would get wrong: "c,d" must
    // come back as one entry, not two.
    const QStringList entries { "a b", "c,d", "say \"hi\"", "10.0.0.1" };
    QTemporaryDir folder;
    qputenv("WIREWATCH_REGISTRY", folder.path().toLocal8Bit());
    {
        ServerWindows first;
        Application->SetNextAnswer(mrOk); // the port notice
        first.Config->SaveServerSettings(9, QString::number(SettingsPort), true, entries);
        // Copies the saved file while the first set of windows still exists. The second set starts
        // from these bytes alone, so nothing kept in memory can hide a loss.
        ReplaceFile(HivePath(folder.path()), ReadFile(HivePath(first.Folder.path())));
    }
    ServerWindows second(ReadFile(HivePath(folder.path())));
    QVERIFY(second.Main->SettingsLoaded);
    // ClientList holds all entries as one comma text, so it is split again before comparing. The
    // list box must show the same four entries.
    QCOMPARE(FromCommaText(second.Main->ClientList), entries);
    QCOMPARE(second.Config->ClientListBox->count(), entries.size());
    QCOMPARE(second.Main->PollSeconds, 9);
}

void TestSettings::portNoticeOnlyWhenThePortChanged()
{
    ServerWindows server(ServerKeyText(CompleteSettings));
    TConfigForm& config = *server.Config;

    // The port text is still the loaded one, so this save brings no notice.
    config.CloseButton->click();
    QCOMPARE(Application->AnsweredBoxes.size(), 0);

    config.PortEdit->setText("6000");
    Application->SetNextAnswer(mrOk);
    config.CloseButton->click();
    QCOMPARE(Application->AnsweredBoxes.size(), 1);
    const MessageBoxRecord box = Application->AnsweredBoxes.front();
    QCOMPARE(box.Text, QString("You must restart the Wirewatch Server before the port settings take effekt."));
    QCOMPARE(box.Caption, QString("Port setting"));
    QVERIFY(box.Icon == BoxIcon::Information);
    // The save also updates the port in memory. The next close is measured against 6000, not
    // against the port loaded at the start.
    QCOMPARE(server.Main->ServerPort, 6000);

    config.CloseButton->click();
    // Still the one box from before, since the list is not cleared in between. 6000 is stored as
    // 0x1770.
    QCOMPARE(Application->AnsweredBoxes.size(), 1);
    QVERIFY(ReadFile(HivePath(server.Folder.path())).contains("\"Port\"=dword:00001770"));
}

void TestSettings::closeWithAPortTextThatIsNoNumber()
{
    ServerWindows server(ServerKeyText(CompleteSettings));
    const QByteArray before = ReadFile(HivePath(server.Folder.path()));
    server.Config->SecSpinEdit->setValue(20);
    server.Config->PortEdit->setText("50x");
    Application->SetNextAnswer(mrOk);
    server.Config->CloseButton->click();

    QCOMPARE(Application->AnsweredBoxes.size(), 1);
    QCOMPARE(Application->AnsweredBoxes.front().Text, QString("'50x' is not a valid integer value."));
    QCOMPARE(Application->AnsweredBoxes.front().Icon, BoxIcon::Error);
    // The seconds are taken over in memory before the port text fails to convert, but nothing has
    // been written by then. So PollSeconds is 20 while the file keeps its old bytes.
    QCOMPARE(server.Main->PollSeconds, 20);
    QCOMPARE(server.Main->ServerPort, int(SettingsPort));
    QCOMPARE(ReadFile(HivePath(server.Folder.path())), before);
}

// Shown at start in the standard error box, by file and line; nothing is read,
// and the save that would drop the line fails.
void TestSettings::unreadableLineOfTheKeyIsNamed()
{
    const QByteArray hive
        = ServerKeyText(QByteArray(CompleteSettings).replace("\"Timer\"=dword:", "\"Timer\"=dwrd:"));
    Application->SetNextAnswer(mrOk);
    ServerWindows server(hive);
    const QString where = QDir::toNativeSeparators(HivePath(server.Folder.path())) + ", line 6: ";
    QCOMPARE(Application->AnsweredBoxes.size(), 1);
    QCOMPARE(Application->AnsweredBoxes[0].Text, where + "the value's data cannot be read.");
    QCOMPARE(Application->AnsweredBoxes[0].Caption, QString("Wirewatch Server"));
    QVERIFY(Application->AnsweredBoxes[0].Icon == BoxIcon::Error);
    QVERIFY(!server.Main->SettingsLoaded);
    // The field keeps the message without the full stop that the box adds.
    QCOMPARE(server.Main->SettingsFileError, where + "the value's data cannot be read");
    QVERIFY(server.ConfigShownAtStart);

    // The second box comes from the save, which must refuse too. Writing would lose the line that
    // could not be read, so the file has to stay as it was.
    Application->SetNextAnswer(mrOk);
    server.Config->CloseButton->click();
    QCOMPARE(Application->AnsweredBoxes.size(), 2);
    QVERIFY2(
        Application->AnsweredBoxes[1].Text.contains(where), qPrintable(Application->AnsweredBoxes[1].Text));
    QCOMPARE(ReadFile(HivePath(server.Folder.path())), hive);
}

// A list from a file in the machine's ANSI code page keeps its bytes over a save.
void TestSettings::ansiClientsAreSavedUnchanged()
{
    // 0xf4 is the single byte for ô in the Western code page. The escape ends before the s, which
    // is no hex digit.
    const QByteArray hive = ServerKeyText(QByteArray(CompleteSettings).replace("10.0.0.2", "h\xf4st"));
    ServerWindows server(hive);
    QCOMPARE(server.Config->ClientListBox->item(1)->text(), QString("hôst"));
    server.Config->CloseButton->click();
    QCOMPARE(Application->AnsweredBoxes.size(), 0);
    // A save that wrote UTF-8 would turn the one byte into two and fail here.
    QCOMPARE(ReadFile(HivePath(server.Folder.path())), hive);
}

void TestSettings::unreachableKeyFailsAtTheFirstValue()
{
    ServerWindows server(QByteArray(), false);
    // An unreachable key leaves the port in memory at 0. The same number in the box is neither a
    // wrong text nor a change, so the one box to expect is the write error.
    server.Config->PortEdit->setText("0");
    Application->SetNextAnswer(mrOk);
    server.Config->CloseButton->click();
    QCOMPARE(Application->AnsweredBoxes.size(), 1);
    // Restricted is written first, so it is the value the message must name.
    QVERIFY2(Application->AnsweredBoxes.front().Text.contains("'Restricted'"),
        qPrintable(Application->AnsweredBoxes.front().Text));
    QCOMPARE(Application->AnsweredBoxes.front().Caption, Application->Title);
}

// A disk that fills up between two values: the ones before stay written, the
// failed one is named, the later ones are not written.
void TestSettings::fullDiskStopsAtTheValueThatFailed()
{
    if (geteuid() != 0)
        QSKIP("needs root to mount a small tmpfs");
    QTemporaryDir mountPoint;
    if (QProcess::execute("mount", { "-t", "tmpfs", "-o", "size=16k", "tmpfs", mountPoint.path() }) != 0)
        QSKIP("cannot mount a tmpfs here");
    // Declared after mountPoint and before the windows, so on every way out the windows go first,
    // then the mount, and last the folder, which could not be removed while still mounted.
    auto unmount = qScopeGuard([&] { QProcess::execute("umount", { mountPoint.path() }); });

    // Must be set before FormCreate, which loads the settings. The windows are built by hand here,
    // because the registry file has to lie on the small disk.
    qputenv("WIREWATCH_REGISTRY", mountPoint.path().toLocal8Bit());
    TMainForm main;
    main.FormCreate();
    TConfigForm config(main);
    main.SettingsLoaded = true;
    config.FormCreate();
    // A permitted list far larger than the disk.
    QStringList entries;
    for (int i = 0; i < 4000; ++i)
        entries.append(QString("10.0.%1.%2").arg(i / 250).arg(i % 250));

    Application->SetNextAnswer(mrOk);
    // Stores a small first state that fits. The second save then differs in the restriction, the
    // clients and the seconds, so the file shows which values were replaced.
    config.SaveServerSettings(5, "5001", true, {});
    Application->AnsweredBoxes.clear();
    try {
        config.SaveServerSettings(7, "5001", false, entries);
        QFAIL("the save did not fail");
    } catch (const ERegistryException& error) {
        QVERIFY2(error.Message.contains("'Clients'"), qPrintable(error.Message));
    }
    const QByteArray stored = ReadFile(mountPoint.filePath("HKEY_LOCAL_MACHINE.reg"));
    // The restriction is the new one, while the empty client list and the 5 seconds are still from
    // the first save: the failed value did not damage the old one.
    QVERIFY2(stored.contains("\"Restricted\"=dword:00000000"), stored.constData());
    QVERIFY(stored.contains("\"Clients\"=\"\""));
    QVERIFY2(stored.contains("\"Timer\"=dword:00000005"), "later values are not written");
    // The variable belongs to the whole process and would otherwise still point at the folder
    // after it is unmounted and removed.
    qunsetenv("WIREWATCH_REGISTRY");
}

WW_TEST_MAIN(TestSettings)
#include "tst_settings.moc"
