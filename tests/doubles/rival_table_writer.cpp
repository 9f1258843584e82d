// SPDX-License-Identifier: MIT
// Preloaded into korvel-ports: another writer that takes no lock, as an editor does, replaces
// the port table with the text of RIVAL_TABLE_TEXT right after korvel-ports's own rename has
// put its table in place, once.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

extern "C" int rename(const char* from, const char* to)
{
    using Rename = int (*)(const char*, const char*);
    static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    static bool replaced = false;
    const int result = real(from, to);
    const char* text = getenv("RIVAL_TABLE_TEXT");
    const size_t length = strlen(to);
    if (result != 0 || text == nullptr || replaced || length < 6 ||
        strcmp(to + length - 6, "/ports") != 0)
        return result;
    replaced = true;
    const int saved = errno;
    const std::string rival = std::string(to) + ".rival";
    const int fd = open(rival.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const bool written = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
        fchmod(fd, 0644);
        close(fd);
        if (written)
            real(rival.c_str(), to);
    }
    errno = saved;
    return result;
}
