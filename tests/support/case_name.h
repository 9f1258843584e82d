// SPDX-License-Identifier: MIT
// Names each row of a parameterised table after its own name field, so a failure says which.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace lanterix::test {

struct CaseName
{
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& row) const
    {
        return row.param.name;
    }
};

} // namespace lanterix::test

namespace lanterix::test {

// Prints a table row by its name, so test listings name the row instead of dumping its bytes.
template <typename Case>
requires requires(const Case& row)
{
    row.name;
}
void PrintTo(const Case& row, std::ostream* stream)
{
    *stream << row.name;
}

} // namespace lanterix::test
