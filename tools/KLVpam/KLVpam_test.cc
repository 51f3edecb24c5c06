// KLVpam as the daemon runs it: what it refuses to read before PAM is ever
// asked (it may run set-user-id root), and, with a PAM service of the
// test's own, what each outcome of the check gives.
#include <gtest/gtest.h>

#include <string>

#include "testing/Daemon.h"
#include "testing/TempDir.h"
#include "testing/TestPamService.h"

namespace kelvane::testing {
namespace {

const std::string kHelper = std::string(KELVANE_BINARY_DIR) + "/KLVpam";

struct HelperRun {
  int status;
  std::string output;
};

// KLVpam with arguments (already quoted for sh) and input given as printf's
// format, so that "\\000" is a NUL.
HelperRun klvpam(const std::string& arguments, const std::string& input) {
  HelperRun run;
  run.status =
      runCommand({"/bin/sh", "-c", "printf '" + input + "' | '" + kHelper + "' " + arguments}, &run.output);
  return run;
}

TEST(KLVpamTest, RefusesArgumentsAndInputItCannotTrust) {
  struct Case {
    const char* what;
    const char* arguments;
    const char* input;
  } cases[] = {
      {"no service", "", "carl\\000pw\\000"},
      {"a path for a service", "../shadow", "carl\\000pw\\000"},
      {"a hidden name for a service", ".login", "carl\\000pw\\000"},
      {"a peer with a blank", "login 'a b'", "carl\\000pw\\000"},
      {"a third argument", "login 127.0.0.1 more", "carl\\000pw\\000"},
      {"a name without its end", "login", "carl"},
      {"a password without its end", "login", "carl\\000pw"},
      {"an empty name", "login", "\\000pw\\000"},
      {"a control character in the name", "login", "ca\\001rl\\000pw\\000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HelperRun run = klvpam(c.arguments, c.input);
    EXPECT_EQ(5, run.status) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("usage: KLVpam")) << run.output;
  }
}

TEST(KLVpamTest, ReportsEachOutcomeOfTheCheck) {
  if (const std::string why = TestPamService::unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  writeFile(dir.file("accounts"), "carl:pw 1\ndora:pw\nold:pw:expired\n");
  TestPamService service(dir.file("accounts"));
  struct Case {
    const char* input;
    int status;
    const char* line;
  } cases[] = {
      {"carl\\000pw 1\\000", 0, "KLVpam: accepted carl\n"},
      // The name as the service spells it.
      {"Dora\\000pw\\000", 0, "KLVpam: accepted dora\n"},
      {"carl\\000pw\\000", 2, "KLVpam: refused Authentication failure\n"},
      {"nobody\\000pw\\000", 1, "KLVpam: refused User not known to the underlying authentication module\n"},
      {"old\\000pw\\000", 3, "KLVpam: refused User account has expired\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const HelperRun run = klvpam(service.name() + " 127.0.0.1", c.input);
    EXPECT_EQ(c.status, run.status) << run.output;
    EXPECT_EQ(c.line, run.output);
  }
}

}  // namespace
}  // namespace kelvane::testing
