// The virtual LED device's inner working, without a window: the line it listens on, the frame
// decoder, and the state the frames set.
//
// Principles of operation: the device owns a pseudo-terminal whose slave side stands in for a
// serial port; the panel's library opens that slave as COMn. Bytes read from the master are
// grouped into frames of three (address, register, value) in arrival order, as a device with no
// framing bytes must. Optionally the line is paced: no byte arrives sooner than a real line at
// the given baud rate, 8N1, would have carried it, so the panel's backlog behaves as on hardware.
//
// Invariants: any byte stream is survivable; a frame with an address outside 1 to 8 or a
// register outside 1 to 9 is counted as malformed and changes nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace lanterix::device {

inline constexpr int addressCount = 8;
inline constexpr int channelCount = 8;

struct Frame
{
    double milliseconds = 0; // when its last byte arrived, since the device started
    double firstByteMilliseconds = 0;
    std::uint8_t address = 0;
    std::uint8_t registerNumber = 0;
    std::uint8_t value = 0;
};

bool isWellFormed(const Frame& frame);

class FrameDecoder
{
public:
    // Returns the frame that this byte completes, if any.
    std::optional<Frame> feed(std::uint8_t byte, double milliseconds);

private:
    std::array<std::uint8_t, 2> m_pending{};
    int m_count = 0;
    double m_firstByteMilliseconds = 0;
};

struct MovingLight
{
    int stepTime = 0; // milliseconds per step; 0: not running
    double startedAt = 0;
};

class DeviceState
{
public:
    void apply(const Frame& frame);

    int level(int address, int channel) const { return m_levels.at(address - 1).at(channel - 1); }
    const MovingLight& movingLight(int address) const { return m_movingLights.at(address - 1); }
    // The channel (1 to 8) the moving light of this address lights at the given time, or 0.
    // This stepping is our own simulation of the device's light.
    int movingLightChannel(int address, double milliseconds) const;
    long long frames() const { return m_frames; }
    long long malformedFrames() const { return m_malformed; }

private:
    std::array<std::array<int, channelCount>, addressCount> m_levels{};
    std::array<MovingLight, addressCount> m_movingLights{};
    long long m_frames = 0;
    long long m_malformed = 0;
};

// A pseudo-terminal whose slave side is open and raw, so that it can stand in for a serial line.
// On failure master is -1 and error says why.
struct PseudoTerminalPair
{
    int master = -1;
    int slave = -1;
    std::string slavePath;
    std::string error;
};

PseudoTerminalPair openPseudoTerminal();

// The line: a pseudo-terminal master, with its slave held open so the panel can open and
// close it at will without the device seeing a hang-up.
class PseudoTerminalLine
{
public:
    // baud 0: read as fast as bytes come. Otherwise bytes arrive at baud / 10 a second.
    explicit PseudoTerminalLine(long baud);
    ~PseudoTerminalLine();
    PseudoTerminalLine(const PseudoTerminalLine&) = delete;
    PseudoTerminalLine& operator=(const PseudoTerminalLine&) = delete;

    bool isOpen() const { return m_master >= 0; }
    const std::string& error() const { return m_error; }
    const std::string& slavePath() const { return m_slavePath; }

    // Reads until stop is set, handing each byte over with its arrival time in milliseconds
    // since start. Returns false, with error() set, if the line failed.
    bool run(const std::atomic<bool>& stop, const std::function<void(std::uint8_t, double)>& byte);

    static long long monotonicNanoseconds();
    long long startNanoseconds() const { return m_start; }

private:
    int m_master = -1;
    int m_slave = -1;
    long long m_byteNanoseconds = 0;
    long long m_start = 0;
    std::string m_slavePath;
    std::string m_error;
};

// Parses a baud rate for --line: a whole number from 50 to 4000000.
std::optional<long> parseBaud(const std::string& text);

} // namespace lanterix::device
