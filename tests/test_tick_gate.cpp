// SPDX-License-Identifier: MIT
// Guards against random ticks that overlap an operation, pile up behind one or behind the line,
// or outlive "random off".
#include "support/case_name.h"
#include "tick_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lanterix {
namespace {

using test::PrintTo;

// Events, one letter each:
//   f  Timer1 falls due            t  the loop turns (the queued tick's turn)
//   (  an operation begins         )  it ends
//   s  Timer1 is switched off
//   L  from here on the line keeps each tick's block until b (before it, it takes it at once)
//   b  the block left the line
// What comes out, one letter each: q for a request of a loop turn, T for a tick that ran,
// and T runs only where no operation is running.
struct GateCase
{
    const char* name;
    std::string events;
    std::string expected;
};

class Gate : public ::testing::TestWithParam<GateCase>
{
protected:
    // Plays events from index on, until the ')' that ends the operation they run in; an
    // operation's events play inside it, as a message box's loop runs inside its operation.
    std::size_t play(std::size_t index)
    {
        const std::string& events = GetParam().events;
        for (; index < events.size(); ++index) {
            switch (events[index]) {
            case 'f':
                gate.timerFired();
                break;
            case 't':
                gate.loopTurned();
                break;
            case 's':
                gate.timerStopped();
                break;
            case 'L':
                lineKeepsBlocks = true;
                break;
            case 'b':
                gate.blockLeftLine();
                break;
            case '(':
                gate.run([&] {
                    ++running;
                    index = play(index + 1);
                    --running;
                });
                break;
            case ')':
                return index;
            }
        }
        return index;
    }

    std::string out;
    int running = 0;
    bool lineKeepsBlocks = false;
    TickGate gate{{[this] { out += 'q'; },
                   [this] {
                       out += running == 0 ? "T" : "!overlap!";
                       if (!lineKeepsBlocks)
                           gate.blockLeftLine();
                   }}};
};

TEST_P(Gate, LetsTicksRunOnlyBetweenOperations)
{
    play(0);
    EXPECT_EQ(out, GetParam().expected) << "events " << GetParam().events;
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Gate,
    ::testing::Values(GateCase{"TickWaitsForTheLoopsTurn", "f", "q"},
                      GateCase{"TickRunsOnTheTurn", "ft", "qT"},
                      GateCase{"TwoDueBeforeTheTurnRunOnce", "fft", "qT"},
                      GateCase{"EachTurnAfterItsOwnFall", "ftft", "qTqT"},
                      GateCase{"TurnWithoutAFallRunsNothing", "t", ""},
                      GateCase{"DueDuringAnOperationRunsRightAfterIt", "(ft)", "qT"},
                      GateCase{"ManyDueDuringAMessageBoxRunOnce", "(ftftftft)", "qqqqT"},
                      GateCase{"TurnAfterTheOperationRunsAtOnce", "(f)t", "qT"},
                      GateCase{"NestedOperationsHoldTheTickUntilTheOutermostEnds", "((ft))", "qT"},
                      GateCase{"OffDropsATickWaitingForTheTurn", "fst", "q"},
                      GateCase{"OffDropsATickHeldByAnOperation", "(fts)", "q"},
                      GateCase{"OffInsideThenOnAgainRunsOnlyTheNewTick", "(fts)ft", "qqT"},
                      GateCase{"QuietOperationRunsNoTick", "()", ""},
                      GateCase{"HeldWhileThePreviousBlockIsWithTheLine", "Lftft", "qTq"},
                      GateCase{"HeldTickRunsOnceTheBlockLeaves", "Lftftb", "qTqT"},
                      GateCase{"ManyHeldByTheLineRunOnce", "Lftftftftb", "qTqqqT"},
                      GateCase{"BlockGoneBeforeTheNextFallHoldsNothing", "Lftbft", "qTqT"},
                      GateCase{"BlockLeavingWithNothingHeldRunsNothing", "Lftb", "qT"},
                      GateCase{"OperationEndingLeavesTheTickHeldByTheLine", "Lft(ft)", "qTq"},
                      GateCase{"BlockLeavingDuringAnOperationWaitsForItsEnd", "Lftft(b)", "qTqT"},
                      GateCase{"OffDropsATickHeldByTheLine", "Lftftsb", "qTq"},
                      GateCase{"OffAndOnAgainStillWaitsForTheBlock", "Lftsft", "qTq"},
                      GateCase{"OffAndOnAgainRunsOnceTheBlockLeaves", "Lftsftb", "qTqT"},
                      GateCase{"OffAndOnAgainAfterTheBlockLeftRunsAtTheTurn", "Lftsbft", "qTqT"}),
    test::CaseName());

} // namespace
} // namespace lanterix
