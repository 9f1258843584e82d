// SPDX-License-Identifier: MIT
// The colour of a virtual LED at a level, as the eye should see it.
//
// Principles of operation: a level is taken as perceived brightness, so it sets CIE lightness
// (L*) in equal steps, not the colour's bytes, whose low end the eye cannot tell apart. Off is
// a dark unlit lens; level 1 is already a plainly lit one, and 255 is the hue at full. The hue
// stays the same at every level; only its luminance changes.
//
// Invariants: lightness never falls as the level rises; every level above 0 is at least
// litLightnessFloor - offLightness brighter than off; a level outside 0 to 255 counts as its
// low byte, as the device takes it.
#pragma once

namespace lanterix::device {

struct LedColor
{
    int red = 0; // sRGB, 0 to 255
    int green = 0;
    int blue = 0;
};

// The lightness of the dimmest lit LED; off sits far below it.
inline constexpr double litLightnessFloor = 30.0;

LedColor ledColor(int level);

} // namespace lanterix::device
