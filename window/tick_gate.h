// SPDX-License-Identifier: MIT
// The tick gate: when a tick of Timer1 may send its random block.
//
// Principles of operation: the line carries a random block in 25 ms, and at short periods
// Timer1 falls due faster than that. The line's own thread takes the blocks (line_thread.h), so
// nothing here waits for the line; instead a tick whose previous block is still with the line is
// held, and the random pattern paces itself to the line without building a backlog: a click
// finds at most one block ahead of its frames. A tick that falls due first goes to the back of
// the event loop's queue: the loop turns once, with input and repaints, before the tick runs,
// and a click never finds a second tick ahead of it.
//
// Policy:
// - A tick is held while an operation runs, also inside the nested event loop of its message
//   box, and while the previous tick's block is still with the line. Once neither holds it, it
//   runs once, however many ticks fell due meanwhile.
// - A tick still waiting, for the loop's turn, for an operation or for the line, when the timer
//   goes off is dropped: it belongs to the run that was switched off. A block already with the
//   line is not the gate's to drop; it holds the next run's first tick as any block does.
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
        std::function<void()> tick;            // Timer1's operation; call blockLeftLine() later
    };

    explicit TickGate(Actions actions) : m_actions(std::move(actions)) {}

    // Timer1 fell due.
    void timerFired();
    // The loop has turned since timerFired asked it to.
    void loopTurned();
    // Timer1 was switched off.
    void timerStopped();
    // The last tick's block has left the line: the library has taken all of it.
    void blockLeftLine();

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
    void runHeldTick();

    Actions m_actions;
    int m_running = 0;
    bool m_awaitingTurn = false;
    bool m_pending = false;     // fell due while an operation ran or the line held a block
    bool m_blockOnLine = false; // the last tick's block has not yet left the line
};

} // namespace lanterix
