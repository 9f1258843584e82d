// SPDX-License-Identifier: MIT
// What the library writes to stderr while a test runs, readable at any moment, also while a
// thread of the library is still writing.
//
// A test that aborts while stderr is captured (an assertion of glib's in umockdev's preload, a
// library's own abort) would take its last words with it into the capture's file: so an abort
// first copies what was captured to the stderr the test was started with, then goes on as the
// abort it is. The copy uses only calls that a signal handler may make.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace lanterix::test {

class StderrCapture
{
public:
    StderrCapture()
    {
        std::fflush(stderr);
        m_file = std::tmpfile();
        m_saved = dup(STDERR_FILENO);
        dup2(fileno(m_file), STDERR_FILENO);
        activeFile() = fileno(m_file);
        activeSaved() = m_saved;
        struct sigaction onAbort
        {
        };
        onAbort.sa_handler = &copyOutOnAbort;
        sigemptyset(&onAbort.sa_mask);
        onAbort.sa_flags = SA_RESETHAND;
        sigaction(SIGABRT, &onAbort, &m_previousAbort);
    }
    ~StderrCapture()
    {
        sigaction(SIGABRT, &m_previousAbort, nullptr);
        activeFile() = -1;
        activeSaved() = -1;
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        std::fclose(m_file);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written since the capture began.
    std::string text() const
    {
        std::string captured;
        char buffer[4096];
        for (off_t offset = 0;;) {
            const ssize_t got = pread(fileno(m_file), buffer, sizeof buffer, offset);
            if (got <= 0)
                break;
            captured.append(buffer, static_cast<std::size_t>(got));
            offset += got;
        }
        return captured;
    }

    // The lines written so far that hold piece.
    std::vector<std::string> linesWith(const std::string& piece) const
    {
        std::vector<std::string> found;
        const std::string captured = text();
        for (std::size_t start = 0; start < captured.size();) {
            std::size_t end = captured.find('\n', start);
            if (end == std::string::npos)
                end = captured.size();
            const std::string line = captured.substr(start, end - start);
            if (line.find(piece) != std::string::npos)
                found.push_back(line);
            start = end + 1;
        }
        return found;
    }
    // Waits until count lines hold piece, or the limit is up; says which.
    bool waitForLines(const std::string& piece, std::chrono::milliseconds limit,
                      std::size_t count = 1) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (linesWith(piece).size() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    static int& activeFile()
    {
        static int descriptor = -1;
        return descriptor;
    }
    static int& activeSaved()
    {
        static int descriptor = -1;
        return descriptor;
    }
    static void copyOutOnAbort(int signal)
    {
        const int file = activeFile();
        const int saved = activeSaved();
        if (file >= 0 && saved >= 0) {
            static const char heading[] = "\n[stderr captured before the abort]\n";
            (void)!write(saved, heading, sizeof heading - 1);
            char buffer[4096];
            for (off_t offset = 0;;) {
                const ssize_t got = pread(file, buffer, sizeof buffer, offset);
                if (got <= 0)
                    break;
                (void)!write(saved, buffer, static_cast<size_t>(got));
                offset += got;
            }
            dup2(saved, STDERR_FILENO);
        }
        raise(signal); // the handler was reset: the abort goes on as it was
    }

    std::FILE* m_file = nullptr;
    int m_saved = -1;
    struct sigaction m_previousAbort
    {
    };
};

} // namespace lanterix::test
