/*
 * Reads REGEDIT4 text in one pass, notes the byte offsets of one key's values, and builds changed
 * copies from those offsets. The constructor runs Read, which takes lines from Lines, has
 * PlaceValue find each name and its data, and has ParseWrittenData check the key's data without
 * keeping it. Value and WithValue then look a name up with Find and decode or replace the bytes at
 * its offsets. The offsets hold for Text as it was constructed, so the With methods edit copies,
 * and a changed text needs a new HiveText.
 */
#include "HiveText.h"

#include "Exception.h"

#include <QDir>
#include <QtEndian>
#include <optional>

namespace {

const QByteArray Header = "REGEDIT4";

QByteArray Quoted(const QByteArray& text)
{
    QByteArray escaped = text;
    escaped.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + escaped + '"';
}

// The quoted form has no escape for these bytes, and a line break would end the value's line.
// FormatData writes such a string as hex instead: a, line feed, b becomes hex(1):61,0a,62.
bool FitsInQuotes(const QByteArray& text)
{
    return !text.contains('\0') && !text.contains('\r') && !text.contains('\n');
}

QByteArray FormatData(const TRegValue& value)
{
    if (value.Type == REG_SZ && FitsInQuotes(value.Data))
        return Quoted(value.Data);
    // A REG_DWORD whose data is not four bytes long falls through to the hex form, which keeps its
    // bytes as they are. The bytes 1a 00 00 00 are the number 26 and give dword:0000001a.
    if (value.Type == REG_DWORD && value.Data.size() == 4) {
        const quint32 number = qFromLittleEndian<quint32>(value.Data.constData());
        return "dword:" + QByteArray::number(number, 16).rightJustified(8, '0');
    }
    const QByteArray prefix
        = value.Type == REG_BINARY ? "hex:" : "hex(" + QByteArray::number(value.Type, 16) + "):";
    return prefix + value.Data.toHex(',');
}

bool IsAscii(QByteArrayView bytes)
{
    for (const char c : bytes) {
        // char may be signed, so without the cast a byte such as 0xC3 could compare as negative
        // and pass for ASCII.
        if (uchar(c) >= 0x80)
            return false;
    }
    return true;
}

// Where the quoted text that opens the view ends, just past its closing quote;
// -1 when it is not closed or holds an escape other than \\ and \".
qsizetype QuotedEnd(QByteArrayView text)
{
    if (!text.startsWith('"'))
        return -1;
    for (qsizetype i = 1; i < text.size(); ++i) {
        if (text[i] == '"')
            return i + 1;
        // The increment steps over the escaped character, so an escaped quote does not end the
        // text. A backslash as the last byte has nothing to escape and is refused.
        if (text[i] == '\\' && (++i == text.size() || (text[i] != '\\' && text[i] != '"')))
            return -1;
    }
    return -1;
}

// The text between the quotes of a quoted text that QuotedEnd accepted.
QByteArray Unquoted(QByteArrayView quoted)
{
    QByteArray text;
    text.reserve(quoted.size() - 2);
    // Stops before the closing quote. Reading past a backslash stays in range because QuotedEnd
    // has made sure that a character follows it.
    for (qsizetype i = 1; i + 1 < quoted.size(); ++i)
        text += quoted[i] == '\\' ? quoted[++i] : quoted[i];
    return text;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<quint32> ParseHexNumber(QByteArrayView digits)
{
    // Eight hex digits fill 32 bits exactly, so the sum below cannot overflow.
    if (digits.isEmpty() || digits.size() > 8)
        return std::nullopt;
    quint32 number = 0;
    for (const char c : digits) {
        const int digit = HexDigit(c);
        if (digit < 0)
            return std::nullopt;
        number = number * 16 + quint32(digit);
    }
    return number;
}

// Comma-separated pairs of hex digits, as regedit writes them. The bytes go to
// bytes when it is given; without it the text is only checked.
bool ParseHexBytes(QByteArrayView text, QByteArray* bytes)
{
    if (text.isEmpty())
        return true;
    // N pairs with commas between them take 3N - 1 characters, so the remainder is 2: 01,ff has
    // five. This also keeps text[i + 1] below within the text.
    if (text.size() % 3 != 2)
        return false;
    if (bytes)
        bytes->reserve(text.size() / 3 + 1);
    for (qsizetype i = 0; i < text.size(); i += 3) {
        const int high = HexDigit(text[i]);
        const int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0 || (i + 2 < text.size() && text[i + 2] != ','))
            return false;
        if (bytes)
            *bytes += char(high * 16 + low);
    }
    return true;
}

// Type words are read in any letter case.
bool StartsWithWord(QByteArrayView text, QByteArrayView word)
{
    return text.size() >= word.size() && qstrnicmp(text.data(), word.data(), word.size()) == 0;
}

bool IsBlankCharacter(char c)
{
    return c == ' ' || c == '\t';
}

// The data after a value's equals sign. The value goes to value when it is given;
// without it the data is only checked.
bool ParseData(QByteArrayView text, TRegValue* value)
{
    if (text.startsWith('"')) {
        // The closing quote must be the last byte; anything after it makes the data unreadable.
        if (QuotedEnd(text) != text.size())
            return false;
        if (value)
            *value = TRegValue { REG_SZ, Unquoted(text) };
        return true;
    }
    if (StartsWithWord(text, "dword:")) {
        const auto number = ParseHexNumber(text.sliced(6));
        if (!number)
            return false;
        if (value) {
            QByteArray data(4, Qt::Uninitialized);
            qToLittleEndian(*number, data.data());
            *value = TRegValue { REG_DWORD, data };
        }
        return true;
    }
    std::optional<quint32> type;
    if (StartsWithWord(text, "hex:")) {
        type = REG_BINARY;
        text = text.sliced(4);
    } else if (StartsWithWord(text, "hex(")) {
        // For hex(7):01 the mark is found at 5, so the type is the one digit from 4 and the bytes
        // start at 7.
        const qsizetype close = text.indexOf("):");
        if (close < 0)
            return false;
        type = ParseHexNumber(text.sliced(4, close - 4));
        text = text.sliced(close + 2);
    }
    // Catches both an unknown type word and a type number that ParseHexNumber refused, such as the
    // empty one in hex():.
    if (!type)
        return false;
    if (!value)
        return ParseHexBytes(text, nullptr);
    value->Type = *type;
    value->Data.clear();
    return ParseHexBytes(text, &value->Data);
}

// regedit wraps long hex data onto indented lines, each but the last ending in a
// backslash: the data is what the lines hold without those.
bool ParseWrittenData(QByteArrayView written, TRegValue* value)
{
    // Data on a single line is parsed where it stands, without a copy.
    if (!written.contains('\n'))
        return ParseData(written, value);
    QByteArray data;
    data.reserve(written.size());
    for (qsizetype begin = 0; begin <= written.size();) {
        qsizetype end = written.indexOf('\n', begin);
        const bool last = end < 0;
        if (last)
            end = written.size();
        const QByteArrayView part = written.sliced(begin, end - begin).trimmed();
        data.append(last ? part : part.chopped(1));
        begin = end + 1;
    }
    return ParseData(data, value);
}

// The lines of a text, each without its line end; a last line without one counts.
class Lines
{
public:
    explicit Lines(const QByteArray& text)
        : Text(text)
    {
    }

    bool Next()
    {
        // Start moves one past the size after a last line without a line end, which ends the loop.
        // A text that ends in a line feed yields one more, empty line first.
        if (Start > Text.size())
            return false;
        Begin = Start;
        const qsizetype newline = Text.indexOf('\n', Begin);
        Terminated = newline >= 0;
        End = Terminated ? newline : Text.size();
        After = Terminated ? newline + 1 : End;
        Start = Terminated ? After : End + 1;
        HasCr = End > Begin && Text[End - 1] == '\r';
        if (HasCr)
            --End;
        ++Number;
        return true;
    }

    QByteArrayView Line() const { return QByteArrayView(Text).sliced(Begin, End - Begin); }

    qsizetype Number = 0;
    qsizetype Begin = 0; // first byte of the line
    qsizetype End = 0; // just before its line end
    qsizetype After = 0; // just past its line end
    bool Terminated = false;
    bool HasCr = false;

private:
    // Held by reference: the text must outlive this object and the views that Line returns, and
    // must not change meanwhile.
    const QByteArray& Text;
    qsizetype Start = 0;
};

// Where a value stands in the text, as HiveText::Placed.
struct ValuePlace
{
    qsizetype NameBegin;
    qsizetype NameEnd;
    qsizetype DataBegin;
    qsizetype DataEnd;
};

// Where the value that opens the line stands, with the lines its data goes on
// over; what is wrong with it, or nothing.
const char* PlaceValue(Lines& lines, QByteArrayView line, const QByteArray& text, ValuePlace& placed)
{
    // Works because the line is a view into text; a line copied elsewhere would give a meaningless
    // offset.
    const qsizetype begin = line.data() - text.constData();
    const qsizetype nameEnd = line.startsWith('@') ? 1 : QuotedEnd(line);
    if (nameEnd < 0)
        return "a value must read \"name\"=data";
    qsizetype equals = nameEnd;
    while (equals < line.size() && IsBlankCharacter(line[equals]))
        ++equals;
    if (equals == line.size() || line[equals] != '=')
        return "a value must read \"name\"=data";
    qsizetype dataBegin = equals + 1;
    while (dataBegin < line.size() && IsBlankCharacter(line[dataBegin]))
        ++dataBegin;
    placed = ValuePlace { begin, begin + nameEnd, begin + dataBegin, begin + line.size() };
    const QByteArrayView data = line.sliced(dataBegin);
    // Hex data alone goes on over further lines. A backslash at the end of any other data is left
    // for ParseData to judge.
    if (StartsWithWord(data, "hex") && data.endsWith('\\')) {
        QByteArrayView last;
        // Takes the further lines from the caller's reader, so Read goes on after the last of
        // them.
        do {
            if (!lines.Next())
                return "the value's data goes on past the end of the file";
            last = lines.Line().trimmed();
        } while (last.endsWith('\\'));
        placed.DataEnd = last.isEmpty() ? lines.End : last.data() - text.constData() + last.size();
    }
    return nullptr;
}

} // namespace

HiveText::HiveText(const QByteArray& text, const QString& path, const QString& key)
    : Text(text)
    , Key(FoldedName(key))
    , KeyBytes(key.toUtf8())
{
    Read(path);
}

void HiveText::Read(const QString& path)
{
    // ASCII names are compared as bytes, without a conversion. If either name is not ASCII both
    // are folded, since the two kinds can still match: the Kelvin sign folds to k.
    const bool keyIsAscii = IsAscii(KeyBytes);
    const auto isKey = [&](QByteArrayView name) {
        if (keyIsAscii && IsAscii(name))
            return name.size() == KeyBytes.size()
                && qstrnicmp(name.data(), KeyBytes.constData(), name.size()) == 0;
        return FoldedName(RegistryText(name)) == Key;
    };

    Lines lines(Text);
    bool lineEndSeen = false;
    bool inKey = false;
    while (lines.Next()) {
        // Copied before PlaceValue moves the reader on, so an error in wrapped data names the line
        // where the value starts.
        const qsizetype lineNumber = lines.Number;
        // A line that cannot be read is ignored outside the key being read: it
        // is another program's business, and its bytes stay as they are.
        const auto unreadable = [&](const char* why) {
            return ERegistryException(QStringLiteral("%1, line %2: %3")
                                          .arg(QDir::toNativeSeparators(path))
                                          .arg(lineNumber)
                                          .arg(QLatin1String(why)));
        };
        // Stands before the test for blank lines and comments, so the first line end in the file
        // decides, whatever its line holds.
        if (!lineEndSeen && lines.Terminated) {
            LineEnd = lines.HasCr ? "\r\n" : "\n";
            lineEndSeen = true;
        }
        // Blanks and tabs around a line are what an editor leaves; they mean nothing.
        const QByteArrayView line = lines.Line().trimmed();
        if (line.isEmpty() || line.startsWith(';'))
            continue;
        if (!HeaderSeen) {
            if (line != Header)
                throw unreadable("the file does not start with REGEDIT4");
            HeaderSeen = true;
            continue;
        }
        if (line.startsWith('[')) {
            // A size under 3 means empty brackets. Outside the key such a line is passed over and
            // inKey stays false.
            if (!line.endsWith(']') || line.size() < 3) {
                if (inKey)
                    throw unreadable("a key name must end with ]");
                continue;
            }
            // The key may open more than one section: the values of all of them are collected in
            // file order, and KeyEnd moves to the latest.
            inKey = isKey(line.sliced(1, line.size() - 2));
            if (inKey) {
                KeyFound = true;
                KeyEnd = lines.After;
                KeyEndHasLineEnd = lines.Terminated;
            }
            continue;
        }

        ValuePlace where {};
        // Called for other keys' values too, so that their wrapped lines are consumed with them;
        // what it finds wrong there is dropped.
        const char* why = PlaceValue(lines, line, Text, where);
        if (!inKey)
            continue;
        const Placed placed { where.NameBegin, where.NameEnd, where.DataBegin, where.DataEnd };
        if (!why && !ParseWrittenData(DataAsWritten(placed), nullptr))
            why = "the value's data cannot be read";
        if (why)
            throw unreadable(why);
        KeyValues.push_back(placed);
        // The reader now stands on the last line of wrapped data, so a new value will go in after
        // all of it.
        KeyEnd = lines.After;
        KeyEndHasLineEnd = lines.Terminated;
    }
}

QByteArrayView HiveText::DataAsWritten(const Placed& placed) const
{
    return QByteArrayView(Text).sliced(placed.DataBegin, placed.DataEnd - placed.DataBegin);
}

// From the last of the key's values, which is the one that counts.
const HiveText::Placed* HiveText::Find(const QString& name) const
{
    const QByteArray ascii = name.toUtf8();
    const bool fast = IsAscii(ascii);
    const QString folded = FoldedName(name);
    for (auto placed = KeyValues.crbegin(); placed != KeyValues.crend(); ++placed) {
        const QByteArrayView written
            = QByteArrayView(Text).sliced(placed->NameBegin, placed->NameEnd - placed->NameBegin);
        if (written == "@") {
            if (name.isEmpty())
                return &*placed;
            continue;
        }
        const QByteArrayView inner = written.sliced(1, written.size() - 2);
        // A name with a backslash in it holds escapes, so its written length differs from its real
        // one; it must be unquoted before it is compared.
        if (fast && IsAscii(inner) && !inner.contains('\\')) {
            if (inner.size() == ascii.size() && qstrnicmp(inner.data(), ascii.constData(), inner.size()) == 0)
                return &*placed;
            continue;
        }
        if (FoldedName(RegistryText(Unquoted(written))) == folded)
            return &*placed;
    }
    return nullptr;
}

std::optional<TRegValue> HiveText::Value(const QString& name) const
{
    const Placed* placed = Find(name);
    if (!placed)
        return std::nullopt;
    TRegValue value;
    // The result needs no test, as Read has already accepted this same data.
    ParseWrittenData(DataAsWritten(*placed), &value);
    return value;
}

QByteArray HiveText::WithKey() const
{
    return KeyFound ? Text : WithKeyAppended();
}

// The header is added when none was seen, as in an empty file, which becomes REGEDIT4, a blank
// line and the bracketed key. The result ends in a line end, so WithValue can append its line
// directly.
QByteArray HiveText::WithKeyAppended() const
{
    QByteArray text = Text;
    if (!text.isEmpty() && !text.endsWith('\n'))
        text += LineEnd;
    if (!HeaderSeen)
        text += Header + LineEnd;
    return text + LineEnd + '[' + KeyBytes + ']' + LineEnd;
}

QByteArray HiveText::WithValue(const QString& name, const TRegValue& value) const
{
    const QByteArray data = FormatData(value);
    if (const Placed* placed = Find(name)) {
        QByteArray text = Text;
        // The range covers all lines of wrapped data, so they give way to the one new line, while
        // blanks after the data stay.
        return text.replace(placed->DataBegin, placed->DataEnd - placed->DataBegin, data);
    }

    const QByteArray line = (name.isEmpty() ? QByteArray("@") : Quoted(name.toUtf8())) + '=' + data;
    if (!KeyFound)
        return WithKeyAppended() + line + LineEnd;
    QByteArray text = Text;
    // When the key's last line ends the file without a line end, one goes before the new line, and
    // the file still ends without one.
    return text.insert(KeyEnd, KeyEndHasLineEnd ? line + LineEnd : LineEnd + line);
}

QString FoldedName(const QString& name)
{
    return name.toCaseFolded();
}

// Quotes and backslashes are allowed in a value's name because Quoted escapes them.
bool CanStoreName(const QString& name)
{
    return !name.contains(QChar(0)) && !name.contains(QLatin1Char('\r')) && !name.contains(QLatin1Char('\n'));
}
