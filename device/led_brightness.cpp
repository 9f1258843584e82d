// SPDX-License-Identifier: MIT
#include "led_brightness.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace lanterix::device {

namespace {

// Maps a level to a colour by way of lightness. ledColor takes the full colour to linear light,
// picks a lightness between the floor and that colour's own, turns it back into luminance and
// scales the three channels by one common factor before encoding them. The scaling must be done on
// linear values, since luminance is a weighted sum only there.
constexpr LedColor off{40, 20, 20};
constexpr LedColor full{255, 150, 40};

double linearOf(int channel)
{
    const double encoded = channel / 255.0;
    return encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
}

int encodedOf(double linear)
{
    const double clamped = std::clamp(linear, 0.0, 1.0);
    const double encoded =
        clamped <= 0.0031308 ? clamped * 12.92 : 1.055 * std::pow(clamped, 1.0 / 2.4) - 0.055;
    return static_cast<int>(std::lround(encoded * 255.0));
}

double luminanceOf(const std::array<double, 3>& linear)
{
    return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2];
}

double luminanceOfLightness(double lightness)
{
    const double root = (lightness + 16.0) / 116.0;
    // The two branches meet at lightness 8; ledColor starts at 30 and so stays on the cubic one.
    return root > 6.0 / 29.0 ? root * root * root : 3.0 * (6.0 / 29.0) * (6.0 / 29.0) * (root - 4.0 / 29.0);
}

double lightnessOfLuminance(double luminance)
{
    return luminance > 216.0 / 24389.0 ? 116.0 * std::cbrt(luminance) - 16.0
                                       : luminance * 24389.0 / 27.0;
}

} // namespace

LedColor ledColor(int level)
{
    const int byte = level & 0xFF;
    if (byte == 0)
        return off;
    const std::array<double, 3> hue{linearOf(full.red), linearOf(full.green), linearOf(full.blue)};
    const double fullLightness = lightnessOfLuminance(luminanceOf(hue));
    // Dividing by 254 makes both ends exact: level 1 gives 30, and level 255 the full colour's
    // lightness, where scale is 1 but for rounding.
    const double lightness =
        litLightnessFloor + (fullLightness - litLightnessFloor) * (byte - 1) / 254.0;
    const double scale = luminanceOfLightness(lightness) / luminanceOf(hue);
    return {encodedOf(hue[0] * scale), encodedOf(hue[1] * scale), encodedOf(hue[2] * scale)};
}

} // namespace lanterix::device
