#include "net/Thread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/Exception.h"

namespace kelvane {
namespace {

struct Done {
  std::mutex mutex;
  std::condition_variable cv;
  bool ran = false;
  bool deleted = false;
  bool waitDeleted() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also covers a deletion that came before the wait; ten seconds without one
    // gives false, so the test fails instead of hanging.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return deleted; });
  }
};

enum class Ending { kReturn, kException, kStandardException, kOther };

class Worker : public Thread {
 public:
  Worker(Done& done, Ending ending) : done_(done), ending_(ending) {}
  ~Worker() override {
    std::lock_guard<std::mutex> guard(done_.mutex);
    done_.deleted = true;
    // Notified with the mutex still held: the waiter cannot return and destroy the condition
    // variable while notify_all is using it.
    done_.cv.notify_all();
  }

 protected:
  void run() override {
    {
      std::lock_guard<std::mutex> guard(done_.mutex);
      done_.ran = true;
    }
    switch (ending_) {
      case Ending::kReturn:
        return;
      case Ending::kException:
        throw Exception("worker failed");
      case Ending::kStandardException:
        throw std::runtime_error("worker failed");
      case Ending::kOther:
        throw 42;
    }
  }

 private:
  Done& done_;
  Ending ending_;
};

TEST(ThreadTest, RunsAndDeletesItself) {
  // Whatever leaves run() ends only that thread, never the process.
  const struct {
    const char* name;
    Ending ending;
  } cases[] = {
      {"run returns", Ending::kReturn},
      {"run throws Exception", Ending::kException},
      {"run throws a standard exception", Ending::kStandardException},
      {"run throws something else", Ending::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Done done;
    EXPECT_TRUE((new Worker(done, c.ending))->start());
    ASSERT_TRUE(done.waitDeleted());
    EXPECT_TRUE(done.ran);
  }
}

}  // namespace
}  // namespace kelvane
