// SPDX-License-Identifier: MIT
// Reading the small text files of /proc and /sys, shared by the Linux parts.
//
// Principles of operation: the kernel hands such a file over in one read as far as the buffer
// holds it, so one read is all it takes (these files are read once for every process on the
// machine); the descriptor never outlives the call.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <unistd.h>

namespace korvel::platform {

// Reads up to size-1 bytes of path (relative to folder, or AT_FDCWD) and ends them with a NUL;
// false when it cannot be opened.
inline bool readSmallFile(int folder, const char* path, char* buffer, size_t size)
{
    const int fd = openat(folder, path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    ssize_t got = 0;
    do
        got = read(fd, buffer, size - 1);
    while (got < 0 && errno == EINTR);
    close(fd);
    buffer[got > 0 ? got : 0] = '\0';
    return true;
}

} // namespace korvel::platform
