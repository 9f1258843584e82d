// SPDX-License-Identifier: MIT
// Fuzzes the text rule against a second, deliberately plain reading of it: both must give the
// same frame byte for every text, and the same number wherever it is an ordinary one.
#include "text_rule.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The rule as a person reads it: drop blanks, tabs and line feeds; &H or &O then digits of that
// base; otherwise the longest run of sign, digits, one period and an exponent, read by strtod
// in the "C" locale, which the panel never changes.
double plainReading(std::string_view text)
{
    std::string kept;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n')
            kept += c;
    }
    if (kept.size() >= 2 && kept[0] == '&' &&
        (kept[1] == 'H' || kept[1] == 'h' || kept[1] == 'O' || kept[1] == 'o')) {
        const int base = kept[1] == 'H' || kept[1] == 'h' ? 16 : 8;
        double value = 0;
        for (std::size_t index = 2; index < kept.size(); ++index) {
            const char c = kept[index];
            int digit = -1;
            if (isDigit(c))
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            if (digit < 0 || digit >= base)
                break;
            value = value * base + digit;
        }
        return value;
    }
    std::size_t end = 0;
    if (end < kept.size() && (kept[end] == '+' || kept[end] == '-'))
        ++end;
    std::size_t digits = 0;
    while (end < kept.size() && isDigit(kept[end]))
        ++end, ++digits;
    if (end < kept.size() && kept[end] == '.') {
        ++end;
        while (end < kept.size() && isDigit(kept[end]))
            ++end, ++digits;
    }
    if (digits == 0)
        return 0;
    if (end < kept.size() && (kept[end] == 'E' || kept[end] == 'e')) {
        std::size_t exponent = end + 1;
        if (exponent < kept.size() && (kept[exponent] == '+' || kept[exponent] == '-'))
            ++exponent;
        if (exponent < kept.size() && isDigit(kept[exponent])) {
            while (exponent < kept.size() && isDigit(kept[exponent]))
                ++exponent;
            end = exponent;
        }
    }
    return std::strtod(kept.substr(0, end).c_str(), nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const double number = lanterix::textToNumber(text);
    const double expected = plainReading(text);
    if (lanterix::roundHalfEven(number) != lanterix::roundHalfEven(expected)) {
        std::fprintf(stderr, "frame byte differs: %.17g against %.17g\n", number, expected);
        std::abort();
    }
    if (std::isnormal(expected) && std::fabs(expected) < 1e300 && number != expected) {
        std::fprintf(stderr, "number differs: %.17g against %.17g\n", number, expected);
        std::abort();
    }
    return 0;
}
