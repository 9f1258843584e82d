// SPDX-License-Identifier: MIT
// What the window says about its port: the title, and the words a screen reader speaks when the
// port's state changes.
//
// Principles of operation: the library reports its port's state (port_state.h); the window's
// one port-state event hands the new state here, which works out the title and what is to be
// said, both pure functions of the states, and then applies them through the view. The title is
// exactly "Lanterix" while the port is open and its line moves, the normal case; otherwise what
// the window shows first and the program last, as desktops title a window: "COMn " and two or
// three words, then " — Lanterix". Those words are few and fixed, so that the port and the state
// fit whole in the title bar of a window at its design width (348 px) under the usual window
// managers' fonts; they hold no outside text, whose length nobody knows.
//
// A screen reader gets longer words, as the window's spoken name and as announcements:
// "Lanterix — COMn: " and the state with its cause or device file. Outside text in them goes
// through the one filter for outside text, shortened in its middle. A return to open is said
// too, although the title then says nothing: "back", "moving again" or "open".
//
// Invariants: no Qt; nothing here calls the library but its state query; the view is told only
// what has changed.
#pragma once

#include "port_state.h"

#include <string>

namespace lanterix {

inline constexpr const char* applicationTitle = "Lanterix";

// The window's title in this state.
std::string portTitle(const PortState& state);

// The window's name for a screen reader in this state: the title in longer words.
std::string portSpokenTitle(const PortState& state);

// What a screen reader is to say for the change from previous to current; empty for nothing.
std::string portAnnouncement(const PortState& previous, const PortState& current);

class PortStatusView
{
public:
    virtual ~PortStatusView() = default;

    // spokenTitle is the name a screen reader says for the window, where the title is short.
    virtual void setPortTitle(const std::string& title, const std::string& spokenTitle) = 0;
    // Spoken by a screen reader without moving the focus. Words equal to the spoken title may
    // be left unsaid where the screen reader is about to say that name anyway.
    virtual void announcePort(const std::string& words) = 0;
};

class PortStatus
{
public:
    // states may be null: a window without a library's state, whose title never changes.
    PortStatus(PortStates* states, PortStatusView& view) : m_states(states), m_view(view) {}

    // The descriptor to watch, or -1: nothing will change.
    int descriptor() const;
    // The descriptor turned readable (and once at the start): the state is read and shown.
    void changed();

private:
    PortStates* m_states;
    PortStatusView& m_view;
    PortState m_shown;
    std::string m_title = applicationTitle;
    std::string m_spokenTitle = applicationTitle;
};

} // namespace lanterix
