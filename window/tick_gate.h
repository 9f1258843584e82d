// SPDX-License-Identifier: MIT
// The tick gate: when a tick of Timer1 may send its random block.
//
// Principles of operation: on a busy line each operation waits in SENDBYTE for the line, so two
// operations back to back would freeze the window for both. So a tick that falls due first goes
// to the back of the event loop's queue: the loop turns once, with input and repaints, before
// the tick runs, and a click never finds a second tick ahead of it.
//
// Policy:
// - Operations never overlap. A tick that falls due while an operation runs, also inside the
//   nested event loop of its message box, waits until that operation has finished and then
//   runs once, however many ticks fell due meanwhile.
// - A tick still waiting, for the loop's turn or for an operation, when the timer goes off is
//   dropped: it belongs to the run that was switched off.
//
// The gate has no widgets: the window feeds it plain calls and gives it two actions, one that
// asks the loop for a turn and one that sends the tick's block.
#pragma once

#include <functional>

namespace lanterix {

class TickGate
{
public:
    struct Actions
    {
        std::function<void()> requestLoopTurn; // call loopTurned() after the loop's next turn
        std::function<void()> tick;            // Timer1's operation
    };

    explicit TickGate(Actions actions) : m_actions(std::move(actions)) {}

    // Timer1 fell due.
    void timerFired();
    // The loop has turned since timerFired asked it to.
    void loopTurned();
    // Timer1 was switched off.
    void timerStopped();

    // Runs operation as one operation: ticks wait for it.
    template <typename Operation>
    void run(Operation&& operation)
    {
        begin();
        operation();
        end();
    }

private:
    void begin();
    void end();

    Actions m_actions;
    int m_running = 0;
    bool m_awaitingTurn = false;
    bool m_pending = false; // fell due during an operation
};

} // namespace lanterix
