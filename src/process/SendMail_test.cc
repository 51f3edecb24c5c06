#include "process/SendMail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "testing/TempDir.h"

namespace kelvane {
namespace {

// A mail program of the test's own, first on PATH for the test's time.
class FakeMail {
 public:
  explicit FakeMail(const std::string& script) : oldPath_(getenv("PATH") ? getenv("PATH") : "") {
    const std::string bin = dir_.file("bin");
    mkdir(bin.c_str(), 0700);
    testing::writeFile(bin + "/mail", "#!/bin/sh\n" + script);
    chmod((bin + "/mail").c_str(), 0755);
    setenv("PATH", (bin + ":" + oldPath_).c_str(), 1);
  }
  ~FakeMail() { setenv("PATH", oldPath_.c_str(), 1); }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  testing::TempDir dir_;
  std::string oldPath_;
};

TEST(SendMailTest, HandsOverTheWholeBodyAndTellsFailures) {
  // Larger than a pipe holds, so the body goes over in several writes.
  const std::string body = std::string(300000, 'x') + "\n";
  struct Case {
    const char* name;
    const char* script;  // "$OUT" is the file the program may write
    bool sent;
  } cases[] = {
      {"reads all and succeeds", "printf '%s|' \"$@\" > \"$OUT.args\"\ncat > \"$OUT\"\n", true},
      {"reads all and fails", "cat > \"$OUT\"\nexit 3\n", false},
      {"ends without reading", "exit 0\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMail mail(std::string("OUT=") + "\"$(dirname \"$0\")/../out\"\n" + c.script);
    EXPECT_EQ(sendMail("-al@example.org", "Job done", body), c.sent);
    if (c.sent) {
      EXPECT_EQ(testing::readFile(mail.file("out")), body);
      EXPECT_EQ(testing::readFile(mail.file("out.args")), "-s|Job done|--|-al@example.org|");
    }
  }
}

}  // namespace
}  // namespace kelvane
