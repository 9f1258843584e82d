// SPDX-License-Identifier: MIT
// The state query's double: the function that raises a port state as the real library would,
// found in the library the binding loaded, so that a test drives the window's title without a
// port. The double's folder must come first in the loader's path (LD_LIBRARY_PATH).
#pragma once

#include "korvel.h"
#include "serial_port.h"

#include <dlfcn.h>

namespace lanterix::test {

using RaiseState = void (*)(const KORVEL_PORTSTATE*);

// The double's DOUBLE_RAISE, or null where the library loaded is not the state query's double.
inline RaiseState stateDoubleRaise()
{
    void* handle = dlopen(KorvelLibrary::libraryFile(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return nullptr;
    const auto raise = reinterpret_cast<RaiseState>(dlsym(handle, "DOUBLE_RAISE"));
    dlclose(handle);
    return raise;
}

} // namespace lanterix::test
