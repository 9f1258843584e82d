// SPDX-License-Identifier: MIT
#include "olad_test_bed.h"

#include <ola/Callback.h>
#include <ola/DmxBuffer.h>
#include <ola/client/OlaClient.h>
#include <ola/io/SelectServer.h>
#include <ola/network/TCPSocket.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace lanterix::test {

namespace {

constexpr const char* oladPath = "/usr/bin/olad";
constexpr const char* setprivPath = "/usr/bin/setpriv";
constexpr int sacnPort = 5568;

// Every plugin olad has, all off but sACN.
constexpr const char* plugins[] = {
    "artnet",  "dummy",   "espnet",           "ftdidmx", "gpio",     "karate",    "kinet",
    "milinst", "opendmx", "openpixelcontrol", "osc",     "pathport", "renard",    "sandnet",
    "shownet", "spi",     "stageprofi",       "uartdmx", "usbdmx",   "usbserial", "dmx4linux",
    "nanoleaf"};

// Gives a connected descriptor that the caller must close or hand on, or -1 with nothing left
// open.
int connectTo(int port)
{
    const int socketFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(port));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socketFd >= 0 && connect(socketFd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0)
        return socketFd;
    if (socketFd >= 0)
        close(socketFd);
    return -1;
}

void writeFile(const std::string& path, const std::string& text)
{
    // The unnamed stream ends with this statement, so the text is written and the file closed
    // before its mode is set. The mode is set outright because the umask may have narrowed it.
    std::ofstream(path) << text;
    chmod(path.c_str(), 0644);
}

} // namespace

std::vector<std::string> endingWithTheTest(std::vector<std::string> command)
{
    if (access(setprivPath, X_OK) != 0)
        return command;
    // setpriv replaces itself with the command, so the process started is the command itself. The
    // "--" keeps setpriv from reading the command's options as its own.
    command.insert(command.begin(), {setprivPath, "--pdeathsig", "TERM", "--"});
    return command;
}

bool sacnPortTaken()
{
    std::ifstream table("/proc/net/udp");
    char port[8];
    // 5568 is 15C0 in hexadecimal, so the text sought is ":15C0 ", six characters and the closing
    // zero. The colon and the space keep it from matching part of a longer number.
    std::snprintf(port, sizeof port, ":%04X ", sacnPort);
    for (std::string line; std::getline(table, line);) {
        // local_address is the second field: address:port in hexadecimal.
        if (line.find(port) != std::string::npos && line.find(port) < 30)
            return true;
    }
    return false;
}

int freePort()
{
    const int socketFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // address.sin_port is still 0, which lets the kernel choose a port; getsockname then tells
    // which. If either call fails, 0 is returned.
    int port = 0;
    if (bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(socketFd);
    return port;
}

// Prepares the folder and the port but starts nothing. Each early return leaves its reason in
// m_notReady, which makes start() refuse.
OladTestBed::OladTestBed()
{
    if (access(oladPath, X_OK) != 0) {
        m_notReady = "olad is not installed (Debian's package ola)";
        return;
    }
    m_asNobody = geteuid() == 0;
    // getpwnam's result lies in storage that a later call may overwrite, so the two ids are copied
    // into members for start().
    const passwd* nobody = m_asNobody ? getpwnam("nobody") : nullptr;
    if (m_asNobody && (nobody == nullptr || access(setprivPath, X_OK) != 0)) {
        m_notReady = "olad refuses root, and there is no user nobody or no setpriv to start it as";
        return;
    }
    // In /tmp, not TMPDIR: the user olad runs as must reach it, and a root's TMPDIR may be a
    // folder nobody else can enter.
    char folder[] = "/tmp/lanterix-olad.XXXXXX";
    // mkdtemp writes the real name over the X's, so folder has to be a writable array.
    if (mkdtemp(folder) == nullptr) {
        m_notReady = std::string("no folder for olad's configuration: ") + std::strerror(errno);
        return;
    }
    // Kept from here on, so that the destructor removes the folder even if a later step fails.
    m_folder = folder;
    chmod(folder, 0700);
    for (const char* plugin : plugins)
        writeFile(m_folder + "/ola-" + plugin + ".conf", "enabled = false\n");
    writeFile(m_folder + "/ola-e131.conf",
              "enabled = true\nip = 127.0.0.1\ninput_ports = 1\noutput_ports = 0\n"
              "ignore_preview = true\nprepend_hostname = false\n");
    // The sACN plugin's first input port in the tests' universe.
    writeFile(m_folder + "/ola-port.conf", "11-1-I-0 = " + std::to_string(universe) + "\n");
    writeFile(m_folder + "/ola-server.conf", "instance-name = lanterix tests\n");
    if (m_asNobody) {
        // The folder is closed to all but its owner, so nobody could not enter it while root owns
        // it. In the loop chown stands before "&& given" so that it runs for every file even after
        // one has failed.
        bool given = chown(folder, nobody->pw_uid, nobody->pw_gid) == 0;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder))
            given = chown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid) == 0 && given;
        if (!given) {
            m_notReady =
                std::string("cannot give olad's configuration to nobody: ") + std::strerror(errno);
            return;
        }
    }
    if (m_asNobody) {
        m_nobodyUid = nobody->pw_uid;
        m_nobodyGid = nobody->pw_gid;
    }
    // Chosen once and kept through stop() and start(), so a program that was given this port finds
    // the restarted olad on it again.
    m_rpcPort = freePort();
}

OladTestBed::~OladTestBed()
{
    // olad is ended first, so that it no longer uses the folder being removed. The folder's name
    // is empty when the constructor gave up before making it.
    stop();
    if (!m_folder.empty())
        std::filesystem::remove_all(m_folder);
}

bool OladTestBed::start()
{
    // An olad already held is not replaced: stop() must come before another start().
    if (!m_notReady.empty() || m_olad)
        return false;
    // olad ends with the test even where the test itself is killed: setpriv gives it the
    // parent's death as a signal, as it does the user's change.
    std::vector<std::string> arguments;
    if (access(setprivPath, X_OK) == 0)
        arguments = {setprivPath, "--pdeathsig", "TERM"};
    // The constructor accepted nobody only with setpriv present, so its name already stands first
    // in arguments here. The groups are cleared because olad would otherwise keep root's
    // supplementary ones.
    if (m_asNobody) {
        arguments.insert(arguments.end(),
                         {"--reuid=" + std::to_string(m_nobodyUid),
                          "--regid=" + std::to_string(m_nobodyGid), "--clear-groups"});
    }
    // As root the whole reads: setpriv --pdeathsig TERM --reuid=... --regid=... --clear-groups --
    // olad -c ... Without setpriv the list is empty and olad is run directly.
    if (!arguments.empty())
        arguments.push_back("--");
    const std::vector<std::string> olad = {oladPath,
                                           "-c",
                                           m_folder,
                                           "--rpc-port",
                                           std::to_string(m_rpcPort),
                                           "--no-http",
                                           "--no-register-with-dns-sd",
                                           "-l",
                                           "1"};
    arguments.insert(arguments.end(), olad.begin(), olad.end());
    // Nothing of the test's own preload (umockdev's) in olad.
    m_olad = std::make_unique<ChildProcess>(
        arguments,
        std::vector<std::pair<std::string, std::string>>{{"LD_PRELOAD", ""}, {"UMOCKDEV_DIR", ""}});
    if (!m_olad->isRunning()) {
        m_olad.reset();
        return false;
    }
    // Answering means started; olad needs well under a second, a busy machine more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // The connection is a probe, closed at once; the clients open their own.
        const int socketFd = connectTo(m_rpcPort);
        if (socketFd >= 0) {
            close(socketFd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Nobody answered in time: the child is ended and dropped, so running() is false and start()
    // may be tried again.
    stop();
    return false;
}

void OladTestBed::stop()
{
    // Does nothing when no olad is held, so the destructor may call it after a test already has.
    if (m_olad) {
        m_olad->stop();
        m_olad.reset();
    }
}

bool OladTestBed::sendUniverse(const std::vector<std::uint8_t>& channels)
{
    // A new connection for each call. It may close on return because send() has by then waited for
    // olad's answer or given up.
    OladClient client(m_rpcPort);
    return client.send(universe, channels);
}

// Members are destroyed in reverse order: the client goes before the server and the socket, whose
// raw pointer it holds. Keep the socket declared first.
struct OladClient::Inside
{
    std::unique_ptr<ola::network::TCPSocket> socket;
    ola::io::SelectServer server;
    std::unique_ptr<ola::client::OlaClient> client;
    bool taken = false;

    // Runs inside server.Run() when olad's answer arrives; Terminate() makes that Run() return to
    // send().
    void done(const ola::client::Result& result)
    {
        taken = result.Success();
        server.Terminate();
    }
};

OladClient::OladClient(int rpcPort) : m_inside(std::make_unique<Inside>())
{
    // A failed connection leaves the client null, which is what connected(), send() and the
    // destructor test.
    const int socketFd = connectTo(rpcPort);
    if (socketFd < 0)
        return;
    m_inside->socket = std::make_unique<ola::network::TCPSocket>(socketFd);
    m_inside->client = std::make_unique<ola::client::OlaClient>(m_inside->socket.get());
    if (!m_inside->client->Setup()) {
        // Dropped so that a client that was not set up does not count as connected.
        m_inside->client.reset();
        return;
    }
    // Done last, so the socket is registered exactly when a client exists; the destructor relies
    // on this when it takes the socket out again.
    m_inside->server.AddReadDescriptor(m_inside->socket.get());
}

OladClient::~OladClient()
{
    if (m_inside->client) {
        m_inside->server.RemoveReadDescriptor(m_inside->socket.get());
        m_inside->client->Stop();
    }
}

bool OladClient::connected() const
{
    return m_inside->client != nullptr;
}

bool OladClient::send(unsigned universe, const std::vector<std::uint8_t>& channels)
{
    if (!m_inside->client)
        return false;
    // Cleared so that a send that times out does not report the success of the one before.
    m_inside->taken = false;
    ola::DmxBuffer buffer(channels.data(), static_cast<unsigned>(channels.size()));
    ola::client::SendDMXArgs args(ola::NewSingleCallback(m_inside.get(), &Inside::done));
    m_inside->client->SendDMX(universe, buffer, args);
    // Run() ends by olad's answer or after these 10 seconds, whichever comes first; on a timeout
    // taken is still false.
    const auto patience = m_inside->server.RegisterSingleTimeout(
        10000, ola::NewSingleCallback(&m_inside->server, &ola::io::SelectServer::Terminate));
    m_inside->server.Run();
    // A timer left behind after a quick answer would end the Run() of a later send too early.
    m_inside->server.RemoveTimeout(patience);
    return m_inside->taken;
}

std::vector<std::uint8_t> sacnPacket(unsigned universe, const std::vector<std::uint8_t>& channels,
                                     std::uint8_t sequence)
{
    const std::size_t slots = channels.size() + 1; // the start code first
    // 38 bytes of root layer, 77 of framing layer and 10 of DMP layer come before the slots. 512
    // channels make 513 slots and 638 bytes.
    const std::size_t total = 125 + slots;
    std::vector<std::uint8_t> packet;
    packet.reserve(total);
    // Numbers go out high byte first, as the network order of the protocol asks.
    auto put16 = [&](unsigned value) {
        packet.push_back(static_cast<std::uint8_t>(value >> 8));
        packet.push_back(static_cast<std::uint8_t>(value));
    };
    auto put32 = [&](unsigned value) {
        put16(value >> 16);
        put16(value & 0xFFFF);
    };
    // Root layer.
    put16(0x0010);
    put16(0x0000);
    // The trailing zeros belong to the fixed 12 bytes, so the array is copied by its length and
    // not as a C string.
    const char identifier[12] = {'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0};
    packet.insert(packet.end(), identifier, identifier + 12);
    // The top four bits are flags and the low twelve a length that counts from this field to the
    // packet's end. 16 bytes precede it here, 38 in the framing layer and 115 in the DMP layer:
    // 638 bytes give 622, 600 and 523.
    put16(0x7000 | static_cast<unsigned>(total - 16));
    put32(0x00000004);
    for (int byte = 0; byte < 16; ++byte)
        packet.push_back(static_cast<std::uint8_t>(0x40 + byte)); // the source's CID
    // Framing layer.
    put16(0x7000 | static_cast<unsigned>(total - 38));
    put32(0x00000002);
    std::string name = "lanterix test console";
    // The name's field has a fixed width; another length would shift all that follows and make the
    // lengths wrong.
    name.resize(64, '\0');
    packet.insert(packet.end(), name.begin(), name.end());
    packet.push_back(100); // priority
    put16(0);              // synchronisation address
    // A receiver may discard a packet whose number is not newer than the last one's, so repeated
    // sends need a rising sequence.
    packet.push_back(sequence);
    packet.push_back(0); // options
    put16(universe);
    // DMP layer.
    put16(0x7000 | static_cast<unsigned>(total - 115));
    packet.push_back(0x02);
    packet.push_back(0xA1);
    put16(0x0000);
    put16(0x0001);
    // Counts the start code too, which is the zero byte put before the channels.
    put16(static_cast<unsigned>(slots));
    packet.push_back(0x00);
    packet.insert(packet.end(), channels.begin(), channels.end());
    return packet;
}

bool sendSacn(const std::vector<std::uint8_t>& packet)
{
    const int socketFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(sacnPort);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const ssize_t sent = sendto(socketFd, packet.data(), packet.size(), 0,
                                reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    close(socketFd);
    // True says that the kernel took the whole datagram, not that olad received it: UDP gives no
    // answer, so a caller has to look for the effect.
    return sent == static_cast<ssize_t>(packet.size());
}

} // namespace lanterix::test
