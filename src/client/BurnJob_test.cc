// The reservation text sent while a writer waits for its disc.
#include "client/BurnJob.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(ReservationTextTest, FillsTheFirstOfEachPlaceholder) {
  struct Case {
    const char* line;
    int minutes, writerNo;
    const char* type;
    const char* expected;
  } cases[] = {
      {"Writer $writerNo $writerType $reservedMinutes", 10, 1, "X", "Writer 1 X 10"},
      {"Insert a disc within %d minutes.", 3, 2, "T", "Insert a disc within 3 minutes."},
      // Only the first of each is replaced; "%d" and "$reservedMinutes" are separate.
      {"%d %d $reservedMinutes $reservedMinutes", 5, 1, "T", "5 %d 5 $reservedMinutes"},
      {"$writerNo$writerNo", 5, 3, "T", "3$writerNo"},
      {"no placeholders", 5, 1, "T", "no placeholders"},
      {"", 5, 1, "T", ""},
      // The drive's type text is put in last and never read as a placeholder.
      {"[$writerType] $writerNo", 5, 4, "$writerNo %d", "[$writerNo %d] 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.expected, BurnJob::reservationLine(c.line, c.minutes, c.writerNo, c.type));
  }
}

}  // namespace
}  // namespace kelvane
