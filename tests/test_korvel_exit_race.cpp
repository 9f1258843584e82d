// SPDX-License-Identifier: MIT
// Guards against a library whose end at exit stops its watch thread without the lock that another thread's call holds (a data race ThreadSanitizer names).
// The whole library is built into this program with ThreadSanitizer, which ends it with a
// non-zero status on any race: the program exits while another thread is inside SENDBYTE,
// as the panel's line thread may be at exit.
#include "korvel.h"
#include "open/platform_probes.h"

#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <thread>

// The kernel's answer, asked in a child that shares this program's memory, which the
// sanitizer cannot follow: the test's own pseudo-terminal is no session's terminal.
korvel::platform::SessionAnswer korvel::platform::terminalSession(int)
{
    return SessionAnswer::None;
}

int main()
{
    int master = -1;
    int slave = -1;
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        return 2;
    setenv("KORVEL_COM1", name, 1);
    if (OPENCOM("COM1:9600,N,8,1") == 0)
        return 3;
    std::thread([master] {
        char bytes[256];
        while (read(master, bytes, sizeof bytes) > 0) {
        }
    }).detach();
    static std::atomic<int> sent{0};
    std::thread([] {
        for (;;) {
            SENDBYTE(static_cast<int16_t>(1 + sent % 8));
            ++sent;
        }
    }).detach();
    // Well inside the calls, each of which now waits for the line's pace.
    while (sent < 60) {
        std::this_thread::yield();
    }
    return 0; // the library's session ends while the sender is inside a call
}
