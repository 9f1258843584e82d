// SPDX-License-Identifier: MIT
#include "session/published_state.h"

#include "text/printable_text.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace korvel {

namespace {

// Outside text longer than this gives way in its middle, as on the stderr lines.
constexpr size_t textLimit = 200;

void copyText(const char* text, char* out, size_t room)
{
    // strlen needs a real string, so a null becomes an empty one first.
    if (text == nullptr)
        text = "";
    shortenedPrintableText(text, strlen(text), textLimit, out, room);
}

} // namespace

PublishedState::~PublishedState()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

void PublishedState::publish(int state, int port, const char* path, const char* cause)
{
    // The new state is built before the lock is taken, so a reader waits only for the comparison
    // and the copy.
    KORVEL_PORTSTATE next{};
    next.state = state;
    next.port = port;
    copyText(path, next.path, sizeof next.path);
    copyText(cause, next.cause, sizeof next.cause);
    // The write below may set errno, and the caller must not see that.
    const int saved = errno;
    pthread_mutex_lock(&m_lock);
    // The count is left out of the comparison, since next still holds 0 there. The texts are
    // compared as shortened, so a difference only in the part cut out is no change.
    if (next.state != m_state.state || next.port != m_state.port ||
        strcmp(next.path, m_state.path) != 0 || strcmp(next.cause, m_state.cause) != 0) {
        next.changes = m_state.changes + 1;
        m_state = next;
        if (m_descriptor >= 0) {
            const uint64_t one = 1;
            // Only an interrupted write is tried again. A full counter ends the loop too, but the
            // descriptor is then readable already.
            while (write(m_descriptor, &one, sizeof one) < 0 && errno == EINTR) {
            }
        }
    }
    pthread_mutex_unlock(&m_lock);
    errno = saved;
}

int PublishedState::read(KORVEL_PORTSTATE* out)
{
    const int saved = errno;
    pthread_mutex_lock(&m_lock);
    // Tried again at every call until it is made: a program out of descriptors at its first
    // call gets one once it has some free.
    if (m_descriptor < 0)
        m_descriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_descriptor >= 0 && out != nullptr) {
        uint64_t count = 0;
        while (::read(m_descriptor, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
    if (out != nullptr)
        *out = m_state;
    const int descriptor = m_descriptor;
    pthread_mutex_unlock(&m_lock);
    errno = saved;
    return descriptor;
}

} // namespace korvel
