// SPDX-License-Identifier: MIT
// The port's state as PORTSTATE gives it out: published by the port session where it writes its
// lines, read by any thread that asks.
//
// Principles of operation: the state lives under a lock of its own, held only to copy it, never
// while anything waits for the line, so a window that asks is answered at once even while a
// SENDBYTE waits out a stuck line. Every change adds one to an eventfd; a read of the state
// empties the eventfd and copies the state under that same lock, so each change is either in
// the copy or makes the descriptor readable again: none is lost. The eventfd is made at the
// first read, and at each later one until it could be made: a program that never asks has
// none, and one that first asked while out of descriptors gets one later.
//
// Invariants: a publication that changes nothing is no change (no wake, no count); the text
// fields are printable, cut in their middle where long, and always NUL-terminated.
#pragma once

#include "korvel.h"

#include <pthread.h>

namespace korvel {

class PublishedState
{
public:
    PublishedState() = default;
    ~PublishedState();
    PublishedState(const PublishedState&) = delete;
    PublishedState& operator=(const PublishedState&) = delete;

    // path and cause are outside text, made printable here; either may be null.
    void publish(int state, int port, const char* path, const char* cause = nullptr);
    // PORTSTATE: fills out and takes the change as fetched; with out null, only gives the
    // descriptor (or -1) and leaves it as it is.
    int read(KORVEL_PORTSTATE* out);

private:
    pthread_mutex_t m_lock = PTHREAD_MUTEX_INITIALIZER;
    KORVEL_PORTSTATE m_state{};
    int m_descriptor = -1;
};

} // namespace korvel
