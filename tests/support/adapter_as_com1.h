// SPDX-License-Identifier: MIT
// The umockdev test bed's USB adapter plugged in as COM1 (/dev/ttyUSB0), with the library's
// stderr captured: the set-up that the tests of a re-plug share. Without the test bed a test is
// skipped and says why. A fixture that opens the port closes it in its own TearDown, before
// this one's.
#pragma once

#include "support/fake_usb_adapter.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace lanterix::test {

inline const UsbIdentity adapterA{"A10ABCDE", "1-2"};

class AdapterAsCom1 : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!adapter.ready())
            GTEST_SKIP() << "no umockdev test bed";
        setenv("KORVEL_COM1", "/dev/ttyUSB0", 1);
        ASSERT_TRUE(adapter.plug(adapterA));
    }
    void TearDown() override { unsetenv("KORVEL_COM1"); }

    FakeUsbAdapter adapter;
    StderrCapture capture;
};

} // namespace lanterix::test
