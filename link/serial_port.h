// SPDX-License-Identifier: MIT
// The panel's view of the serial-port library KORVEL.
//
// Principles of operation: the library keeps the one open port as its own hidden state, so
// none of the six operations takes or returns a handle. The panel talks to the library only
// through SerialPort, which lets tests record every call in order. KorvelLibrary is the real
// binding: it loads the library by its bare file name (libKORVEL.so on Linux, as the build names
// it) at run time, through the dynamic loader's ordinary search: LD_LIBRARY_PATH first, then the
// executable's RUNPATH, never a path built out of outside input. An empty or relative entry in
// LD_LIBRARY_PATH makes the loader search the current folder too; the panel says so on stderr
// before it loads, since a library planted there would run inside the panel.
//
// Its state query is looked up too, but is no requirement: a library without it works exactly
// as before, and only its state (port_state.h) stays Closed, without a descriptor.
//
// Invariant: KorvelLibrary is always callable. When the library or one of its six symbols is
// missing it says so once on stderr, OPENCOM then always gives 0 and the other five operations
// do nothing, so the user sees "COM Interface Error" instead of a crash.
#pragma once

#include "port_state.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct KORVEL_PORTSTATE;

namespace lanterix {

class SerialPort
{
public:
    virtual ~SerialPort() = default;

    // 0 means the open failed; any other value means the port is open.
    virtual std::int16_t OPENCOM(const std::string& settings) = 0;
    virtual void CLOSECOM() = 0;
    virtual void SENDBYTE(std::int16_t value) = 0;
    virtual void DTR(std::int16_t state) = 0;
    virtual void TIMEINIT() = 0;
    virtual void TIMEOUTS(std::int16_t value) = 0;
};

// The port settings string of port n (1 to 4), as the library expects it.
std::string portSettings(int port);

// The first entry of a library search path (entries end at ':' or ';', as the loader reads
// them) that is relative to the current folder (an empty entry, ".", or any name not starting
// with '/'), or nothing.
std::optional<std::string> relativeSearchEntry(std::string_view searchPath);

// The library's state record, as its C header lays it out.
PortState portStateFrom(const KORVEL_PORTSTATE& record);

class KorvelLibrary final : public SerialPort, public PortStates
{
public:
    // The library's file name on this system.
    static const char* libraryFile();

    KorvelLibrary();
    ~KorvelLibrary() override;
    KorvelLibrary(const KorvelLibrary&) = delete;
    KorvelLibrary& operator=(const KorvelLibrary&) = delete;

    bool isLoaded() const { return m_handle != nullptr; }

    std::int16_t OPENCOM(const std::string& settings) override;
    void CLOSECOM() override;
    void SENDBYTE(std::int16_t value) override;
    void DTR(std::int16_t state) override;
    void TIMEINIT() override;
    void TIMEOUTS(std::int16_t value) override;

    int stateDescriptor() override;
    PortState portState() override;

private:
    using PortStateFunction = int (*)(KORVEL_PORTSTATE*);
    using OpenComFunction = std::int16_t (*)(const char*);
    using VoidFunction = void (*)();
    using ValueFunction = void (*)(std::int16_t);

    void* m_handle = nullptr;
    OpenComFunction m_openCom = nullptr;
    VoidFunction m_closeCom = nullptr;
    ValueFunction m_sendByte = nullptr;
    ValueFunction m_dtr = nullptr;
    VoidFunction m_timeInit = nullptr;
    ValueFunction m_timeOuts = nullptr;
    PortStateFunction m_portState = nullptr; // none in a library of the six operations alone
};

} // namespace lanterix
