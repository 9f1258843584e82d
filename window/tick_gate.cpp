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
    m_pending = true;
    runHeldTick();
}

void TickGate::timerStopped()
{
    m_awaitingTurn = false;
    m_pending = false;
}

void TickGate::blockLeftLine()
{
    m_blockOnLine = false;
    runHeldTick();
}

void TickGate::begin()
{
    ++m_running;
}

void TickGate::end()
{
    --m_running;
    runHeldTick();
}

void TickGate::runHeldTick()
{
    if (m_running > 0 || m_blockOnLine || !m_pending)
        return;
    m_pending = false;
    // Set before the block goes: a line that takes it at once may say so from inside the tick.
    m_blockOnLine = true;
    run(m_actions.tick);
}

} // namespace lanterix
