// SPDX-License-Identifier: MIT
#include "text_rule.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace lanterix {

namespace {

// A carriage return is not dropped, so it ends the number: "1\r2" reads as 1, while "1 2" reads as
// 12.
bool isDropped(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Gives -1 both for a character that is no digit and for a digit too large for the base, such as
// '8' in octal, so callers need one test to end the run.
int digitValue(char c, int base)
{
    int value = -1;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    return value < base ? value : -1;
}

// Knows no sign and no 16-bit wrap: "1F" in base 16 gives 1 * 16 + 15 = 31, and "FFFF" gives
// 65535, not -1. No digits at all gives 0.
double readRadix(std::string_view digits, int base)
{
    double value = 0.0;
    for (char c : digits) {
        const int digit = digitValue(c, base);
        if (digit < 0)
            break;
        value = value * base + digit; // grows to +inf on absurd lengths, which saturates later
    }
    return value;
}

// Called when from_chars reports a value beyond double: tells overflow from underflow by the
// decimal order of magnitude of the delimited text.
double outOfRange(std::string_view mantissa, long long exponent, bool negative)
{
    // Decimal places between the point and the first nonzero digit: 3 for "123", -2 for "0.001".
    long long order = 0;
    const auto point = mantissa.find('.');
    const std::string_view integerPart = mantissa.substr(0, point);
    const auto firstNonZero = integerPart.find_first_not_of('0');
    if (firstNonZero != std::string_view::npos) {
        order = static_cast<long long>(integerPart.size() - firstNonZero);
    } else if (point != std::string_view::npos) {
        const std::string_view fraction = mantissa.substr(point + 1);
        const auto nonZero = fraction.find_first_not_of('0');
        if (nonZero == std::string_view::npos)
            return 0.0;
        order = -static_cast<long long>(nonZero);
    }
    // A value that double cannot hold is far from 1, so the sign of the sum decides: "1E999" gives
    // 1 + 999 and infinity, "1E-999" gives 1 - 999 and zero.
    const double magnitude = order + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

double readDecimal(std::string_view text)
{
    std::size_t position = 0;
    bool negative = false;
    // The sign is taken off here and put back at the end, because from_chars does not accept a
    // leading '+'.
    if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
        negative = text[position] == '-';
        ++position;
    }
    const std::size_t mantissaStart = position;
    std::size_t digitCount = 0;
    while (position < text.size() && isDigit(text[position])) {
        ++position;
        ++digitCount;
    }
    if (position < text.size() && text[position] == '.') {
        ++position;
        while (position < text.size() && isDigit(text[position])) {
            ++position;
            ++digitCount;
        }
    }
    // Digits on both sides of the point count together, so ".5" and "5." are numbers but "." and
    // "-" are not.
    if (digitCount == 0)
        return 0.0;
    const std::size_t mantissaEnd = position;

    long long exponent = 0;
    if (position < text.size() && (text[position] == 'E' || text[position] == 'e')) {
        // A separate position keeps the exponent tentative: in "5E" or "5E+" no digit follows,
        // position stays at the E, and the text reads as 5.
        std::size_t exponentPosition = position + 1;
        bool exponentNegative = false;
        if (exponentPosition < text.size() &&
            (text[exponentPosition] == '+' || text[exponentPosition] == '-')) {
            exponentNegative = text[exponentPosition] == '-';
            ++exponentPosition;
        }
        if (exponentPosition < text.size() && isDigit(text[exponentPosition])) {
            while (exponentPosition < text.size() && isDigit(text[exponentPosition])) {
                // The cap keeps exponent below 10^10, clear of overflow, while the loop still
                // passes over the remaining digits.
                if (exponent < 1'000'000'000)
                    exponent = exponent * 10 + (text[exponentPosition] - '0');
                ++exponentPosition;
            }
            if (exponentNegative)
                exponent = -exponent;
            position = exponentPosition;
        }
    }

    // Only the delimited run reaches from_chars, so "inf" and "nan" can never be read.
    const std::string_view number = text.substr(mantissaStart, position - mantissaStart);
    double value = 0.0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // from_chars leaves value untouched in this case, so the size must be worked out from the
    // text.
    if (error == std::errc::result_out_of_range) {
        return outOfRange(text.substr(mantissaStart, mantissaEnd - mantissaStart), exponent,
                          negative);
    }
    if (error != std::errc() || end != number.data() + number.size())
        return 0.0;
    return negative ? -value : value;
}

} // namespace

double textToNumber(std::string_view text)
{
    std::string compact;
    compact.reserve(text.size());
    for (char c : text) {
        if (!isDropped(c))
            compact.push_back(c);
    }
    // The view points into compact, which must outlive every read through it.
    const std::string_view view(compact);
    if (view.size() >= 2 && view[0] == '&') {
        if (view[1] == 'H' || view[1] == 'h')
            return readRadix(view.substr(2), 16);
        if (view[1] == 'O' || view[1] == 'o')
            return readRadix(view.substr(2), 8);
    }
    return readDecimal(view);
}

std::int16_t roundHalfEven(double value)
{
    // NaN would fail both range tests below and reach the integer cast, which is undefined for it.
    if (std::isnan(value))
        return 0;
    constexpr double lowest = std::numeric_limits<std::int16_t>::min();
    constexpr double highest = std::numeric_limits<std::int16_t>::max();
    // Saturating before the cast matters, since casting an out-of-range double is undefined;
    // infinities end here too.
    if (value >= highest)
        return std::numeric_limits<std::int16_t>::max();
    if (value <= lowest)
        return std::numeric_limits<std::int16_t>::min();
    const double floor = std::floor(value);
    const double fraction = value - floor;
    double rounded = floor;
    // An odd floor moves up on a half: 2.5 gives 2, 3.5 gives 4, and -2.5 has floor -3 and gives
    // -2.
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(floor, 2.0) != 0.0))
        rounded = floor + 1.0;
    return static_cast<std::int16_t>(rounded);
}

} // namespace lanterix
