// SPDX-License-Identifier: MIT
#include "support/file_modes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

namespace lanterix::test {

bool makeFolders(const std::filesystem::path& folder, mode_t mode)
{
    std::vector<std::filesystem::path> missing;
    std::error_code error;
    // Collects from the innermost folder up: with only /a there, /a/b/c gives /a/b/c, then /a/b.
    for (std::filesystem::path at = folder; !at.empty() && !std::filesystem::exists(at, error);
         at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path())
            break;
    }
    // Outermost first, since mkdir makes one level at a time.
    for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
        // A trailing slash lists a folder twice, as /a/b/ and /a/b, so the second mkdir meets
        // EEXIST.
        if ((mkdir(made->c_str(), mode) != 0 && errno != EEXIST) || chmod(made->c_str(), mode) != 0)
            return false;
    }
    // Catches a plain file already at folder, for which nothing was missing.
    return std::filesystem::is_directory(folder, error);
}

bool writeFile(const std::filesystem::path& file, const std::string& text, mode_t mode)
{
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
        // Also fails where the file could not be opened, as the stream keeps its error state.
        if (!out.flush())
            return false;
    }
    return chmod(file.c_str(), mode) == 0;
}

TemporaryFolder::TemporaryFolder(const std::string& prefix)
{
    // mkdtemp writes the final name over the X's in place.
    std::string name = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(name.data()) != nullptr && chmod(name.c_str(), 0700) == 0)
        m_path = name;
}

TemporaryFolder::~TemporaryFolder()
{
    // With an error code, remove_all reports a failed removal without throwing out of the
    // destructor.
    std::error_code ignored;
    if (!m_path.empty())
        std::filesystem::remove_all(m_path, ignored);
}

} // namespace lanterix::test
