// SPDX-License-Identifier: MIT
// The port settings string, "COMn:baud,parity,databits,stopbits", and the termios it stands for.
//
// Principles of operation: computing is kept apart from applying. parseSettings reads the
// string and lineSettings turns the result into a struct termios; neither touches a descriptor,
// so every mapping can be tested without a serial port. The port applies the result in one
// tcsetattr.
//
// Invariant: parseSettings accepts only what lineSettings can set: n from 1 to 255, a rate of
// the host's table, N, E or O in either case, 7 or 8 data bits, 1 or 2 stop bits, at most 64
// characters, nothing before or after.
#pragma once

#include <termios.h>

namespace korvel {

// The highest n of COMn; whatever keeps a flag per port sizes it by this.
constexpr int maxPortNumber = 255;

struct Settings
{
    int port = 0;
    long baud = 9600;
    speed_t speed = B9600;
    char parity = 'N';
    int dataBits = 8;
    int stopBits = 1;
};

bool parseSettings(const char* text, Settings& settings);

// Reads a port's name, COMn with n from 1 to 255, in any case, and advances text past it; leaves
// text where it was when there is none.
bool readPortName(const char*& text, int& port);

// Raw mode with the settings' rate and framing, no flow control, modem lines ignored; every
// other bit of current is kept.
termios lineSettings(const termios& current, const Settings& settings);

// One character on the line: start bit, data bits, parity bit, stop bits.
int bitsPerCharacter(const Settings& settings);

} // namespace korvel
