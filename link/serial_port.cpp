// SPDX-License-Identifier: MIT
#include "serial_port.h"

#include "korvel.h"

#include <dlfcn.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lanterix {

std::string portSettings(int port)
{
    return "COM" + std::to_string(port) + ":9600,N,8,1";
}

// Gives the first entry that does not begin with '/', or nullopt when there is none. An empty
// entry comes back as an empty string, which is still a finding.
std::optional<std::string> relativeSearchEntry(std::string_view searchPath)
{
    // The loader ignores an empty variable, but not an empty entry in a non-empty one; it ends
    // an entry at ';' as well as at ':'.
    if (searchPath.empty())
        return std::nullopt;
    for (std::size_t start = 0;;) {
        // Without a further separator, find_first_of gives npos, which min turns into the end of
        // the text, so the last entry is handled like the others.
        const std::size_t end = std::min(searchPath.find_first_of(":;", start), searchPath.size());
        const std::string_view entry = searchPath.substr(start, end - start);
        if (entry.empty() || entry.front() != '/')
            return std::string(entry);
        if (end == searchPath.size())
            return std::nullopt;
        // After a separator at the very end, start equals the size, and the next round finds an
        // empty entry: "/a:" gives "/a" and then "".
        start = end + 1;
    }
}

PortState portStateFrom(const KORVEL_PORTSTATE& record)
{
    PortState state;
    switch (record.state) {
    case KORVEL_PORT_OPEN:
        state.kind = PortState::Kind::Open;
        break;
    case KORVEL_PORT_NOT_OPEN:
        state.kind = PortState::Kind::NotOpen;
        break;
    case KORVEL_PORT_WAITING:
        state.kind = PortState::Kind::Waiting;
        break;
    case KORVEL_PORT_GONE:
        state.kind = PortState::Kind::Gone;
        break;
    case KORVEL_PORT_STRANGER:
        state.kind = PortState::Kind::Stranger;
        break;
    case KORVEL_PORT_STUCK:
        state.kind = PortState::Kind::Stuck;
        break;
    case KORVEL_PORT_BACK:
        state.kind = PortState::Kind::Back;
        break;
    // Returning here skips the copying below, so a Closed state has port 0 and empty texts, and
    // any two of them compare equal.
    default: // closed, or a state this panel does not know: nothing to say
        return state;
    }
    state.port = record.port;
    // The library ends both with a NUL; a library that does not is cut at the field's end.
    state.path.assign(record.path, strnlen(record.path, sizeof record.path));
    state.cause.assign(record.cause, strnlen(record.cause, sizeof record.cause));
    return state;
}

const char* KorvelLibrary::libraryFile()
{
    return KORVEL_LIBRARY_FILE;
}

namespace {

// Looks name up and stores it in function. On failure function keeps its value and reason says
// why. The cast takes the type from the member passed in, so that type must match the library's
// function.
template <typename Function>
bool bind(void* handle, const char* name, Function& function, std::string& reason)
{
    // dlerror() also clears the error it reports. Emptying it first means that an error found
    // after dlsym belongs to this lookup and not to an earlier one.
    dlerror();
    void* symbol = dlsym(handle, name);
    const char* error = dlerror();
    if (error != nullptr || symbol == nullptr) {
        reason = error != nullptr ? error : std::string("symbol ") + name + " is null";
        return false;
    }
    function = reinterpret_cast<Function>(symbol);
    return true;
}

} // namespace

// A library that cannot be loaded, or lacks one of the six operations, raises no exception: the
// reason goes to stderr, and the object remains usable, with operations that do nothing.
KorvelLibrary::KorvelLibrary()
{
    if (const char* searchPath = std::getenv("LD_LIBRARY_PATH")) {
        if (const auto entry = relativeSearchEntry(searchPath)) {
            std::fprintf(stderr,
                         "lanterix: LD_LIBRARY_PATH holds the entry \"%s\", so the loader also "
                         "looks for %s in the current folder, and a library planted there would "
                         "run inside the panel; use absolute folders only\n",
                         entry->c_str(), libraryFile());
        }
    }
    // RTLD_NOW resolves the library's undefined functions at once, so a missing one fails here and
    // not in the middle of sending. RTLD_LOCAL keeps its symbols from serving libraries loaded
    // later.
    void* handle = dlopen(libraryFile(), RTLD_NOW | RTLD_LOCAL);
    std::string reason;
    if (handle == nullptr) {
        const char* error = dlerror();
        reason = error != nullptr ? error : "unknown loader error";
    } else if (bind(handle, "OPENCOM", m_openCom, reason) &&
               bind(handle, "CLOSECOM", m_closeCom, reason) &&
               bind(handle, "SENDBYTE", m_sendByte, reason) && bind(handle, "DTR", m_dtr, reason) &&
               bind(handle, "TIMEINIT", m_timeInit, reason) &&
               bind(handle, "TIMEOUTS", m_timeOuts, reason)) {
        // The handle is kept only once all six operations are bound, so the destructor closes just
        // a library that is in use.
        m_handle = handle;
        std::string absent;
        // PORTSTATE is optional, so its failure goes into a separate text that is not printed.
        if (!bind(handle, "PORTSTATE", m_portState, absent))
            m_portState = nullptr; // an older library: the port's state is simply not shown
        return;
    } else {
        // reason holds its own copy of the loader's message, so it can still be printed after this
        // call.
        dlclose(handle);
    }
    // The chain stops at the first missing name, with earlier pointers already set: if TIMEINIT is
    // absent, four point into the library just closed. Clearing all six makes every operation skip
    // its call.
    m_openCom = nullptr;
    m_closeCom = nullptr;
    m_sendByte = nullptr;
    m_dtr = nullptr;
    m_timeInit = nullptr;
    m_timeOuts = nullptr;
    std::fprintf(stderr, "lanterix: cannot use %s: %s\n", libraryFile(), reason.c_str());
}

KorvelLibrary::~KorvelLibrary()
{
    if (m_handle != nullptr)
        dlclose(m_handle);
}

std::int16_t KorvelLibrary::OPENCOM(const std::string& settings)
{
    // Without a library nothing is opened, and the result is 0.
    return m_openCom != nullptr ? m_openCom(settings.c_str()) : 0;
}

void KorvelLibrary::CLOSECOM()
{
    if (m_closeCom != nullptr)
        m_closeCom();
}

void KorvelLibrary::SENDBYTE(std::int16_t value)
{
    if (m_sendByte != nullptr)
        m_sendByte(value);
}

void KorvelLibrary::DTR(std::int16_t state)
{
    if (m_dtr != nullptr)
        m_dtr(state);
}

void KorvelLibrary::TIMEINIT()
{
    if (m_timeInit != nullptr)
        m_timeInit();
}

void KorvelLibrary::TIMEOUTS(std::int16_t value)
{
    if (m_timeOuts != nullptr)
        m_timeOuts(value);
}

int KorvelLibrary::stateDescriptor()
{
    // A null record asks the library for its descriptor; portState() passes a record to have it
    // filled.
    return m_portState != nullptr ? m_portState(nullptr) : -1;
}

PortState KorvelLibrary::portState()
{
    if (m_portState == nullptr)
        return {};
    // The record starts zeroed, so a field that the library leaves alone reads as 0 or as empty
    // text.
    KORVEL_PORTSTATE record{};
    m_portState(&record);
    return portStateFrom(record);
}

} // namespace lanterix
