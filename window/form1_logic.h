// SPDX-License-Identifier: MIT
// Form1's logic: one short operation per control event, on a small state.
//
// Principles of operation: every event of the window calls exactly one operation here, which
// runs to completion before the next event is handled. Operations that send go through the
// frame sequences, which hand each byte to the serial-port library; the open port itself is the
// library's state, not ours.
//
// Invariants:
// - DTR is raised only by load, and only after an open that succeeded.
// - Only ports 2 to 4 set the time-out after their open, whether or not it succeeded.
// - stepTime feeds only the moving-light frame; the timer's period is read from the scroll bar
//   itself at every tick and every output click.
// - The random source lives as long as the window and is never reseeded.
#pragma once

#include "command_frames.h"

#include <cstdint>

namespace lanterix {

class Form1View;
class SerialPort;

inline constexpr const char* comInterfaceError = "COM Interface Error";
inline constexpr std::int16_t portTimeout = 300;

class Form1Logic
{
public:
    Form1Logic(SerialPort& port, Form1View& view) : m_port(port), m_view(view) {}

    void load();
    void unload();
    void commandComClick(int port); // 1 to 4
    void option1Click(int index);   // 0 to 7
    void hScroll1Change();
    void lauflichtClick();
    void ausgabeClick();
    void command7Click();
    void command8Click();
    void timer1Timer();

    int deviceAddress() const { return m_deviceAddress; }
    int stepTime() const { return m_stepTime; }

private:
    SerialPort& m_port;
    Form1View& m_view;
    RandomSource m_random;
    int m_deviceAddress = 1;
    int m_stepTime = 10;
};

} // namespace lanterix
