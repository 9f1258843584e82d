// SPDX-License-Identifier: MIT
// The look for a running program by its name, for the hints about programs that take serial
// adapters away (brltty).
#include "open/platform_probes.h"

#include "line/platform_linux_files.h"

#include <ctype.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace korvel::platform {

bool findProgram(const char* name, const char* procRoot, Process& process)
{
    process = Process{};
    DIR* root = opendir(procRoot);
    if (root == nullptr)
        return false;
    while (const dirent* entry = readdir(root)) {
        if (!isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        char path[300];
        char comm[64];
        snprintf(path, sizeof path, "%s/comm", entry->d_name);
        if (!readSmallFile(dirfd(root), path, comm, sizeof comm))
            continue;
        comm[strcspn(comm, "\n")] = '\0';
        if (strcmp(comm, name) == 0) {
            process.pid = strtol(entry->d_name, nullptr, 10);
            snprintf(process.name, sizeof process.name, "%s", comm);
            break;
        }
    }
    closedir(root);
    return process.pid != 0;
}

} // namespace korvel::platform
