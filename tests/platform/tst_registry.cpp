/*
 * Checks that TRegistry keeps keys and values in a REGEDIT4 text file named after the root key,
 * and that it handles the file as carefully as a person editing it would. Most tests put a file in
 * place, open a key, write a value and compare the whole file byte by byte, so an unwanted change
 * anywhere shows up. WIREWATCH_REGISTRY names the folder and has to be set before a key is opened.
 * Other tests cover text encodings, unreadable lines, links, and the owner and mode of the saved
 * file.
 */
#include "Exception.h"
#include "Registry.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Given without its root: OpenKey gets this form, while the file holds the full path, as in
// Section.
const QString Key = QStringLiteral("SOFTWARE\\BRAMBLE\\Wirewatch\\Server");
// Ends with LF. Tests that need CRLF cut that byte off with chopped(1) and add their own line end.
const QByteArray Section = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRAMBLE\\Wirewatch\\Server]\n";

// Gives the same empty result for a missing, an unreadable and an empty file.
QByteArray FileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Opened without QIODevice::Text, so CR and LF reach the disk exactly as given.
void PutFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A file as an administrator keeps it: thousands of keys with comments and blank
// lines between them, the server's key among them with names in their own letter
// case and a value wrapped over two lines, all with the given line ends.
QByteArray LargeHive(const QByteArray& eol)
{
    QByteArray text = "REGEDIT4" + eol + eol + "; this machine's settings" + eol;
    for (int i = 0; i < 3000; ++i) {
        const QByteArray n = QByteArray::number(i);
        text += eol + "; product " + n + eol + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product" + n + "]"
            + eol + "\"Name\"=\"product " + n + "\"" + eol
            + "\"Count\"=dword:" + QByteArray::number(i, 16).rightJustified(8, '0') + eol;
        // Puts the server's key in the middle, after Product1500 with its "Count"=dword:000005dc,
        // so a save has much to preserve on both sides. Port has to stay the key's last value,
        // because saveChangesOnlyItsLines expects a new value right after it.
        if (i == 1500)
            text += eol + Section.chopped(1) + eol + "\"RESTRICTED\"=dword:00000000" + eol
                + "; who may connect" + eol + "\"Clients\"=\"192.168.0.2\"" + eol + "\"Blob\"=hex:01,02,\\"
                + eol + "  03,04" + eol + "\"Port\"=dword:00001389" + eol;
    }
    return text;
}

} // namespace

class TestRegistry : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void valueReadsBackExactly_data();
    void valueReadsBackExactly();
    void typedValues();
    void writesTheDocumentedLayout();
    void readsHandMadeFile();
    void keepsOtherKeysAndValues();
    void saveChangesOnlyItsLines_data();
    void saveChangesOnlyItsLines();
    void newKeyKeepsTheFileAsItIs_data();
    void newKeyKeepsTheFileAsItIs();
    void regValueText_data();
    void regValueText();
    void textKeepsItsEncoding_data();
    void textKeepsItsEncoding();
    void readsWhatEditorsLeave_data();
    void readsWhatEditorsLeave();

    void keyIsCreatedOnlyWhenAsked();
    void fallsBackToConfigFolder();
    void namesIgnoreCase();
    void unreachableKey();
    void namesThatCannotBeStored();
    void garbledFile_data();
    void garbledFile();
    void saveWritesThroughALink_data();
    void saveWritesThroughALink();
    void saveKeepsOwnerGroupAndMode();
    void userSavesAnothersFileAsTheirOwn();

private:
    QString HivePath() const { return Folder->path() + QStringLiteral("/HKEY_LOCAL_MACHINE.reg"); }
    std::unique_ptr<QTemporaryDir> Folder;
};

// Runs before each test and each data row. A new folder replaces the old one, which is deleted
// with its files. The variable is set again each time because some tests point it elsewhere or
// unset it.
void TestRegistry::init()
{
    Folder = std::make_unique<QTemporaryDir>();
    QVERIFY(Folder->isValid());
    qputenv("WIREWATCH_REGISTRY", QFile::encodeName(Folder->path()));
}

// The line column is the exact text expected in the file for the value. A type without a notation
// of its own, or data that does not fit it, is written as hex(n), with the type number n in
// hexadecimal: 11 gives hex(b).
void TestRegistry::valueReadsBackExactly_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<uint>("type");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("REG_SZ plain") << "V" << uint(REG_SZ) << QByteArray("192.168.0.2")
                                  << QByteArray(R"("V"="192.168.0.2")");
    // Each quote and each backslash gets a backslash in front, so the two backslashes before the c
    // become four.
    QTest::newRow("REG_SZ quotes, backslashes")
        << "V" << uint(REG_SZ) << QByteArray(R"(a\"b"\\c)") << QByteArray(R"("V"="a\\\"b\"\\\\c")");
    // A line break or a zero byte cannot stand inside a quoted text on one line, so the value
    // falls back to hex(1) and still reads back as REG_SZ.
    QTest::newRow("REG_SZ CR LF NUL")
        << "V" << uint(REG_SZ) << QByteArray("a\r\nb\0", 5) << QByteArray(R"("V"=hex(1):61,0d,0a,62,00)");
    QTest::newRow("REG_SZ empty") << "V" << uint(REG_SZ) << QByteArray() << QByteArray(R"("V"="")");
    // The literal is split before the e because a hex escape takes in all the hex digits after it:
    // \x9fe would be read as one number.
    QTest::newRow("REG_SZ UTF-8") << "V" << uint(REG_SZ) << QStringLiteral("Grüße").toUtf8()
                                  << QByteArray("\"V\"=\"Gr\xc3\xbc\xc3\x9f"
                                                "e\"");
    QTest::newRow("REG_EXPAND_SZ") << "V" << uint(REG_EXPAND_SZ) << QByteArray("%HOME%")
                                   << QByteArray(R"("V"=hex(2):25,48,4f,4d,45,25)");
    QTest::newRow("REG_BINARY") << "V" << uint(REG_BINARY) << QByteArray("\xde\xad\x00\xef", 4)
                                << QByteArray(R"("V"=hex:de,ad,00,ef)");
    QTest::newRow("REG_BINARY empty") << "V" << uint(REG_BINARY) << QByteArray() << QByteArray(R"("V"=hex:)");
    // The data is little-endian while the file shows the number: bytes 89 13 00 00 are 0x00001389,
    // which is 5001. With two bytes instead of four, the next but one row falls back to hex(4).
    QTest::newRow("REG_DWORD") << "V" << uint(REG_DWORD) << QByteArray("\x89\x13\x00\x00", 4)
                               << QByteArray(R"("V"=dword:00001389)");
    QTest::newRow("REG_DWORD negative")
        << "V" << uint(REG_DWORD) << QByteArray("\xfe\xff\xff\xff", 4) << QByteArray(R"("V"=dword:fffffffe)");
    QTest::newRow("REG_DWORD of two bytes")
        << "V" << uint(REG_DWORD) << QByteArray("\x01\x02") << QByteArray(R"("V"=hex(4):01,02)");
    QTest::newRow("hex(7)") << "V" << 7u << QByteArray("a\0b\0\0", 5)
                            << QByteArray(R"("V"=hex(7):61,00,62,00,00)");
    QTest::newRow("hex(b)") << "V" << 11u << QByteArray("\x01\0\0\0\0\0\0\x80", 8)
                            << QByteArray(R"("V"=hex(b):01,00,00,00,00,00,00,80)");
    QTest::newRow("REG_NONE") << "V" << uint(REG_NONE) << QByteArray() << QByteArray(R"("V"=hex(0):)");
    QTest::newRow("name with quotes, backslash") << R"(say "hi"\)" << uint(REG_DWORD) << QByteArray(4, '\0')
                                                 << QByteArray(R"("say \"hi\"\\"=dword:00000000)");
    // The value with the empty name is the key's default value, written as @ without quotes.
    QTest::newRow("default value") << "" << uint(REG_SZ) << QByteArray("x") << QByteArray(R"(@="x")");
}

void TestRegistry::valueReadsBackExactly()
{
    QFETCH(QString, name);
    QFETCH(uint, type);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, line);

    {
        TRegistry writer;
        QVERIFY(writer.OpenKey(Key, true));
        writer.WriteValue(name, type, data);
    }
    QCOMPARE(FileBytes(HivePath()), "REGEDIT4\n\n" + Section + line + '\n');

    // A second object, so the value has to come from the file and not from anything the writer
    // remembers.
    TRegistry reader;
    QVERIFY(reader.OpenKey(Key, false));
    const auto value = reader.ReadValue(name);
    QVERIFY(value);
    QCOMPARE(value->Type, type);
    QCOMPARE(value->Data, data);
}

void TestRegistry::typedValues()
{
    TRegistry registry;
    QVERIFY(registry.OpenKey(Key, true));
    registry.WriteInteger(QStringLiteral("Timer"), -7);
    registry.WriteString(QStringLiteral("Clients"), QStringLiteral("a,ü"));
    registry.WriteValue(QStringLiteral("Short"), REG_DWORD, QByteArray("\x01\x02"));

    QCOMPARE(registry.ReadInteger(QStringLiteral("Timer")), -7);
    QCOMPARE(registry.ReadValue(QStringLiteral("Clients"))->Data, QByteArray("a,\xc3\xbc"));
    // ReadInteger gives no number for a text, for a REG_DWORD of two bytes or for a missing value;
    // it neither converts nor throws.
    QCOMPARE(registry.ReadInteger(QStringLiteral("Clients")), std::nullopt);
    QCOMPARE(registry.ReadInteger(QStringLiteral("Short")), std::nullopt);
    QCOMPARE(registry.ReadInteger(QStringLiteral("Missing")), std::nullopt);
    QVERIFY(!registry.ReadValue(QStringLiteral("Missing")));

    // Once the key is closed its values can no longer be read, although the file still holds them.
    registry.CloseKey();
    QVERIFY(!registry.ReadValue(QStringLiteral("Timer")));
}

void TestRegistry::writesTheDocumentedLayout()
{
    TRegistry registry;
    QVERIFY(registry.OpenKey(Key, true));
    registry.WriteInteger(QStringLiteral("Restricted"), 0);
    registry.WriteString(QStringLiteral("Clients"), QStringLiteral("192.168.0.2,192.168.0.3"));
    registry.WriteInteger(QStringLiteral("Timer"), 5);
    registry.WriteInteger(QStringLiteral("Port"), 5001);
    // Opening another key on the same object moves it there without a CloseKey. The new section
    // goes to the end after a blank line, and values stand in the order they were written.
    QVERIFY(registry.OpenKey(QStringLiteral("SOFTWARE\\BRAMBLE\\Wirewatch\\Client"), true));
    registry.WriteString(QStringLiteral("Host"), QString());

    QCOMPARE(FileBytes(HivePath()),
        "REGEDIT4\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRAMBLE\\Wirewatch\\Server]\n"
        "\"Restricted\"=dword:00000000\n"
        "\"Clients\"=\"192.168.0.2,192.168.0.3\"\n"
        "\"Timer\"=dword:00000005\n"
        "\"Port\"=dword:00001389\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRAMBLE\\Wirewatch\\Client]\n"
        "\"Host\"=\"\"\n");
}

void TestRegistry::readsHandMadeFile()
{
    // Holds what the program itself would not write: CRLF ends, a comment, hex digits in both
    // cases, data wrapped over several lines that go on after blanks or a tab, and a name in
    // Latin-1 bytes.
    PutFile(HivePath(),
        "REGEDIT4\r\n"
        "\r\n"
        "; exported by hand\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRAMBLE\\Wirewatch\\Server]\r\n"
        "\"Port\"=dword:00001389\r\n"
        "\"Path\"=hex(2):25,00,48,00,4F,00,\\\r\n"
        "  4d,00,45,00,25,00,\\\r\n"
        "  00,00\r\n"
        "@=\"default\"\r\n"
        "\"Gr\xf6\xdf"
        "e\"=dword:00000003\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n"
        "\"Blob\"=hex:01,\\\r\n"
        "\t02\r\n");

    TRegistry registry;
    QVERIFY(registry.OpenKey(Key, false));
    QCOMPARE(registry.ReadInteger(QStringLiteral("Port")), 5001);
    const auto path = registry.ReadValue(QStringLiteral("Path"));
    QVERIFY(path);
    QCOMPARE(path->Type, uint32_t(REG_EXPAND_SZ));
    // The three wrapped lines give 6, 6 and 2 bytes, joined to 14 with the zeros at the end kept.
    QCOMPARE(path->Data, QByteArray("%\0H\0O\0M\0E\0%\0\0\0", 14));
    QCOMPARE(registry.ReadValue(QString())->Data, QByteArray("default"));
    // An ANSI name from a Windows export is found by its text.
    QCOMPARE(registry.ReadInteger(QStringLiteral("GRÖßE")), 3);

    QVERIFY(registry.OpenKey(QStringLiteral("SOFTWARE\\Other"), false));
    QCOMPARE(registry.ReadValue(QStringLiteral("Blob"))->Data, QByteArray("\x01\x02"));
}

void TestRegistry::keepsOtherKeysAndValues()
{
    const QByteArray before = "REGEDIT4\n"
                              "\n"
                              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRAMBLE\\Wirewatch\\Client]\n"
                              "\"Host\"=\"server\"\n"
                              "\"Port\"=dword:00001389\n"
                              "\"Gr\xf6\xdf"
                              "e\"=\"ANSI\"\n"
                              "\n"
                              "[HKEY_CURRENT_USER\\Elsewhere]\n"
                              "\"Odd\"=hex(7):61,00,00\n"
                              "\n"
                              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRAMBLE\\Wirewatch\\Server]\n"
                              "\"Restricted\"=dword:00000000\n"
                              "\"Clients\"=\"a\"\n"
                              "\"Timer\"=dword:00000005\n";
    PutFile(HivePath(), before);

    TRegistry registry;
    QVERIFY(registry.OpenKey(Key, false));
    registry.WriteString(QStringLiteral("Clients"), QStringLiteral("b,c"));
    registry.WriteInteger(QStringLiteral("Port"), 6000);

    // Clients is replaced where it stands, and Port, new to this key, goes after the key's last
    // line with 6000 as 00001770. The Client key has a Port too, which must stay, as must the
    // Latin-1 name and the key of another root.
    QByteArray after = before;
    after.replace("\"Clients\"=\"a\"", "\"Clients\"=\"b,c\"");
    after += "\"Port\"=dword:00001770\n";
    QCOMPARE(FileBytes(HivePath()), after);
}

void TestRegistry::saveChangesOnlyItsLines_data()
{
    QTest::addColumn<QByteArray>("eol");
    QTest::addColumn<QString>("name");
    QTest::addColumn<uint>("type");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("lines"); // as they stand before
    QTest::addColumn<QByteArray>("changed"); // what takes their place

    for (const QByteArray eol : { QByteArray("\n"), QByteArray("\r\n") }) {
        const char* ends = eol == "\n" ? "LF" : "CRLF";
        // The value is asked for as "Restricted" but stands in the file as "RESTRICTED": it is
        // found without regard to case, and the file's spelling stays.
        QTest::addRow("%s, dword in place, name's case kept", ends)
            << eol << "Restricted" << uint(REG_DWORD) << QByteArray("\x01\0\0\0", 4)
            << QByteArray("\"RESTRICTED\"=dword:00000000" + eol)
            << QByteArray("\"RESTRICTED\"=dword:00000001" + eol);
        QTest::addRow("%s, text in place", ends)
            << eol << "clients" << uint(REG_SZ) << QByteArray("a,b")
            << QByteArray("\"Clients\"=\"192.168.0.2\"" + eol) << QByteArray("\"Clients\"=\"a,b\"" + eol);
        // The old value takes up two lines; both have to go, or the rest of the data would be left
        // as a line that cannot be read.
        QTest::addRow("%s, wrapped value onto one line", ends)
            << eol << "Blob" << uint(REG_BINARY) << QByteArray("\x05")
            << QByteArray("\"Blob\"=hex:01,02,\\" + eol + "  03,04" + eol)
            << QByteArray("\"Blob\"=hex:05" + eol);
        QTest::addRow("%s, new value after the key's last", ends)
            << eol << "Timer" << uint(REG_DWORD) << QByteArray("\x05\0\0\0", 4)
            << QByteArray("\"Port\"=dword:00001389" + eol)
            << QByteArray("\"Port\"=dword:00001389" + eol + "\"Timer\"=dword:00000005" + eol);
    }
}

void TestRegistry::saveChangesOnlyItsLines()
{
    QFETCH(QByteArray, eol);
    QFETCH(QString, name);
    QFETCH(uint, type);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, lines);
    QFETCH(QByteArray, changed);

    const QByteArray before = LargeHive(eol);
    // The lines have to occur exactly once, or the replace below would also change places that the
    // save must leave alone.
    QCOMPARE(before.count(lines), 1);
    PutFile(HivePath(), before);

    TRegistry registry;
    QVERIFY(registry.OpenKey(Key, false));
    registry.WriteValue(name, type, data);

    QByteArray expected = before;
    expected.replace(lines, changed);
    QCOMPARE(FileBytes(HivePath()), expected);
    TRegistry reader;
    QVERIFY(reader.OpenKey(Key, false));
    QCOMPARE(reader.ReadValue(name)->Data, data);
}

// A key that is not there yet is added at the end after a blank line, with the line ends the file
// already uses. If the last line has no end, it gets one first. A file of comments alone has no
// header, so REGEDIT4 is added after the comments.
void TestRegistry::newKeyKeepsTheFileAsItIs_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");

    const QByteArray other = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]";
    QTest::newRow("LF") << QByteArray("REGEDIT4\n\n" + other + "\n\"A\"=\"a\"\n")
                        << QByteArray("REGEDIT4\n\n" + other + "\n\"A\"=\"a\"\n\n" + Section
                               + "\"Port\"=dword:00000007\n");
    QTest::newRow("CRLF") << QByteArray("REGEDIT4\r\n\r\n" + other + "\r\n\"A\"=\"a\"\r\n")
                          << QByteArray("REGEDIT4\r\n\r\n" + other + "\r\n\"A\"=\"a\"\r\n\r\n"
                                 + Section.chopped(1) + "\r\n\"Port\"=dword:00000007\r\n");
    QTest::newRow("no line end at the end")
        << QByteArray("REGEDIT4\r\n\r\n" + other + "\r\n\"A\"=\"a\"")
        << QByteArray("REGEDIT4\r\n\r\n" + other + "\r\n\"A\"=\"a\"\r\n\r\n" + Section.chopped(1)
               + "\r\n\"Port\"=dword:00000007\r\n");
    QTest::newRow("comments only") << QByteArray("; nothing yet\r\n")
                                   << QByteArray("; nothing yet\r\nREGEDIT4\r\n\r\n" + Section.chopped(1)
                                          + "\r\n\"Port\"=dword:00000007\r\n");
}

void TestRegistry::newKeyKeepsTheFileAsItIs()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    PutFile(HivePath(), before);

    TRegistry registry;
    QVERIFY(registry.OpenKey(Key, true));
    registry.WriteInteger(QStringLiteral("Port"), 7);
    QCOMPARE(FileBytes(HivePath()), after);
}

// Expected is the text up to the first zero byte, so "ab\0cd" gives "ab" and "\0ab" an empty text.
// An empty text is still a text: no result at all is kept for types that hold none, such as
// REG_DWORD and REG_MULTI_SZ.
void TestRegistry::regValueText_data()
{
    QTest::addColumn<uint>("type");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<std::optional<QString>>("text");

    const std::optional<QString> none;
    QTest::newRow("REG_SZ") << uint(REG_SZ) << QByteArray("a,b") << std::optional<QString>("a,b");
    QTest::newRow("REG_SZ empty") << uint(REG_SZ) << QByteArray() << std::optional<QString>("");
    QTest::newRow("REG_SZ with terminating zero")
        << uint(REG_SZ) << QByteArray("ab\0", 3) << std::optional<QString>("ab");
    QTest::newRow("REG_SZ ends at first zero")
        << uint(REG_SZ) << QByteArray("ab\0cd", 5) << std::optional<QString>("ab");
    QTest::newRow("REG_SZ zero first") << uint(REG_SZ) << QByteArray("\0ab", 3) << std::optional<QString>("");
    QTest::newRow("REG_SZ UTF-8") << uint(REG_SZ) << QByteArray("\xc3\xbc") << std::optional<QString>("ü");
    // The byte f4 followed by an s is not valid UTF-8, so the bytes are read as Latin-1, where f4
    // is ô.
    QTest::newRow("REG_SZ ANSI, not UTF-8")
        << uint(REG_SZ) << QByteArray("h\xf4st\0", 5) << std::optional<QString>("hôst");
    QTest::newRow("REG_EXPAND_SZ not expanded")
        << uint(REG_EXPAND_SZ) << QByteArray("%HOME%") << std::optional<QString>("%HOME%");
    QTest::newRow("REG_DWORD") << uint(REG_DWORD) << QByteArray(4, '\0') << none;
    QTest::newRow("REG_BINARY") << uint(REG_BINARY) << QByteArray("ab") << none;
    QTest::newRow("REG_MULTI_SZ") << 7u << QByteArray("a\0\0", 3) << none;
    QTest::newRow("REG_NONE") << uint(REG_NONE) << QByteArray("ab") << none;
}

void TestRegistry::regValueText()
{
    QFETCH(uint, type);
    QFETCH(QByteArray, data);
    QFETCH(std::optional<QString>, text);
    QCOMPARE(RegValueText(TRegValue { type, data }), text);
}

// The bytes already stored decide how the new text is written. A value in Latin-1 keeps that
// encoding as long as the new text fits: "hôst,b" keeps its f4. The letter ĉ does not exist in
// Latin-1, so that text goes out as UTF-8, with ĉ as c4 89. New values are written as UTF-8.
void TestRegistry::textKeepsItsEncoding_data()
{
    QTest::addColumn<QByteArray>("stored"); // none: the value is new
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("written");
    QTest::newRow("ANSI written back") << QByteArray("h\xf4st") << "hôst" << QByteArray("h\xf4st");
    QTest::newRow("ANSI changed") << QByteArray("h\xf4st") << "hôst,b" << QByteArray("h\xf4st,b");
    QTest::newRow("ANSI given a text beyond Latin-1")
        << QByteArray("h\xf4st") << "hĉst" << QByteArray("h\xc4\x89st");
    QTest::newRow("UTF-8 written back") << QByteArray("h\xc3\xb4st") << "hôst" << QByteArray("h\xc3\xb4st");
    QTest::newRow("new value") << QByteArray() << "hôst" << QByteArray("h\xc3\xb4st");
}

// A text read from a file in the machine's ANSI code page is written back in it,
// not replaced by UTF-8 or by replacement characters.
void TestRegistry::textKeepsItsEncoding()
{
    QFETCH(QByteArray, stored);
    QFETCH(QString, text);
    QFETCH(QByteArray, written);
    // With nothing stored, the key is there but holds no value V, so the write adds one.
    const QByteArray before
        = "REGEDIT4\n\n" + Section + (stored.isEmpty() ? QByteArray() : "\"V\"=\"" + stored + "\"\n");
    PutFile(HivePath(), before);

    TRegistry registry;
    QVERIFY(registry.OpenKey(Key, false));
    registry.WriteString(QStringLiteral("V"), text);
    QCOMPARE(FileBytes(HivePath()), "REGEDIT4\n\n" + Section + "\"V\"=\"" + written + "\"\n");
    QVERIFY(registry.OpenKey(Key, false));
    QCOMPARE(RegValueText(*registry.ReadValue(QStringLiteral("V"))), text);
}

namespace {

// Lines that cannot be read, each with what is wrong with it.
const QList<std::pair<const char*, QByteArray>> UnreadableLines = {
    { "unclosed key", "[HKEY_LOCAL_MACHINE\\X\n" },
    { "dword too long", "\"A\"=dword:123456789\n" },
    { "dword not hex", "\"A\"=dword:0000000g\n" },
    { "hex byte not hex", "\"A\"=hex:01,0g\n" },
    { "hex trailing comma", "\"A\"=hex:01,\n" },
    { "hex type not hex", "\"A\"=hex(z):01\n" },
    { "unterminated text", "\"A\"=\"abc\n" },
    { "unknown escape", "\"A\"=\"a\\nb\"\n" },
    { "text after the value", "\"A\"=\"a\" b\n" },
    { "no equals sign", "\"A\" dword:00000001\n" },
    { "deletion entry", "\"A\"=-\n" },
    { "binary junk", QByteArray("\0\xff\x01\n", 4) },
};

} // namespace

void TestRegistry::readsWhatEditorsLeave_data()
{
    // Each file holds "Port" as 5001, written as stored.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("stored");
    const QByteArray key = Section.chopped(1);
    // The blank and tab after the number are not part of the stored text, so they have to survive
    // the save.
    QTest::newRow("trailing blanks") << QByteArray(
        "REGEDIT4 \r\n\r\n" + key + " \r\n\"Port\"=dword:00001389 \t\r\n")
                                     << QByteArray("dword:00001389");
    QTest::newRow("tab before the key")
        << QByteArray("REGEDIT4\n\n\t" + key + "\n\"Port\"=dword:00001389\n") << QByteArray("dword:00001389");
    QTest::newRow("blanks around names and =") << QByteArray(
        "REGEDIT4\n\n" + key + "\n\t\"Restricted\" =\tdword:00000001\n  \"Port\" = dword:00001389\n")
                                               << QByteArray("dword:00001389");
    // Since the data is replaced as a whole, DWORD: in capitals comes back as dword: after the
    // save, while the other two lines keep their capitals.
    QTest::newRow("type words in capitals") << QByteArray(
        "REGEDIT4\n\n" + key + "\n\"Blob\"=HEX:01,02\n\"Path\"=Hex(2):41,00\n\"Port\"=DWORD:00001389\n")
                                            << QByteArray("DWORD:00001389");
    QTest::newRow("wrapped data with blanks")
        << QByteArray("REGEDIT4\n\n" + key + "\n\"Blob\"=hex:01,\\ \n  02 \n\"Port\"=dword:00001389\n")
        << QByteArray("dword:00001389");

    // Lines outside the key being read are another program's: they are ignored,
    // and a save keeps their bytes.
    const QByteArray keyText = key + "\n\"Port\"=dword:00001389\n";
    // Two rows for each unreadable line, one with it before the first key and one with it in
    // another key. The same lines inside the key make it fail, as garbledFile checks.
    for (const auto& [name, line] : UnreadableLines) {
        QTest::addRow("%s before the first key", name)
            << QByteArray("REGEDIT4\n" + line + "\n" + keyText) << QByteArray("dword:00001389");
        QTest::addRow("%s in another key", name)
            << QByteArray("REGEDIT4\n\n" + keyText + "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n" + line)
            << QByteArray("dword:00001389");
    }
    // The first Port belongs to no key, so reading has to give 5001 and not 1.
    QTest::newRow("a value before the first key")
        << QByteArray("REGEDIT4\n\"Port\"=dword:00000001\n\n" + keyText) << QByteArray("dword:00001389");
}

// What the registry editor writes and a person's editor leaves reads, whatever
// lines outside the key hold, and a save changes only the value's data.
void TestRegistry::readsWhatEditorsLeave()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, stored);
    PutFile(HivePath(), text);

    TRegistry registry;
    QVERIFY2(registry.OpenKey(Key, false), qPrintable(registry.OpenFailure()));
    QCOMPARE(registry.ReadInteger(QStringLiteral("Port")), 5001);
    registry.WriteInteger(QStringLiteral("Port"), 6000);
    // Expected is the file as it was with the stored data swapped for 6000, so blanks, comments
    // and unreadable lines have to come through untouched.
    QCOMPARE(FileBytes(HivePath()), QByteArray(text).replace(stored, "dword:00001770"));
}

void TestRegistry::keyIsCreatedOnlyWhenAsked()
{
    const QString folder = Folder->path() + QStringLiteral("/not/yet");
    qputenv("WIREWATCH_REGISTRY", QFile::encodeName(folder));

    TRegistry registry;
    // A plain open that finds nothing must leave no trace, not even the folder. With true, the
    // missing folders, the header and the empty key are all written at once, before any value.
    QVERIFY(!registry.OpenKey(Key, false));
    QVERIFY(!QFile::exists(folder));
    QVERIFY(registry.OpenKey(Key, true));
    QCOMPARE(FileBytes(folder + QStringLiteral("/HKEY_LOCAL_MACHINE.reg")), "REGEDIT4\n\n" + Section);

    TRegistry other;
    QVERIFY(other.OpenKey(Key, false));
    // A key exists when it has a section of its own: the path above the server's key is not found,
    // although a key lies below it.
    QVERIFY(!other.OpenKey(QStringLiteral("SOFTWARE\\BRAMBLE"), false));
}

void TestRegistry::fallsBackToConfigFolder()
{
    // Without the variable, the file goes into a wirewatch folder below XDG_CONFIG_HOME. init sets
    // the variable again for the next test.
    qunsetenv("WIREWATCH_REGISTRY");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(Folder->path()));
    TRegistry registry;
    QVERIFY(registry.OpenKey(Key, true));
    QVERIFY(QFile::exists(Folder->path() + QStringLiteral("/wirewatch/HKEY_LOCAL_MACHINE.reg")));
}

void TestRegistry::namesIgnoreCase()
{
    TRegistry registry;
    QVERIFY(registry.OpenKey(Key, true));
    registry.WriteInteger(QStringLiteral("Port"), 1);

    QVERIFY(registry.OpenKey(Key.toLower(), false));
    QCOMPARE(registry.ReadInteger(QStringLiteral("PORT")), 1);
    // Changes the value written as "Port" and adds no second one, and the first spelling stays in
    // the file.
    registry.WriteInteger(QStringLiteral("pORt"), 2);
    QCOMPARE(FileBytes(HivePath()), "REGEDIT4\n\n" + Section + "\"Port\"=dword:00000002\n");
}

void TestRegistry::unreachableKey()
{
    // Root ignores permissions; a plain file where the folder must be cannot be got round.
    const QString blocker = Folder->path() + QStringLiteral("/registry");
    PutFile(blocker, "not a folder");
    qputenv("WIREWATCH_REGISTRY", QFile::encodeName(blocker));

    TRegistry registry;
    QVERIFY(!registry.OpenKey(Key, true));
    QVERIFY(!registry.OpenKey(Key, false));
    QVERIFY(!registry.ReadValue(QStringLiteral("Port")));
    // Reading from a key that could not be opened gives nothing, but writing has to throw, or the
    // caller would take the setting as saved.
    try {
        registry.WriteInteger(QStringLiteral("Port"), 5001);
        QFAIL("the write was reported as done");
    } catch (const ERegistryException& e) {
        QCOMPARE(e.Message, QStringLiteral("Failed to set data for 'Port'"));
    }
    QCOMPARE(FileBytes(blocker), QByteArray("not a folder"));
}

// A line break in a name would split its line in the file, and the rest could pass for a value or
// a key of its own. The value name is refused with an exception, the key name by a failed open,
// and neither writes anything.
void TestRegistry::namesThatCannotBeStored()
{
    TRegistry registry;
    QVERIFY(registry.OpenKey(Key, true));
    registry.WriteInteger(QStringLiteral("Port"), 1);
    const QByteArray before = FileBytes(HivePath());

    QVERIFY_THROWS_EXCEPTION(ERegistryException, registry.WriteInteger(QStringLiteral("Two\nlines"), 1));
    QVERIFY(!registry.OpenKey(Key + QStringLiteral("\r\n[Injected]"), true));
    QCOMPARE(FileBytes(HivePath()), before);
}

void TestRegistry::garbledFile_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("why");

    const QByteArray good = "REGEDIT4\n\n" + Section + "\"Port\"=dword:00001389\n";
    QTest::newRow("no header") << QByteArray(Section + "\"Port\"=dword:00001389\n") << 1
                               << "the file does not start with REGEDIT4";
    QTest::newRow("continued past the end")
        << QByteArray(good + "\"A\"=hex:01,\\\n") << 5 << "the value's data cannot be read";
    for (const auto& [name, line] : UnreadableLines)
        QTest::newRow(name) << QByteArray(good + line) << 5 << "";
}

// A line of the key that cannot be read fails the key, named by file and line;
// the file is not written.
void TestRegistry::garbledFile()
{
    QFETCH(QByteArray, text);
    QFETCH(int, line);
    QFETCH(QString, why);

    TRegistry writer;
    // Opened while the file does not exist yet, so this object holds a valid key when the bad text
    // replaces the file behind it.
    QVERIFY(writer.OpenKey(Key, true));
    PutFile(HivePath(), text);

    TRegistry reader;
    QVERIFY(!reader.OpenKey(Key, false));
    // Being allowed to create the key must not lead to a new one in a file that cannot be read.
    QVERIFY(!reader.OpenKey(Key, true));
    const QString where = QStringLiteral("%1, line %2: ").arg(QDir::toNativeSeparators(HivePath())).arg(line);
    QVERIFY2(reader.OpenFailure().startsWith(where + why), qPrintable(reader.OpenFailure()));
    QVERIFY(!writer.ReadValue(QStringLiteral("Port")));
    // Both a key opened before the file went bad and one that could not be
    // opened because of it name the file and the line.
    for (TRegistry* registry : { &writer, &reader }) {
        try {
            registry->WriteInteger(QStringLiteral("Restricted"), 1);
            QFAIL("the write was reported as done");
        } catch (const ERegistryException& e) {
            QVERIFY2(e.Message.startsWith(QStringLiteral("Failed to set data for 'Restricted': ") + where),
                qPrintable(e.Message));
        }
    }
    QCOMPARE(FileBytes(HivePath()), text);
}

void TestRegistry::saveWritesThroughALink_data()
{
    QTest::addColumn<bool>("relative");
    QTest::newRow("absolute link") << false;
    QTest::newRow("relative link") << true;
}

// The settings file may be a link to a file kept elsewhere: a save changes that
// file, and the link stays.
void TestRegistry::saveWritesThroughALink()
{
    QFETCH(bool, relative);
    QVERIFY(QDir(Folder->path()).mkdir("kept"));
    const QString target = Folder->filePath("kept/settings.reg");
    const QByteArray before = "REGEDIT4\n\n" + Section + "\"Port\"=dword:00001389\n";
    PutFile(target, before);
    // A relative target counts from the folder that holds the link, not from the working
    // directory, so a save that resolved it the other way would miss the file.
    QCOMPARE(::symlink(relative ? "kept/settings.reg" : QFile::encodeName(target).constData(),
                 QFile::encodeName(HivePath()).constData()),
        0);

    TRegistry registry;
    QVERIFY(registry.OpenKey(Key, false));
    registry.WriteInteger(QStringLiteral("Port"), 6000);
    QVERIFY(QFileInfo(HivePath()).isSymLink());
    QCOMPARE(FileBytes(target), QByteArray(before).replace("00001389", "00001770"));
    // The folder may hold no second file after the save, such as a temporary one left behind.
    QCOMPARE(QDir(Folder->filePath("kept")).entryList(QDir::Files), QStringList { "settings.reg" });
}

// A save by root leaves a file given to another user with that user.
void TestRegistry::saveKeepsOwnerGroupAndMode()
{
    if (::geteuid() != 0)
        QSKIP("needs root: only root can give the file to another user");
    const QByteArray path = QFile::encodeName(HivePath());
    PutFile(HivePath(), "REGEDIT4\n\n" + Section);
    // User and group differ from each other and from root's, so a save that kept just one of them
    // would be noticed.
    const uid_t user = 65534; // nobody
    const gid_t group = 65533;
    QCOMPARE(::chown(path.constData(), user, group), 0);
    QCOMPARE(::chmod(path.constData(), 0640), 0);

    TRegistry registry;
    QVERIFY(registry.OpenKey(Key, false));
    registry.WriteInteger(QStringLiteral("Port"), 6000);
    struct stat after;
    QCOMPARE(::stat(path.constData(), &after), 0);
    QCOMPARE(after.st_uid, user);
    QCOMPARE(after.st_gid, group);
    QCOMPARE(after.st_mode & 07777, mode_t(0640));
    QVERIFY(FileBytes(HivePath()).endsWith("\"Port\"=dword:00001770\n"));
}

// A user who may write another user's file, but cannot give a file away, keeps
// the change: the file becomes theirs, with its mode, as an editor leaves it.
void TestRegistry::userSavesAnothersFileAsTheirOwn()
{
    if (::geteuid() != 0)
        QSKIP("needs root: to save the file as another user");
    const QByteArray path = QFile::encodeName(HivePath());
    PutFile(HivePath(), "REGEDIT4\n\n" + Section);
    const uid_t owner = 65533;
    const uid_t saver = 65534; // nobody
    QCOMPARE(::chown(path.constData(), owner, owner), 0);
    QCOMPARE(::chmod(path.constData(), 0666), 0);
    // QTemporaryDir gives its folder to the creating user alone. The other user has to be able to
    // enter it and also to create files there, not just to write the existing one.
    QCOMPARE(::chmod(QFile::encodeName(Folder->path()).constData(), 0777), 0);

    // The change of user happens in a child process because setuid cannot be undone, and the test
    // run has to stay root. The child reports through its exit status and leaves with _exit, so no
    // destructor runs in it that would delete the folder the parent still needs.
    const pid_t child = ::fork();
    if (child == 0) {
        bool saved = false;
        // The group goes first: once the process has given up root, it may no longer change its
        // group.
        if (::setgid(saver) == 0 && ::setuid(saver) == 0) {
            try {
                TRegistry registry;
                saved = registry.OpenKey(Key, false);
                // If the open failed, this write throws, and the handler turns that into a failed
                // save.
                registry.WriteInteger(QStringLiteral("Port"), 6000);
            } catch (const Exception&) {
                saved = false;
            }
        }
        ::_exit(saved ? 0 : 1);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the save failed");
    QVERIFY(FileBytes(HivePath()).endsWith("\"Port\"=dword:00001770\n"));
    struct stat after;
    QCOMPARE(::stat(path.constData(), &after), 0);
    // Without root nobody can change a file's owner, so the new owner shows that a new file took
    // the old one's place. The mode 0666 had to be carried over to it.
    QCOMPARE(after.st_uid, saver);
    QCOMPARE(after.st_mode & 07777, mode_t(0666));
}

// Runs without a GUI application, so these tests need no display.
QTEST_GUILESS_MAIN(TestRegistry)
#include "tst_registry.moc"
