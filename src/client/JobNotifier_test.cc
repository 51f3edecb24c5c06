/*
 * Checks which recipient addresses are accepted and how a job's outcome is laid out in the mail.
 * The second test reuses one Job, first as a success and then as a failure whose result text holds
 * line ends.
 */
#include "client/JobNotifier.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(JobNotifierTest, OnlyPlainAddressesAreUsed) {
  struct Case {
    const char* address;
    bool usable;
  };
  const Case cases[] = {
      {"anna@example.org", true},        {"", false},
      {"-fattacker@example.org", false}, {"a b@example.org", false},
      {"a\n@example.org", false},        {"a\tb", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(JobNotifier::usableAddress(c.address), c.usable);
  }
}

TEST(JobNotifierTest, MailSaysWhatEndedAndHowAndNoOutsideTextStartsALine) {
  JobNotifier::Job job;
  job.user = "anna";
  job.command = "burnSession";
  job.session = "anna-holiday";
  job.succeeded = true;
  job.result = "cdrecord success";
  EXPECT_EQ(JobNotifier::subject(job), "Kelvane: job done");
  std::string body = JobNotifier::body(job);
  EXPECT_EQ(body.find("Job: burnSession anna-holiday\nResult: OK cdrecord success\nUser: anna\n"), 0u)
      << body;

  job.succeeded = false;
  // Both line ends must come out as blanks; kept, they would start lines with "~!" and ".".
  job.result = "write error\n~! rm -rf /\n.";  // a tool's text with line ends
  EXPECT_EQ(JobNotifier::subject(job), "Kelvane: job failed");
  body = JobNotifier::body(job);
  EXPECT_NE(body.find("Result: ERR write error ~! rm -rf / .\n"), std::string::npos) << body;
  size_t lines = 0;
  // Steps from line start to line start. The body ends in a line end, so the last step puts at on
  // body.size() and stops the loop with five lines counted.
  for (size_t at = 0; at < body.size(); at = body.find('\n', at) + 1, ++lines) {
    const std::string line = body.substr(at, body.find('\n', at) - at);
    EXPECT_NE(line.find(": "), std::string::npos) << line;
    EXPECT_TRUE(isupper(static_cast<unsigned char>(line[0]))) << line;
  }
  EXPECT_EQ(lines, 5u);
}

}  // namespace
}  // namespace kelvane
