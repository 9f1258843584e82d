// SPDX-License-Identifier: MIT
#include "olad_follower.h"

#include "universe_map.h"

#include <ola/Callback.h>
#include <ola/DmxBuffer.h>
#include <ola/client/OlaClient.h>
#include <ola/io/Descriptor.h>
#include <ola/io/SelectServer.h>
#include <ola/network/TCPSocket.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace lanterix::dmx {

namespace {

// Follows one universe of olad over TCP and passes its channels to the handler, connecting again
// whenever olad is away. Everything after construction runs as callbacks of one select server
// inside run: data, the client's close, the retry timer and the end signal. connectNow builds a
// connection and disconnect takes it down; a lost connection goes through closed, lost and
// tryAgain back to connectNow. The flags in Inside keep a single retry timer and one message for
// each change of state.
constexpr unsigned reconnectMilliseconds = 250;
// An attempt runs inside the server's loop, so this also bounds how long the other callbacks, such
// as the end signal, wait for the connection to be made.
constexpr int connectPatienceMilliseconds = 500;

// A connected socket to olad, or -1; never waits longer than the patience.
int connectWithin(const std::string& address, int port)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(port));
    // Takes numeric IPv4 addresses only; a host name gives -1 without a socket being opened.
    if (inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1)
        return -1;
    const int socketFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socketFd < 0)
        return -1;
    int result = connect(socketFd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    if (result < 0 && errno == EINPROGRESS) {
        pollfd watched{socketFd, POLLOUT, 0};
        while ((result = poll(&watched, 1, connectPatienceMilliseconds)) < 0 && errno == EINTR) {
        }
        int error = 0;
        socklen_t length = sizeof error;
        // Writable only means that the attempt has ended, so SO_ERROR must tell whether it
        // succeeded. A poll that timed out returns 0 and counts as a failure, too.
        result = result == 1 && getsockopt(socketFd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                         error == 0
                     ? 0
                     : -1;
    }
    if (result < 0) {
        close(socketFd);
        return -1;
    }
    // OLA's client reads and writes as on a blocking socket.
    fcntl(socketFd, F_SETFL, fcntl(socketFd, F_GETFL) & ~O_NONBLOCK);
    // Small messages to olad go out at once instead of being held back to be joined with later
    // ones.
    const int one = 1;
    setsockopt(socketFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return socketFd;
}

} // namespace

std::string coverageLine(const DmxOptions& options, std::size_t length)
{
    const UniverseMap map(options.startChannel, options.movingLight);
    // Compares with what a full universe would reach, so slots past channel 512 are not blamed on
    // a short one. With 72 slots inside and 24 carried, indices 0 to 23 are covered and the line
    // names the channels of slots 24 to 71.
    const int inside = map.slotsWithin(universeChannels);
    const int carried = map.slotsWithin(length);
    if (carried >= inside)
        return {};
    const std::string universe = "lanterix-dmx: universe " + std::to_string(options.universe) +
                                 " has " + std::to_string(length) + " channels";
    if (carried == 0)
        return universe + ", none of the map's from channel " + std::to_string(map.startChannel()) +
               ": nothing is sent until it reaches them\n";
    return universe + ": channels " + std::to_string(map.channelOf(carried)) + " to " +
           std::to_string(map.channelOf(inside - 1)) + " of the map keep their last values\n";
}

// Socket, client and close handler belong to one connection and end together in disconnect. The
// server outlives each connection, so whatever is registered with it must be removed before it is
// destroyed.
struct OladFollower::Inside
{
    DmxOptions options;
    UniverseHandler handler;
    ola::io::SelectServer server;
    std::unique_ptr<ola::network::TCPSocket> socket;
    std::unique_ptr<ola::client::OlaClient> client;
    // The client runs its close handler when olad goes, and then the handler is gone; it never
    // deletes one that did not run, so a close of our own does.
    ola::SingleUseCallback0<void>* closeHandler = nullptr;
    bool everConnected = false;
    bool saidAway = false;
    bool reconnecting = false;
    std::string lastCoverage;
    int signalNumber = 0;

    std::string where() const
    {
        return options.oladAddress + ":" + std::to_string(options.oladPort);
    }

    bool connectNow()
    {
        const int socketFd = connectWithin(options.oladAddress, options.oladPort);
        if (socketFd < 0)
            return false;
        socket = std::make_unique<ola::network::TCPSocket>(socketFd);
        client = std::make_unique<ola::client::OlaClient>(socket.get());
        // The client holds a plain pointer to the socket, so it goes first here as well. No close
        // handler exists yet, which leaves nothing else to undo.
        if (!client->Setup()) {
            client.reset();
            socket.reset();
            return false;
        }
        closeHandler = ola::NewSingleCallback(this, &Inside::closed);
        client->SetCloseHandler(closeHandler);
        server.AddReadDescriptor(socket.get());
        client->SetDMXCallback(ola::NewCallback(this, &Inside::universeCame));
        // The registration brings later updates, and the fetch asks for the present values, so a
        // universe that stands still is shown too.
        client->RegisterUniverse(options.universe, ola::client::REGISTER,
                                 ola::NewSingleCallback(this, &Inside::registered));
        client->FetchDMX(options.universe, ola::NewSingleCallback(this, &Inside::fetched));
        if (saidAway) {
            std::fprintf(stderr, "lanterix-dmx: olad at %s answers again: following universe %u\n",
                         where().c_str(), options.universe);
            saidAway = false;
        }
        everConnected = true;
        return true;
    }

    void disconnect()
    {
        // The descriptor leaves the server while the socket still exists, and the client ends
        // before the socket and the handler it points to. A second call finds null pointers and
        // does nothing, as when the destructor follows lost.
        if (client) {
            server.RemoveReadDescriptor(socket.get());
            client->Stop();
            client.reset();
        }
        socket.reset();
        delete closeHandler;
        closeHandler = nullptr;
    }

    // The socket closed under the client: end it outside the client's own call.
    void closed()
    {
        closeHandler = nullptr; // a single-use callback, gone once it has run
        // Execute leaves the work to the server's loop: lost destroys the client, which is still
        // in the middle of the call that led here.
        server.Execute(ola::NewSingleCallback(this, &Inside::lost));
    }

    void lost()
    {
        disconnect();
        std::fprintf(stderr,
                     "lanterix-dmx: olad at %s went away: the devices keep their last values; "
                     "following again once it answers\n",
                     where().c_str());
        // Makes the next successful connectNow report that olad answers again.
        saidAway = true;
        startReconnecting();
    }

    void startReconnecting()
    {
        // One timer is enough; a second would call connectNow again over a connection that already
        // stands.
        if (reconnecting)
            return;
        reconnecting = true;
        server.RegisterRepeatingTimeout(reconnectMilliseconds,
                                        ola::NewCallback(this, &Inside::tryAgain));
    }

    bool tryAgain()
    {
        // True keeps the repeating timer for another try. On success the flag is cleared before
        // the timer ends, so a later loss can start a new one.
        if (!connectNow())
            return true;
        reconnecting = false;
        return false; // the timer ends
    }

    void registered(const ola::client::Result& result)
    {
        if (!result.Success())
            std::fprintf(stderr, "lanterix-dmx: olad did not register universe %u: %s\n",
                         options.universe, result.Error().c_str());
    }

    void fetched(const ola::client::Result& result, const ola::client::DMXMetadata&,
                 const ola::DmxBuffer& data)
    {
        // A universe olad does not have yet has no channels: nothing to show until it comes.
        if (result.Success())
            hand(data);
    }

    void universeCame(const ola::client::DMXMetadata& metadata, const ola::DmxBuffer& data)
    {
        if (metadata.universe == options.universe)
            hand(data);
    }

    void hand(const ola::DmxBuffer& data)
    {
        const std::size_t length = data.Size();
        const std::string line = coverageLine(options, length);
        // Universes arrive many times a second, so a line is printed only when it differs from the
        // last. A universe that grows from too short to long enough gets the message that it
        // carries the whole map, while one that was complete from the start prints nothing.
        if (line != lastCoverage) {
            if (!line.empty())
                std::fputs(line.c_str(), stderr);
            else if (!lastCoverage.empty())
                std::fprintf(stderr, "lanterix-dmx: universe %u now carries the whole map\n",
                             options.universe);
            lastCoverage = line;
        }
        handler(data.GetRaw(), length);
    }

    void signalCame(int signalFd)
    {
        signalfd_siginfo info{};
        // Only a whole record counts; after anything else the loop goes on. Terminate makes Run
        // return, and run then hands the number to its caller.
        if (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            signalNumber = static_cast<int>(info.ssi_signo);
            server.Terminate();
        }
    }
};

OladFollower::OladFollower(const DmxOptions& options, UniverseHandler handler)
    : m_inside(std::make_unique<Inside>())
{
    m_inside->options = options;
    m_inside->handler = std::move(handler);
}

OladFollower::~OladFollower()
{
    // Must come before the members are destroyed: it takes the socket off the server and deletes a
    // close handler that did not run.
    m_inside->disconnect();
}

int OladFollower::run(int signalFd)
{
    Inside& inside = *m_inside;
    // The wrapper does not own the descriptor, so closing it stays with the caller. It is
    // registered before the first attempt, so the end signal is also served while olad is away.
    ola::io::UnmanagedFileDescriptor signals(signalFd);
    signals.SetOnData(ola::NewCallback(&inside, &Inside::signalCame, signalFd));
    inside.server.AddReadDescriptor(&signals);
    if (!inside.connectNow()) {
        std::fprintf(stderr,
                     "lanterix-dmx: olad does not answer at %s; following universe %u once it "
                     "does\n",
                     inside.where().c_str(), inside.options.universe);
        inside.saidAway = true;
        inside.startReconnecting();
    }
    inside.server.Run();
    // The wrapper is local and the server is not, so it must be removed before this method
    // returns.
    inside.server.RemoveReadDescriptor(&signals);
    return inside.signalNumber;
}

} // namespace lanterix::dmx
