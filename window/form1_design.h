// SPDX-License-Identifier: MIT
// Form1's design table: every control's place in twips from the client area's top-left corner,
// at 15 twips to a pixel. The number of port buttons, address options and level boxes is the
// number of rows here, so adding a control is one row.
#pragma once

#include "command_frames.h"

#include <array>

namespace lanterix::design {

struct Placement
{
    int left;
    int top;
    int width;
    int height;
};

inline constexpr int twipsPerPixel = 15;
inline constexpr int clientWidth = 5220;
inline constexpr int clientHeight = 4470;

inline constexpr std::array<Placement, 4> commandComPlacements{{
    {840, 3840, 735, 375},
    {1800, 3840, 735, 375},
    {2760, 3840, 735, 375},
    {3720, 3840, 855, 375},
}};
inline constexpr Placement hScroll1Placement{480, 960, 4095, 255};
inline constexpr Placement label1Placement{2040, 1320, 1215, 255};
inline constexpr Placement lauflichtPlacement{360, 1800, 1335, 495};
inline constexpr Placement command7Placement{1920, 1800, 1335, 495};
inline constexpr Placement command8Placement{3480, 1800, 1335, 495};
inline constexpr std::array<int, 8> option1Lefts{600, 1200, 1800, 2400, 2880, 3360, 3840, 4320};
inline constexpr int option1Top = 480;
inline constexpr int option1Width = 495;
inline constexpr int option1Height = 255;
inline constexpr Placement label3Placement{1920, 120, 1815, 255};
// One level box per channel, at an even pitch.
inline constexpr int text1FirstLeft = 240;
inline constexpr int text1Pitch = 600;
inline constexpr int text1Top = 2640;
inline constexpr int text1Width = 495;
inline constexpr int text1Height = 285;
inline constexpr Placement ausgabePlacement{1920, 3120, 1335, 495};

inline constexpr std::size_t portCount = commandComPlacements.size();
inline constexpr std::size_t addressCount = option1Lefts.size();
inline constexpr std::size_t levelBoxCount = channelCount;

} // namespace lanterix::design
