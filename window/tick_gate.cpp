// SPDX-License-Identifier: MIT
#include "tick_gate.h"

namespace lanterix {

void TickGate::timerFired()
{
    if (m_awaitingTurn)
        return;
    m_awaitingTurn = true;
    m_actions.requestLoopTurn();
}

void TickGate::loopTurned()
{
    if (!m_awaitingTurn)
        return;
    m_awaitingTurn = false;
    if (m_running > 0) {
        m_pending = true;
        return;
    }
    run(m_actions.tick);
}

void TickGate::timerStopped()
{
    m_awaitingTurn = false;
    m_pending = false;
}

void TickGate::begin()
{
    ++m_running;
}

void TickGate::end()
{
    --m_running;
    if (m_running == 0 && m_pending) {
        m_pending = false;
        run(m_actions.tick);
    }
}

} // namespace lanterix
