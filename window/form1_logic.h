// SPDX-License-Identifier: MIT
// Form1's logic: one short operation per control event, on a small state.
//
// Principles of operation: every event of the window calls exactly one operation here, which
// runs to completion before the next event is handled. Operations that send go through the
// frame sequences, which hand each byte to the port in order; the window's port is the line
// (line_thread.h), which passes every call on to the serial-port library in that same order.
// The open port itself is the library's state, not ours.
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

    // The handlers, by the control and caption that raise them.
    void load();                    // the window opens
    void unload();                  // the window closes
    void commandComClick(int port); // "COM1" to "COM4": port 1 to 4
    void option1Click(int index);   // the device address options "1" to "8": index 0 to 7
    void hScroll1Change();          // the scroll bar, labelled "10 ... 250 ms", settles
    void lauflichtClick();          // "moving light"
    void ausgabeClick();            // "output"
    void command7Click();           // "random"
    void command8Click();           // "random off"
    void timer1Timer();             // Timer1 falls due: one random block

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
