/* KORVEL: the serial-port library behind the panel, for POSIX terminals.
 *
 * Principles of operation: the library keeps one open port as hidden state; no call takes or
 * returns a handle, and opening a port closes the one before it. Bytes go out in call order
 * through a short queue ahead of the line: SENDBYTE waits while the queue is full, so a click's
 * bytes reach the line within a few tens of milliseconds even while the random pattern keeps the
 * line busy, instead of queueing seconds deep in the kernel.
 *
 * Port names: COMn opens the path in the environment variable KORVEL_COMn when it is set, and
 * /dev/ttyS<n-1> otherwise. Only terminals are opened, and only for exclusive use.
 *
 * Invariants: no call prints, aborts or throws; every call is harmless with no port open; no
 * call waits longer than the time-out (300 ms unless TIMEOUTS says otherwise) for the line.
 */
#pragma once

#include <stdint.h>

#if defined(KORVEL_BUILDING_LIBRARY)
#define KORVEL_API __attribute__((visibility("default")))
#else
#define KORVEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* "COMn:baud,parity,databits,stopbits", e.g. "COM1:9600,N,8,1". Nonzero when the port is open. */
KORVEL_API int16_t OPENCOM(const char* settings);
/* Closes the port and releases it for other programs. */
KORVEL_API void CLOSECOM(void);
/* Puts the low 8 bits of value on the line, after every byte handed over before it. */
KORVEL_API void SENDBYTE(int16_t value);
/* Nonzero raises DTR, 0 lowers it; ignored where the line has none. */
KORVEL_API void DTR(int16_t state);
/* Prepares the monotonic time base of the pacing. */
KORVEL_API void TIMEINIT(void);
/* The longest that one SENDBYTE waits for the line, in milliseconds. */
KORVEL_API void TIMEOUTS(int16_t milliseconds);

#ifdef __cplusplus
}
#endif
