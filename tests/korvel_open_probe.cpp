// SPDX-License-Identifier: MIT
// Another program that wants COM1: exits 0 when the library opened it for this program too,
// 1 when the open was refused. With "hold" it keeps the port, says "held" and waits to be ended.
#include "korvel.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    const bool opened = OPENCOM("COM1:9600,N,8,1") != 0;
    if (opened && argc > 1 && strcmp(argv[1], "hold") == 0) {
        printf("held\n");
        fflush(stdout);
        for (;;)
            pause();
    }
    CLOSECOM();
    return opened ? 0 : 1;
}
