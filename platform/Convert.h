#pragma once

#include <QString>
#include <cstdint>
#include <optional>

// Whole numbers as the class library converts them: leading blanks, a sign, and
// decimal digits or a hexadecimal number written $1F or 0x1F. Beyond 32 bits is
// no number.
std::optional<int32_t> TryStrToInt(const QString& text);
// The same, raising EConvertError when the text is no number.
int32_t StrToInt(const QString& text);

// True when the text is exactly the plain decimal form of a 32-bit number: a minus
// sign for negative numbers, no plus sign, no leading zeros, no blanks.
bool IsPlainInteger(const QString& text);
