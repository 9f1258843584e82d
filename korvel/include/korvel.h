/* SPDX-License-Identifier: MIT
 * KORVEL: the serial-port library behind the panel, for POSIX terminals.
 *
 * Principles of operation: the library keeps one open port as hidden state; no call takes or
 * returns a handle, and opening a port closes the one before it. Bytes go out in call order
 * through a short queue ahead of the line: SENDBYTE waits while the queue is full, so a click's
 * bytes reach the line within a few tens of milliseconds even while the random pattern keeps the
 * line busy, instead of queueing seconds deep in the kernel.
 *
 * Frames: the library counts bytes in threes from the open, because everything the panel sends
 * is three-byte frames with no framing byte, and one lost byte would put the device out of step
 * for good. When a stuck line forces it to drop, it drops whole frames; the rest of a frame whose
 * start is already on the line is held back and sent first once the line moves again. A caller
 * that sends anything but whole frames gets its bytes in order on a healthy line all the same.
 *
 * Unplug and re-plug: a device that goes away closes the port at once, whether SENDBYTE meets
 * it or the library's one watch thread sees the hang-up while the panel is idle. A USB adapter
 * is then waited for at the same path, at no cost while it is away (the thread sleeps on
 * inotify); when the same adapter comes back (vendor, product, interface and serial number, or
 * without a serial number the same USB port), the port opens again by itself with the settings,
 * DTR and time-out it had, and the last frame sent for each (address, register) pair goes out
 * again, in the order last sent, before anything new. For this the library knows the frame
 * layout, as it does for the count in threes: address, register, value; the table is bounded
 * (128 pairs). Another device at the path is never used. A pseudo-terminal or built-in UART has
 * no identity and waits for a port button. CLOSECOM ends the waiting and the thread with it.
 *
 * Threads: the six calls come from one thread at a time; the watch thread runs beside them and
 * shares the port's state under one lock.
 *
 * Port names: COMn opens the path in the environment variable KORVEL_COMn when it is set and
 * not empty, else the path on the COMn= line of the user's port table
 * ($XDG_CONFIG_HOME/korvel/ports) or else of the system's (/etc/korvel/ports), each trusted only
 * when nobody else could have written it, and /dev/ttyS<n-1> otherwise. Only terminals are
 * opened, and only for exclusive use. Refused without being opened: anything but a character
 * device, a pseudo-terminal master, the system console, any session's controlling terminal
 * (a pseudo-terminal's is asked of the kernel once it is open, and it is closed again), and a
 * device another program has open for writing, as far as /proc shows it within the look's
 * processor time, newest processes first; an open whose look was cut short says so.
 *
 * Its state, for a window: PORTSTATE, the library's own query beside the six operations, says
 * what the port is doing (open, not open and why, gone and waiting, another device there, the
 * line stuck, back) and hands out a descriptor that turns readable when that changes, so a
 * window can follow the port without asking again and again. It is answered under a lock of
 * its own that no operation holds while it waits for the line, so any thread may ask at any
 * time. A program that never asks loses nothing.
 *
 * Invariants: no call aborts or throws; every call is harmless with no port open. The library
 * writes to stderr only one line per failed OPENCOM, naming the port, its device file, the cause
 * and what to do; one for an OPENCOM whose look for other writers was cut short; one line when
 * a device goes away, naming what it waits for; one when it is
 * back, with the number of frames sent again; one for another device at the path; and one when
 * the line gets stuck and frames are dropped, one when it moves again; never one per byte or per
 * check. The state changes where these lines are written, and with them.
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
/* Closes the port and releases it for other programs; ends any waiting for a device that went
 * away. The rest of a frame held back behind a stall gets one try within the time-out first. */
KORVEL_API void CLOSECOM(void);
/* Puts the low 8 bits of value on the line, after every byte handed over before it. */
KORVEL_API void SENDBYTE(int16_t value);
/* Nonzero raises DTR, 0 lowers it; ignored where the line has none. */
KORVEL_API void DTR(int16_t state);
/* Prepares the monotonic time base of the pacing. */
KORVEL_API void TIMEINIT(void);
/* The time-out, in milliseconds: the longest that the line may take no byte at all before
 * SENDBYTE gives up on it (300 from each open). While the line moves, a byte waits for room
 * however long that takes. 0, negative and very short values mean the shortest sensible wait:
 * 20 ms, or three character times at the port's rate where that is longer. */
KORVEL_API void TIMEOUTS(int16_t milliseconds);

/* What the port is doing, as PORTSTATE gives it. */
enum {
    KORVEL_PORT_CLOSED = 0,   /* nothing opened since the library was loaded or last closed */
    KORVEL_PORT_OPEN = 1,     /* open, and the line takes bytes */
    KORVEL_PORT_NOT_OPEN = 2, /* the last OPENCOM failed; cause says why */
    KORVEL_PORT_WAITING = 3,  /* the device went away; the same adapter is waited for at path */
    KORVEL_PORT_GONE = 4,     /* the device went away and has no identity to wait for: a port
                               * button opens it again */
    KORVEL_PORT_STRANGER = 5, /* another device is at path now; not used, still waiting */
    KORVEL_PORT_STUCK = 6,    /* open, but the line took nothing for a whole time-out: frames
                               * are dropped whole until it moves again */
    KORVEL_PORT_BACK = 7      /* the same adapter came back: open again, the line moving */
};

typedef struct KORVEL_PORTSTATE
{
    int32_t state;    /* one of KORVEL_PORT_... */
    int32_t port;     /* n of COMn, 0 where the settings named none */
    uint32_t changes; /* how often the state has changed since the library was loaded */
    /* Printable text, cut in its middle where long, always NUL-terminated: */
    char path[256];  /* the port's device file, empty where none was named */
    char cause[256]; /* for KORVEL_PORT_NOT_OPEN, the cause as its stderr line words it, e.g.
                      * "no such device"; for KORVEL_PORT_OPEN and _BACK, "the look for other
                      * writers was cut short" where the look for other programs writing to it
                      * passed over some (its stderr line says how many); empty otherwise */
} KORVEL_PORTSTATE;

/* Fills *state (where not NULL) with what the port is doing now, and returns a descriptor that
 * is readable while a change has not yet been fetched by a call of PORTSTATE: poll it, and call
 * PORTSTATE again when it turns readable. The descriptor is the library's, the same at every
 * call: neither read nor close it. -1 where none can be had; the state is filled all the same.
 * Never waits for the line. */
KORVEL_API int PORTSTATE(KORVEL_PORTSTATE* state);

#ifdef __cplusplus
}
#endif
