// Runs a child program with extra environment and collects what it printed, so tests can see
// what a real process does without a shell in between.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace lanterix::testing {

struct ProcessResult
{
    int exitCode = -1;
    std::string out;
    std::string err;
};

// environment: NAME=value pairs that are set (or, with an empty value, removed) for the child.
ProcessResult runProcess(const std::vector<std::string>& arguments,
                         const std::vector<std::pair<std::string, std::string>>& environment);

std::vector<std::string> splitLines(const std::string& text);

} // namespace lanterix::testing
