// VdriveTest: the fixture the tests of the simulated drives share: a fresh
// state directory, a work directory for the files a test makes and a runner
// of the built tools on that state. Header only, for test code.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/TempDir.h"
#include "vdrive/ToolRunner.h"

namespace kelvane::vdrive::testing {

using kelvane::testing::readFile;
using kelvane::testing::TempDir;
using kelvane::testing::writeFile;

class VdriveTest : public ::testing::Test {
 protected:
  /// kelvane-vdrive with args; fails the test when the command fails.
  void control(const std::vector<std::string>& args) {
    ToolResult r = tools_.control(args);
    ASSERT_EQ(r.status, 0) << r.output;
  }

  TempDir state_, work_;
  ToolRunner tools_{state_.path()};
};

}  // namespace kelvane::vdrive::testing
