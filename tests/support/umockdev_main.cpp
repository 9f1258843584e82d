// SPDX-License-Identifier: MIT
// The main of the tests that run on a umockdev test bed.
#include "support/umockdev_preload.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    lanterix::test::runUnderUmockdev(argv, UMOCKDEV_LEAKS);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
