// SPDX-License-Identifier: MIT
#include "port_status.h"

#include "text/printable_text.h"

namespace lanterix {

namespace {

// A by-id link is some sixty bytes; its two ends tell adapters apart.
constexpr std::size_t pathLimit = 48;
constexpr std::size_t causeLimit = 80;

// The buffer is one byte longer than the text, so it is not empty even for an empty text; the
// length the filter returns then cuts off the unused rest.
std::string outside(const std::string& text, std::size_t limit)
{
    std::string out(text.size() + 1, '\0');
    out.resize(
        korvel::shortenedPrintableText(text.data(), text.size(), limit, out.data(), out.size()));
    return out;
}

// Port 3 gives "COM3"; zero or a negative number gives "the port".
std::string portName(const PortState& state)
{
    return state.port > 0 ? "COM" + std::to_string(state.port) : std::string("the port");
}

// The states whose title is plain "Lanterix".
bool isPlain(PortState::Kind kind)
{
    return kind == PortState::Kind::Open || kind == PortState::Kind::Back ||
           kind == PortState::Kind::Closed;
}

// What a screen reader says after "COMn: ", or empty where the title says nothing. It may be
// longer than the title: it names the cause and the device file.
std::string trouble(const PortState& state)
{
    // The kinds that break out here must be those isPlain() accepts: portTitle() goes by the empty
    // words, portAnnouncement() by isPlain(), and a mismatch would have the bare title spoken as
    // trouble.
    switch (state.kind) {
    case PortState::Kind::NotOpen:
        return state.cause.empty() ? "not open"
                                   : "not open (" + outside(state.cause, causeLimit) + ")";
    case PortState::Kind::Waiting:
        return "adapter unplugged, waiting for it";
    case PortState::Kind::Gone:
        return "unplugged; press a port button";
    case PortState::Kind::Stranger:
        return "another adapter at " + outside(state.path, pathLimit) + ", not used";
    case PortState::Kind::Stuck:
        return "line stuck, frames dropped";
    case PortState::Kind::Closed:
    case PortState::Kind::Open:
    case PortState::Kind::Back:
        break;
    }
    return {};
}

// The title's few words after "COMn ": short enough that the port and the state fit whole in the
// title bar of a window at its design width. No outside text: its length is not known.
const char* briefTrouble(PortState::Kind kind)
{
    switch (kind) {
    case PortState::Kind::NotOpen:
        return "not open";
    case PortState::Kind::Waiting:
        return "unplugged, waiting";
    case PortState::Kind::Gone:
        return "gone, press a port";
    case PortState::Kind::Stranger:
        return "wrong adapter";
    case PortState::Kind::Stuck:
        return "line stuck";
    case PortState::Kind::Closed:
    case PortState::Kind::Open:
    case PortState::Kind::Back:
        break;
    }
    return "";
}

std::string spoken(const PortState& state, const std::string& words)
{
    return std::string(applicationTitle) + " \u2014 " + portName(state) + ": " + words;
}

} // namespace

std::string portTitle(const PortState& state)
{
    if (isPlain(state.kind))
        return applicationTitle;
    const std::string port = state.port > 0 ? portName(state) : std::string("Port");
    return port + " " + briefTrouble(state.kind) + " \u2014 " + applicationTitle;
}

std::string portSpokenTitle(const PortState& state)
{
    return isPlain(state.kind) ? std::string(applicationTitle) : spoken(state, trouble(state));
}

std::string portAnnouncement(const PortState& previous, const PortState& current)
{
    if (current == previous)
        return {};
    if (!isPlain(current.kind))
        return portSpokenTitle(current);
    if (current.kind == PortState::Kind::Back)
        return spoken(current, "adapter back, open again");
    if (current.kind == PortState::Kind::Closed || isPlain(previous.kind))
        return {}; // the normal start, a close, a port button between healthy ports
    if (previous.kind == PortState::Kind::Stuck && previous.port == current.port)
        return spoken(current, "line moving again");
    return spoken(current, "open");
}

int PortStatus::descriptor() const
{
    return m_states != nullptr ? m_states->stateDescriptor() : -1;
}

void PortStatus::changed()
{
    if (m_states == nullptr)
        return;
    const PortState state = m_states->portState();
    const std::string title = portTitle(state);
    const std::string spokenTitle = portSpokenTitle(state);
    const std::string words = portAnnouncement(m_shown, state);
    m_shown = state;
    if (title != m_title || spokenTitle != m_spokenTitle) {
        m_title = title;
        m_spokenTitle = spokenTitle;
        m_view.setPortTitle(title, spokenTitle);
    }
    if (!words.empty())
        m_view.announcePort(words);
}

} // namespace lanterix
