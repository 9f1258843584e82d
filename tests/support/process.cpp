// SPDX-License-Identifier: MIT
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

// Starts child programs with posix_spawn and reads their output through pipes. runProcess stays
// until both output streams have ended and then reaps the child, while ChildProcess keeps the read
// end of stdout and gathers text in a buffer from which whole lines are taken. Its ways of ending
// all lead to waitForEnd, which drains the pipe, reaps the child once and resets the pid. The
// first argument is used as the program's path, with no search through PATH.
extern char** environ;

namespace lanterix::test {

namespace {

// The strings own the bytes that the pointer vectors point into. Pointers are taken only once a
// string vector is complete, since growing it later could move the strings and leave the pointers
// dangling.
struct SpawnVectors
{
    std::vector<std::string> flatEnvironment;
    std::vector<std::string> argumentCopies;
    std::vector<char*> envp;
    std::vector<char*> argv;
};

// Builds the child's argv and envp, which must outlive the spawn.
void prepare(SpawnVectors& vectors, const std::vector<std::string>& arguments,
             const std::vector<std::pair<std::string, std::string>>& environment)
{
    // The map lets the caller's values replace inherited ones, so a name appears once. Entries are
    // split at the first equals sign: A=b=c gives the name A and the value b=c.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (equals != nullptr)
            variables[std::string(*entry, static_cast<std::size_t>(equals - *entry))] = equals + 1;
    }
    for (const auto& [name, value] : environment) {
        if (value.empty())
            variables.erase(name);
        else
            variables[name] = value;
    }
    for (const auto& [name, value] : variables)
        vectors.flatEnvironment.push_back(name + "=" + value);
    for (auto& entry : vectors.flatEnvironment)
        vectors.envp.push_back(entry.data());
    // posix_spawn finds the end of both arrays by a closing null pointer.
    vectors.envp.push_back(nullptr);
    vectors.argumentCopies = arguments;
    for (auto& argument : vectors.argumentCopies)
        vectors.argv.push_back(argument.data());
    vectors.argv.push_back(nullptr);
}

} // namespace

int exitCodeOf(int status)
{
    // Both callers wait without options, so a stopped child is not reported here, and one that did
    // not exit was ended by a signal: SIGTERM, 15, gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ProcessResult runProcess(const std::vector<std::string>& arguments,
                         const std::vector<std::pair<std::string, std::string>>& environment)
{
    SpawnVectors vectors;
    prepare(vectors, arguments, environment);
    std::vector<char*>& argv = vectors.argv;
    std::vector<char*>& envp = vectors.envp;

    int outPipe[2];
    int errPipe[2];
    ProcessResult result;
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends, or the reads below would never see the end of the
    // output.
    close(outPipe[1]);
    close(errPipe[1]);
    if (spawned != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }
    // Both pipes are watched together. Reading one to its end first could block for good, with the
    // child stuck writing to the other, full one.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0)
            break;
        for (int index = 0; index < 2; ++index) {
            // poll skips a negative descriptor and sets its revents to zero, so a finished stream
            // drops out while the other goes on. A hang-up also sets revents, and the read then
            // returns zero and closes the stream.
            if (fds[index].fd < 0 || fds[index].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t count = read(fds[index].fd, buffer, sizeof buffer);
            if (count > 0) {
                sinks[index]->append(buffer, static_cast<std::size_t>(count));
            } else {
                close(fds[index].fd);
                fds[index].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = exitCodeOf(status);
    return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& arguments,
                           const std::vector<std::pair<std::string, std::string>>& environment)
{
    SpawnVectors vectors;
    prepare(vectors, arguments, environment);
    int outPipe[2];
    // Close-on-exec keeps these descriptors out of programs started later. The copy that dup2
    // makes as stdout does not carry the flag, so the child keeps it.
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, vectors.argv[0], &actions, nullptr, vectors.argv.data(),
                                    vectors.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    // m_pid and m_out stay at -1, so isRunning() is false and the other methods return without
    // touching a process.
    if (spawned != 0) {
        close(outPipe[0]);
        return;
    }
    m_pid = pid;
    m_out = outPipe[0];
}

ChildProcess::~ChildProcess()
{
    stop();
}

// False means either that nothing came in time or that the stream is over; m_out tells them apart,
// being -1 only after the end.
bool ChildProcess::readSome(int timeoutMilliseconds)
{
    if (m_out < 0)
        return false;
    pollfd wait{m_out, POLLIN, 0};
    if (poll(&wait, 1, timeoutMilliseconds) <= 0)
        return false;
    char buffer[4096];
    const ssize_t count = read(m_out, buffer, sizeof buffer);
    if (count <= 0) {
        close(m_out);
        m_out = -1;
        return false;
    }
    m_buffer.append(buffer, static_cast<std::size_t>(count));
    return true;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds patience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // The buffer is searched before the clock is checked, so a line already read is returned
        // even with no patience left or after the child has ended. A last piece without a newline
        // stays in the buffer.
        const auto newline = m_buffer.find('\n');
        if (newline != std::string::npos) {
            std::string line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_out < 0)
            return std::nullopt;
        readSome(static_cast<int>(left.count()));
    }
}

// Each piece of output starts the quiet time anew. The limit is checked only between reads, so
// with 200 ms of quiet and a limit of 1000 ms the call can take about 1200 ms.
void ChildProcess::readUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline &&
           readSome(static_cast<int>(quiet.count()))) {
    }
}

int ChildProcess::stop()
{
    return endWith(SIGTERM);
}

int ChildProcess::endWith(int signalNumber)
{
    // This check also matters for kill, which takes -1 as every process it may signal.
    if (m_pid <= 0)
        return -1;
    kill(m_pid, signalNumber);
    return waitForEnd();
}

int ChildProcess::waitForEnd()
{
    if (m_pid <= 0)
        return -1;
    // Reading on keeps a child that still prints from blocking on a full pipe before it can exit.
    // The five seconds count from the last output, not from the call.
    while (readSome(5000)) {
    }
    if (m_out >= 0) { // still running after five quiet seconds
        kill(m_pid, SIGKILL);
        close(m_out);
        m_out = -1;
    }
    int status = 0;
    waitpid(m_pid, &status, 0);
    // Once reaped, the number may pass to another process. Resetting it makes a later stop, such
    // as the destructor's, do nothing.
    m_pid = -1;
    return exitCodeOf(status);
}

// A closing newline adds no empty entry, but empty lines inside count: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

} // namespace lanterix::test
