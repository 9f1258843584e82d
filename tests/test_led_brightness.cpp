// SPDX-License-Identifier: MIT
// Guards against virtual LEDs whose low levels look the same as off.
#include "led_brightness.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

namespace lanterix::device {
namespace {

using test::PrintTo;

// CIE lightness of an sRGB colour, from 0 (black) to 100 (white): equal steps look equal.
double lightness(const LedColor& color)
{
    // Undoes the sRGB transfer curve, straight near black and a power above it, because luminance
    // adds up only in linear light.
    const auto linear = [](int channel) {
        const double encoded = channel / 255.0;
        return encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
    };
    const double luminance = 0.2126 * linear(color.red) + 0.7152 * linear(color.green) +
                             0.0722 * linear(color.blue);
    // The two branches meet at lightness 8: there the cube root is 6/29, and 116 * 6/29 - 16 = 8,
    // as is 216 / 27. White, with luminance 1, gives 100.
    return luminance > 216.0 / 24389.0 ? 116.0 * std::cbrt(luminance) - 16.0
                                       : luminance * 24389.0 / 27.0;
}

// A lightness difference that nobody misses on a screen, whatever its gamma or the room's light.
constexpr double visibleStep = 15.0;

struct LevelCase
{
    const char* name;
    int level;
};

class LitLevel : public ::testing::TestWithParam<LevelCase>
{
};

TEST_P(LitLevel, StandsOutFromOffByAVisibleStep)
{
    // Off is measured rather than taken as 0, so an off colour that isn't black still counts.
    const double off = lightness(ledColor(0));
    const double lit = lightness(ledColor(GetParam().level));
    EXPECT_GE(lit - off, visibleStep) << "L* " << lit << " against off's " << off;
}

// 256 + 10 has the low byte 10 and must be as visible as level 10.
INSTANTIATE_TEST_SUITE_P(Brightness, LitLevel,
                         ::testing::Values(LevelCase{"Lowest", 1}, LevelCase{"Ten", 10},
                                           LevelCase{"Thirty", 30}, LevelCase{"Middle", 128},
                                           LevelCase{"Full", 255},
                                           LevelCase{"LowByteOfAWiderValue", 256 + 10}),
                         test::CaseName{});

TEST(Brightness, EveryLevelAboveOffIsVisibleAndNoneIsDarkerThanTheOneBelow)
{
    const double off = lightness(ledColor(0));
    // Starting from off puts level 1 under the same order check; neighbouring levels may be equal,
    // but never darker.
    double previous = off;
    for (int level = 1; level <= 255; ++level) {
        const double lit = lightness(ledColor(level));
        EXPECT_GE(lit - off, visibleStep) << "level " << level;
        EXPECT_GE(lit, previous) << "level " << level;
        previous = lit;
    }
    EXPECT_GE(lightness(ledColor(255)) - lightness(ledColor(1)), 2 * visibleStep)
        << "full must look much brighter than the lowest lit level";
}

TEST(Brightness, AWiderValueCountsAsItsLowByte)
{
    // 256 has a low byte of zero, so it must give off's exact colour in all three channels.
    const LedColor wide = ledColor(256);
    const LedColor off = ledColor(0);
    EXPECT_EQ(std::tie(wide.red, wide.green, wide.blue), std::tie(off.red, off.green, off.blue));
}

} // namespace
} // namespace lanterix::device
