// SPDX-License-Identifier: MIT
#include "form1_logic.h"

#include "form1_view.h"
#include "serial_port.h"

namespace lanterix {

// Turns window events into port calls, keeping only the address and step time between them. load
// opens port 1 and sets the starting state; the click handlers then switch ports, send frames or
// start and stop the timer. Each tick sends a random block before taking the next period from the
// scroll bar.
void Form1Logic::load()
{
    if (m_port.OPENCOM(portSettings(1)) == 0)
        m_view.showMessage(comInterfaceError);
    else
        m_port.DTR(1);
    m_port.TIMEINIT();
    m_port.TIMEOUTS(portTimeout);
    m_stepTime = 10;
    m_deviceAddress = 1;
    m_view.setTimer1Enabled(false);
}

void Form1Logic::unload()
{
    m_port.CLOSECOM();
}

void Form1Logic::commandComClick(int port)
{
    m_port.CLOSECOM();
    // The old port is given up before this attempt, so a failure does not fall back to it.
    if (m_port.OPENCOM(portSettings(port)) == 0)
        m_view.showMessage(comInterfaceError);
    if (port != 1)
        m_port.TIMEOUTS(portTimeout);
}

void Form1Logic::option1Click(int index)
{
    // Options count from 0, addresses from 1: index 2 gives address 3.
    m_deviceAddress = index + 1;
}

void Form1Logic::hScroll1Change()
{
    m_stepTime = m_view.hScroll1Value();
}

void Form1Logic::lauflichtClick()
{
    sendMovingLightFrame(m_port, static_cast<std::int16_t>(m_deviceAddress),
                         static_cast<std::int16_t>(m_stepTime));
}

void Form1Logic::ausgabeClick()
{
    sendOutputBlock(m_port, [this](int index) { return m_view.text1(index); });
    m_view.setTimer1Interval(m_view.hScroll1Value());
}

void Form1Logic::command7Click()
{
    m_view.setTimer1Enabled(true);
}

void Form1Logic::command8Click()
{
    m_view.setTimer1Enabled(false);
}

void Form1Logic::timer1Timer()
{
    sendRandomBlock(m_port, m_random);
    m_view.setTimer1Interval(m_view.hScroll1Value());
}

} // namespace lanterix
