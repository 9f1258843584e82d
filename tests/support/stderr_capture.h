// SPDX-License-Identifier: MIT
// What the library writes to stderr while a test runs, readable at any moment, also while a
// thread of the library is still writing.
#pragma once

#include <cstdio>
#include <string>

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
    }
    ~StderrCapture()
    {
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

private:
    std::FILE* m_file = nullptr;
    int m_saved = -1;
};

} // namespace lanterix::test
