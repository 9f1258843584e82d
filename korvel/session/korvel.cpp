// SPDX-License-Identifier: MIT
// The six operations and the state query, on the one port session.
#include "korvel.h"

#include "line/platform_line.h"
#include "session/port_session.h"

namespace {

korvel::PortSession session;

} // namespace

extern "C" {

int16_t OPENCOM(const char* settings)
{
    return session.open(settings) ? 1 : 0;
}

void CLOSECOM(void)
{
    session.close();
}

void SENDBYTE(int16_t value)
{
    session.send(static_cast<uint8_t>(value & 0xFF));
}

void DTR(int16_t value)
{
    session.setDtr(value != 0);
}

void TIMEINIT(void)
{
    // The pacing runs on CLOCK_MONOTONIC, which needs no preparation on POSIX; reading it once
    // here keeps any first-use cost out of the first SENDBYTE.
    korvel::platform::monotonicNanoseconds();
}

void TIMEOUTS(int16_t milliseconds)
{
    session.setTimeout(milliseconds);
}

int PORTSTATE(KORVEL_PORTSTATE* state)
{
    return session.state(state);
}

} // extern "C"
