/*
 * Reads whole numbers digit by digit. TryStrToInt does the parsing; StrToInt turns its missing
 * value into an exception, and IsPlainInteger prints the value back and compares.
 */
#include "Convert.h"

#include "Exception.h"

namespace {

int DigitValue(QChar c, int base)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (base == 16 && u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (base == 16 && u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

} // namespace

std::optional<int32_t> TryStrToInt(const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && text[i] == QLatin1Char(' '))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('-') || text[i] == QLatin1Char('+')))
        negative = text[i++] == QLatin1Char('-');

    int base = 10;
    if (i < text.size() && text[i] == QLatin1Char('$')) {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == QLatin1Char('0')
        && (text[i + 1] == QLatin1Char('x') || text[i + 1] == QLatin1Char('X'))) {
        base = 16;
        i += 2;
    }
    // An empty text, a lone sign or a bare prefix such as 0x has no digits and is refused.
    if (i == text.size())
        return std::nullopt;

    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const int digit = DigitValue(text[i], base);
        if (digit < 0)
            return std::nullopt;
        // The limit is checked after each digit, so the 64-bit value cannot overflow however long
        // the text is.
        value = value * base + digit;
        // Hexadecimal numbers may fill all 32 bits; decimal ones must fit the signed range.
        if (value > (base == 16 ? int64_t(UINT32_MAX) : int64_t(INT32_MAX) + (negative ? 1 : 0)))
            return std::nullopt;
    }
    // The upper half of the hexadecimal range wraps to negative before the sign applies: $FFFFFFFF
    // gives -1, and -$FFFFFFFF gives 1.
    if (base == 16)
        value = static_cast<int32_t>(static_cast<uint32_t>(value));
    return static_cast<int32_t>(negative ? -value : value);
}

int32_t StrToInt(const QString& text)
{
    if (const auto value = TryStrToInt(text))
        return *value;
    throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
}

bool IsPlainInteger(const QString& text)
{
    const auto value = TryStrToInt(text);
    // Also refuses -0, which prints back as 0.
    return value && QString::number(*value) == text;
}
