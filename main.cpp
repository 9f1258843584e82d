// Lanterix: creates Form1, runs its Load, shows it and runs the event loop.
#include "form1.h"
#include "serial_port.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationName("Lanterix");

    lanterix::KorvelLibrary port;
    lanterix::Form1 form(port);
    form.load();
    form.show();
    return QApplication::exec();
}
