// Another program that wants COM1: exits 0 when the library opened it for this program too,
// 1 when the open was refused.
#include "korvel.h"

int main()
{
    const bool opened = OPENCOM("COM1:9600,N,8,1") != 0;
    CLOSECOM();
    return opened ? 0 : 1;
}
