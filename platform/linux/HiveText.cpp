#include "HiveText.h"

#include "Exception.h"

#include <QDir>
#include <QStringDecoder>
#include <QtEndian>
#include <algorithm>
#include <optional>

namespace {

const QByteArray Header = "REGEDIT4";

QByteArray Quoted(const QByteArray& text)
{
    QByteArray escaped = text;
    escaped.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + escaped + '"';
}

bool FitsInQuotes(const QByteArray& text)
{
    return !text.contains('\0') && !text.contains('\r') && !text.contains('\n');
}

QByteArray FormatData(const TRegValue& value)
{
    if (value.Type == REG_SZ && FitsInQuotes(value.Data))
        return Quoted(value.Data);
    if (value.Type == REG_DWORD && value.Data.size() == 4) {
        const quint32 number = qFromLittleEndian<quint32>(value.Data.constData());
        return "dword:" + QByteArray::number(number, 16).rightJustified(8, '0');
    }
    const QByteArray prefix
        = value.Type == REG_BINARY ? "hex:" : "hex(" + QByteArray::number(value.Type, 16) + "):";
    return prefix + value.Data.toHex(',');
}

// The text between the double quotes that open the view, unescaped; the view is
// advanced past the closing quote.
std::optional<QByteArray> TakeQuoted(QByteArrayView& text)
{
    if (!text.startsWith('"'))
        return std::nullopt;
    QByteArray result;
    for (qsizetype i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            text = text.sliced(i + 1);
            return result;
        }
        if (c == '\\') {
            if (++i == text.size() || (text[i] != '\\' && text[i] != '"'))
                return std::nullopt;
            c = text[i];
        }
        result += c;
    }
    return std::nullopt;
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

// Comma-separated pairs of hex digits, as regedit writes them.
std::optional<QByteArray> ParseHexBytes(QByteArrayView text)
{
    QByteArray bytes;
    if (text.isEmpty())
        return bytes;
    for (qsizetype i = 0;; i += 3) {
        const auto byte = i + 2 <= text.size() ? ParseHexNumber(text.sliced(i, 2)) : std::nullopt;
        if (!byte)
            return std::nullopt;
        bytes += char(*byte);
        if (i + 2 == text.size())
            return bytes;
        if (text[i + 2] != ',')
            return std::nullopt;
    }
}

std::optional<TRegValue> ParseData(QByteArrayView text)
{
    if (text.startsWith('"')) {
        const auto string = TakeQuoted(text);
        if (!string || !text.isEmpty())
            return std::nullopt;
        return TRegValue { REG_SZ, *string };
    }
    if (text.startsWith("dword:")) {
        const auto number = ParseHexNumber(text.sliced(6));
        if (!number)
            return std::nullopt;
        QByteArray data(4, Qt::Uninitialized);
        qToLittleEndian(*number, data.data());
        return TRegValue { REG_DWORD, data };
    }
    std::optional<quint32> type;
    if (text.startsWith("hex:")) {
        type = REG_BINARY;
        text = text.sliced(4);
    } else if (text.startsWith("hex(")) {
        const qsizetype close = text.indexOf("):");
        if (close < 0)
            return std::nullopt;
        type = ParseHexNumber(text.sliced(4, close - 4));
        text = text.sliced(close + 2);
    }
    const auto data = type ? ParseHexBytes(text) : std::nullopt;
    if (!data)
        return std::nullopt;
    return TRegValue { *type, *data };
}

bool IsBlank(QByteArrayView line)
{
    return line.trimmed().isEmpty();
}

} // namespace

// Files exported from Windows are ANSI; a name that is not UTF-8 is read as Latin-1
// so that it still has a text of its own to be found by.
HiveName::HiveName(const QByteArray& bytes)
    : Bytes(bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    Text = utf8(bytes);
    if (utf8.hasError())
        Text = QString::fromLatin1(bytes);
}

const TRegValue* HiveKey::FindValue(const QString& name) const
{
    const auto found = std::find_if(
        Values.begin(), Values.end(), [&](const HiveValue& value) { return value.Name.Matches(name); });
    return found == Values.end() ? nullptr : &found->Value;
}

void HiveKey::SetValue(const HiveName& name, const TRegValue& value)
{
    const auto found = std::find_if(Values.begin(), Values.end(),
        [&](const HiveValue& stored) { return stored.Name.Matches(name.Text); });
    if (found == Values.end())
        Values.push_back(HiveValue { name, value });
    else
        found->Value = value;
}

const HiveKey* Hive::FindKey(const QString& name) const
{
    const auto found
        = std::find_if(Keys.begin(), Keys.end(), [&](const HiveKey& key) { return key.Name.Matches(name); });
    return found == Keys.end() ? nullptr : &*found;
}

HiveKey& Hive::AddKey(const HiveName& name)
{
    const auto found = std::find_if(
        Keys.begin(), Keys.end(), [&](const HiveKey& key) { return key.Name.Matches(name.Text); });
    return found == Keys.end() ? Keys.emplace_back(HiveKey { name, {} }) : *found;
}

Hive Hive::Parse(const QByteArray& text, const QString& path)
{
    QList<QByteArrayView> lines;
    for (qsizetype start = 0; start <= text.size();) {
        qsizetype end = text.indexOf('\n', start);
        if (end < 0)
            end = text.size();
        const QByteArrayView line(text.constData() + start, end - start);
        lines += line.endsWith('\r') ? line.chopped(1) : line;
        start = end + 1;
    }

    Hive hive;
    bool headerSeen = false;
    HiveKey* key = nullptr;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const qsizetype lineNumber = i + 1;
        const auto unreadable = [&] {
            return ERegistryException(QStringLiteral("%1 cannot be read at line %2")
                                          .arg(QDir::toNativeSeparators(path))
                                          .arg(lineNumber));
        };
        QByteArrayView line = lines[i];
        if (IsBlank(line) || line.startsWith(';'))
            continue;
        if (!headerSeen) {
            if (line != Header)
                throw unreadable();
            headerSeen = true;
            continue;
        }
        if (line.startsWith('[')) {
            if (!line.endsWith(']') || line.size() < 3)
                throw unreadable();
            key = &hive.AddKey(HiveName(line.sliced(1, line.size() - 2).toByteArray()));
            continue;
        }
        if (!key)
            throw unreadable();

        std::optional<QByteArray> name;
        if (line.startsWith('@')) {
            name = QByteArray();
            line = line.sliced(1);
        } else {
            name = TakeQuoted(line);
        }
        if (!name || !line.startsWith('='))
            throw unreadable();
        QByteArray data = line.sliced(1).toByteArray();
        // regedit wraps long hex data onto indented lines, each but the last ending in a backslash.
        while (data.startsWith("hex") && data.endsWith('\\')) {
            if (++i == lines.size())
                throw unreadable();
            data.chop(1);
            data += lines[i].trimmed();
        }
        const auto value = ParseData(data);
        if (!value)
            throw unreadable();
        key->SetValue(HiveName(*name), *value);
    }
    return hive;
}

QByteArray Hive::Format() const
{
    QByteArray text = Header + '\n';
    for (const HiveKey& key : Keys) {
        text += "\n[" + key.Name.Bytes + "]\n";
        for (const HiveValue& value : key.Values)
            text += (value.Name.Bytes.isEmpty() ? QByteArray("@") : Quoted(value.Name.Bytes)) + '='
                + FormatData(value.Value) + '\n';
    }
    return text;
}

bool CanStoreName(const QString& name)
{
    return !name.contains(QChar(0)) && !name.contains(QLatin1Char('\r')) && !name.contains(QLatin1Char('\n'));
}
