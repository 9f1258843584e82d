// SPDX-License-Identifier: MIT
// Guards against a typed level that reads as the wrong number or rounds to the wrong byte.
#include "support/case_name.h"
#include "text_rule.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

namespace lanterix {
namespace {

using test::PrintTo;

// Checks two conversions: textToNumber reads the number at the start of a text as a double, and
// roundHalfEven brings a double to a 16-bit integer. Each has a table of independent rows that run
// through one parameterized test. The locale test between them changes a setting of the whole
// process and has to put it back, or later tests would run under it.
struct TextCase
{
    const char* name;
    std::string text;
    double expected;
};

class TextRule : public ::testing::TestWithParam<TextCase>
{
};

// EXPECT_DOUBLE_EQ allows a few units in the last place, which lets 400 nines with E-398, a hair
// under 100, match 100.
TEST_P(TextRule, ReadsTheLongestLeadingNumber)
{
    EXPECT_DOUBLE_EQ(textToNumber(GetParam().text), GetParam().expected)
        << "text: \"" << GetParam().text << "\"";
}

// Blanks, tabs and line feeds are skipped even between digits, while a carriage return ends the
// number. An exponent counts only if a digit follows, so "7E+" is 7. Digits and exponent have to
// be weighed together: 400 nines are about 1E400, beyond a double, yet E-398 brings them to 100,
// while E-1 still leaves infinity.
INSTANTIATE_TEST_SUITE_P(
    Texts, TextRule,
    ::testing::Values(
        TextCase{"Zero", "0", 0}, TextCase{"Integer", "200", 200}, TextCase{"Empty", "", 0},
        TextCase{"Letters", "abc", 0}, TextCase{"TrailingLetters", "12abc", 12},
        TextCase{"BlankInside", "1 2", 12}, TextCase{"TabsAndLineFeeds", "\t1\n2 \t", 12},
        TextCase{"CarriageReturnEndsTheNumber", "1\r2", 1}, TextCase{"Half", "2.5", 2.5},
        TextCase{"Exponent", "1E2", 100}, TextCase{"LowerCaseExponent", "1e2", 100},
        TextCase{"SignedExponent", "25E-1", 2.5}, TextCase{"ExponentWithoutDigits", "7E", 7},
        TextCase{"ExponentSignOnly", "7E+", 7}, TextCase{"LeadingPeriod", "-.5", -0.5},
        TextCase{"TrailingPeriod", "5.", 5}, TextCase{"SecondPeriodEnds", "1.2.3", 1.2},
        TextCase{"PeriodAlone", ".", 0}, TextCase{"PlusAlone", "+", 0},
        TextCase{"MinusAlone", "-", 0}, TextCase{"ExplicitPlus", "+42", 42},
        TextCase{"Negative", "-1", -1}, TextCase{"DoubleSign", "--1", 0},
        TextCase{"CommaEnds", "1,5", 1}, TextCase{"Hexadecimal", "&HFF", 255},
        TextCase{"LowerCaseHexadecimal", "&h1f", 31},
        TextCase{"HexadecimalStopsAtNonDigit", "&H1G", 1}, TextCase{"HexadecimalEmpty", "&H", 0},
        TextCase{"Octal", "&O17", 15}, TextCase{"LowerCaseOctal", "&o777", 511},
        TextCase{"OctalStopsAtEight", "&O78", 7}, TextCase{"AmpersandAlone", "&", 0},
        TextCase{"SpacedHexadecimal", "& H F F", 255}, TextCase{"InfinityIsNoNumber", "inf", 0},
        TextCase{"NaNIsNoNumber", "nan", 0}, TextCase{"SignedInfinity", "-infinity", 0},
        TextCase{"HexFloatIsNoNumber", "0x10", 0},
        TextCase{"LongRunOfDigits", std::string(400, '9') + "E-398", 100},
        TextCase{"Huge", "1E400", std::numeric_limits<double>::infinity()},
        TextCase{"HugeNegative", "-1E400", -std::numeric_limits<double>::infinity()},
        TextCase{"Tiny", "1E-400", 0},
        TextCase{"HugeWithNegativeExponent", std::string(400, '9') + "E-1",
                 std::numeric_limits<double>::infinity()}),
    test::CaseName());

TEST(TextRuleLocale, IgnoresTheHostsDecimalComma)
{
    // A host locale with a decimal comma must not change how a period is read.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // Copied, because a later setlocale call may overwrite the text behind the pointer.
    const std::string saved = previous != nullptr ? previous : "C";
    // A setlocale call that fails returns null and leaves the locale as it was, so the skip has
    // nothing to restore.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr &&
        std::setlocale(LC_ALL, "fr_FR.UTF-8") == nullptr)
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    EXPECT_DOUBLE_EQ(textToNumber("2.5"), 2.5);
    // The comma ends the number even where the locale makes it the decimal sign.
    EXPECT_DOUBLE_EQ(textToNumber("2,5"), 2);
    // Reached even after a failed check, since EXPECT, unlike ASSERT, does not leave the test.
    std::setlocale(LC_ALL, saved.c_str());
}

struct RoundCase
{
    const char* name;
    double value;
    std::int16_t expected;
};

class RoundingRule : public ::testing::TestWithParam<RoundCase>
{
};

TEST_P(RoundingRule, RoundsHalvesToEvenAndSaturates)
{
    EXPECT_EQ(roundHalfEven(GetParam().value), GetParam().expected);
}

// Halves go to the even neighbour: 2.5 to 2, 3.5 to 4, -32767.5 to -32768. 32767.5 would go to
// 32768, which does not fit, so it stays at 32767. Infinities and NaN need their own handling
// before the conversion, as C++ leaves converting them to an integer undefined.
INSTANTIATE_TEST_SUITE_P(
    Values, RoundingRule,
    ::testing::Values(
        RoundCase{"TwoAndAHalf", 2.5, 2}, RoundCase{"ThreeAndAHalf", 3.5, 4},
        RoundCase{"MinusTwoAndAHalf", -2.5, -2}, RoundCase{"MinusThreeAndAHalf", -3.5, -4},
        RoundCase{"MinusAHalf", -0.5, 0}, RoundCase{"AHalf", 0.5, 0},
        RoundCase{"OneAndAHalf", 1.5, 2}, RoundCase{"BelowHalf", 2.4999, 2},
        RoundCase{"AboveHalf", 2.5001, 3}, RoundCase{"NegativeNear", -1.6, -2},
        RoundCase{"Top", 32767, 32767}, RoundCase{"HalfAboveTop", 32767.5, 32767},
        RoundCase{"HalfBelowTop", 32766.5, 32766}, RoundCase{"Bottom", -32768, -32768},
        RoundCase{"HalfBelowBottom", -32768.5, -32768},
        RoundCase{"HalfAboveBottom", -32767.5, -32768}, RoundCase{"SaturatesHigh", 40000, 32767},
        RoundCase{"SaturatesLow", -40000, -32768},
        RoundCase{"Infinity", std::numeric_limits<double>::infinity(), 32767},
        RoundCase{"MinusInfinity", -std::numeric_limits<double>::infinity(), -32768},
        RoundCase{"NotANumber", std::nan(""), 0}),
    test::CaseName());

} // namespace
} // namespace lanterix
