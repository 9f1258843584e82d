// SPDX-License-Identifier: MIT
// Folders and files with the modes a test means, whatever the umask of whoever runs the suite:
// under umask 002 a plain mkdir gives 0775 and a plain write 0664, which the library rightly
// distrusts in a port table's folder. A temporary folder of the test's own goes away at the
// end of its scope, after a failing assertion as well.
//
// Principles of operation: every folder made here is chmod()ed after it is made, and every file
// after it is written; nothing relies on the process's umask.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace lanterix::test {

// Makes folder and each missing folder above it, each with mode; false on any failure. Folders
// that were already there keep their modes.
bool makeFolders(const std::filesystem::path& folder, mode_t mode = 0700);

// Writes text into file (made or truncated), then gives it mode; false on any failure.
bool writeFile(const std::filesystem::path& file, const std::string& text, mode_t mode = 0600);

// A fresh folder below the temporary folder, named <prefix>-XXXXXX, mode 0700, removed with all
// it holds when the object goes.
class TemporaryFolder
{
public:
    explicit TemporaryFolder(const std::string& prefix);
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    // Empty where the folder could not be made.
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace lanterix::test
