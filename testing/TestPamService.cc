/*
 * Writes a PAM service file that sends both the auth and the account step to the test module, and
 * unlinks it on destruction; unavailable() is the check to make before constructing one.
 */
#include "testing/TestPamService.h"

#include <unistd.h>

#include <atomic>

#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

const std::string kBin = KELVANE_BINARY_DIR;

}  // namespace

TestPamService::TestPamService(const std::string& accountsFile) {
  static std::atomic<int> counter{0};
  // path() is built from name_, so the name must be set before the file is written.
  name_ = "kelvane-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  const std::string module = kBin + "/pam_klvtest.so file=" + accountsFile;
  writeFile(path(), "auth required " + module + "\naccount required " + module + "\n");
}

TestPamService::~TestPamService() { ::unlink(path().c_str()); }

std::string TestPamService::unavailable() {
  if (geteuid() != 0) return "installing a PAM service in /etc/pam.d needs root";
  if (access((kBin + "/pam_klvtest.so").c_str(), R_OK) != 0 || access((kBin + "/KLVpam").c_str(), X_OK) != 0)
    return "KLVpam or the test module pam_klvtest.so is not built";
  return "";
}

}  // namespace kelvane::testing
