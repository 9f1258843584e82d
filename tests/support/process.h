// SPDX-License-Identifier: MIT
// Runs a child program with extra environment and collects what it printed, so tests can see
// what a real process does without a shell in between.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lanterix::test {

struct ProcessResult
{
    int exitCode = -1;
    std::string out;
    std::string err;
};

// environment: NAME=value pairs that are set (or, with an empty value, removed) for the child.
ProcessResult runProcess(const std::vector<std::string>& arguments,
                         const std::vector<std::pair<std::string, std::string>>& environment);

// The exit code of a wait status: a program ended by signal n gives 128 + n, as in a shell.
int exitCodeOf(int status);

// A child that runs beside the test, such as the virtual device: its stdout is read as it
// comes, its stderr goes to the test's own.
class ChildProcess
{
public:
    ChildProcess(const std::vector<std::string>& arguments,
                 const std::vector<std::pair<std::string, std::string>>& environment);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool isRunning() const { return m_pid > 0; }
    // The next whole line of stdout, or nothing if none came in time.
    std::optional<std::string> readLine(std::chrono::milliseconds patience);
    // Reads stdout until it has been quiet for the given time, or the limit is up.
    void readUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);
    // Everything read from stdout so far and not yet taken by readLine.
    const std::string& output() const { return m_buffer; }
    // SIGTERM, then everything it still prints, then its exit code.
    int stop();
    // The same with another signal.
    int endWith(int signalNumber);
    // Everything it prints until it ends by itself, then its exit code.
    int waitForEnd();
    int pid() const { return m_pid; }

private:
    bool readSome(int timeoutMilliseconds);

    int m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
};

std::vector<std::string> splitLines(const std::string& text);

} // namespace lanterix::test
