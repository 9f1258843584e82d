// SPDX-License-Identifier: MIT
// A serial port and a window that only write down what they were asked, into one shared log,
// so a test can check the exact order of library calls and messages. As a line, the port
// carries out each call before it returns, on the caller's thread.
#pragma once

#include "form1_view.h"
#include "line_thread.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lanterix::test {

using CallLog = std::vector<std::string>;

// One log after the other, as the calls of consecutive steps follow each other.
inline CallLog concat(CallLog head, const CallLog& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

class RecordingPort final : public SerialLine
{
public:
    explicit RecordingPort(CallLog& log) : m_log(log) {}

    std::int16_t openResult = 1;
    std::vector<std::int16_t> bytes;

    std::int16_t OPENCOM(const std::string& settings) override
    {
        m_log.push_back("OPENCOM " + settings);
        return openResult;
    }
    void CLOSECOM() override { m_log.push_back("CLOSECOM"); }
    void SENDBYTE(std::int16_t value) override
    {
        bytes.push_back(value);
        m_log.push_back("SENDBYTE " + std::to_string(value));
    }
    void DTR(std::int16_t state) override { m_log.push_back("DTR " + std::to_string(state)); }
    void TIMEINIT() override { m_log.push_back("TIMEINIT"); }
    void TIMEOUTS(std::int16_t value) override
    {
        m_log.push_back("TIMEOUTS " + std::to_string(value));
    }
    void afterCalls(std::function<void()> action) override { action(); }
    void waitForCalls() override {}

private:
    CallLog& m_log;
};

class RecordingView final : public Form1View
{
public:
    explicit RecordingView(CallLog& log) : m_log(log) { texts.fill("0"); }

    int scrollValue = 10;
    std::array<std::string, 8> texts;
    bool timerEnabled = false;
    int timerInterval = 100;

    int hScroll1Value() const override { return scrollValue; }
    std::string text1(int index) const override
    {
        m_log.push_back("READ " + std::to_string(index));
        return texts.at(static_cast<std::size_t>(index));
    }
    void setTimer1Enabled(bool enabled) override
    {
        timerEnabled = enabled;
        m_log.push_back(enabled ? "TIMER ON" : "TIMER OFF");
    }
    void setTimer1Interval(int milliseconds) override
    {
        timerInterval = milliseconds;
        m_log.push_back("INTERVAL " + std::to_string(milliseconds));
    }
    void showMessage(const std::string& text) override { m_log.push_back("MESSAGE " + text); }

private:
    CallLog& m_log;
};

} // namespace lanterix::test
