// SPDX-License-Identifier: MIT
// A real olad for the tests, of their own: its own configuration folder and RPC port, no web
// server, only the sACN plugin (bound to loopback, its first input port patched to the
// universe the tests use), and never the machine's own olad.
//
// Principles of operation: olad refuses to run as root, so a suite run by root starts it as the
// user nobody (setpriv, without a shell in between, so the test's signal reaches olad itself);
// where that cannot be arranged, ready() says why and the test skips. The tests' client
// connects to the RPC port itself, so nothing starts an olad of its own when none answers (as
// OLA's tools and wrapper do), and the bed ends the olad it started, so none outlives a test;
// olad gets the test's own end as SIGTERM too, should the test be killed.
// Started means answering: start() returns once the RPC port takes a connection.
#pragma once

#include "support/process.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lanterix::test {

class OladTestBed
{
public:
    static constexpr unsigned universe = 1;

    OladTestBed();
    ~OladTestBed();
    OladTestBed(const OladTestBed&) = delete;
    OladTestBed& operator=(const OladTestBed&) = delete;

    // Empty when olad can run here, else why not.
    const std::string& notReady() const { return m_notReady; }
    int rpcPort() const { return m_rpcPort; }

    bool start();
    void stop();
    bool running() const { return m_olad != nullptr; }

    // Hands the universe's channels to olad as a client does; true once olad took them.
    bool sendUniverse(const std::vector<std::uint8_t>& channels);

private:
    std::string m_notReady;
    std::string m_folder;
    int m_rpcPort = 0;
    bool m_asNobody = false;
    unsigned m_nobodyUid = 0;
    unsigned m_nobodyGid = 0;
    std::unique_ptr<ChildProcess> m_olad;
};

// A client of olad's on one connection, as a console's bridge keeps it: each send returns once
// olad took the universe.
class OladClient
{
public:
    explicit OladClient(int rpcPort);
    ~OladClient();
    OladClient(const OladClient&) = delete;
    OladClient& operator=(const OladClient&) = delete;

    bool connected() const;
    bool send(unsigned universe, const std::vector<std::uint8_t>& channels);

private:
    struct Inside;
    std::unique_ptr<Inside> m_inside;
};

// An sACN (E1.31) data packet for a universe, its channels from 1 on, with this sequence number.
std::vector<std::uint8_t> sacnPacket(unsigned universe, const std::vector<std::uint8_t>& channels,
                                     std::uint8_t sequence);
// Sends it to olad's sACN port on loopback, as a console on the network would.
bool sendSacn(const std::vector<std::uint8_t>& packet);

// Whether some other program already listens on the sACN port (another olad), which would take
// the test's packets in its place.
bool sacnPortTaken();

// The command, to be ended by SIGTERM when the test ends, even killed (setpriv, where it is).
std::vector<std::string> endingWithTheTest(std::vector<std::string> command);

// A free TCP port on loopback now.
int freePort();

} // namespace lanterix::test
