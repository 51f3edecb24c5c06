#include "net/Thread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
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
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return deleted; });
  }
};

class Worker : public Thread {
 public:
  Worker(Done& done, bool fail) : done_(done), fail_(fail) {}
  ~Worker() override {
    std::lock_guard<std::mutex> guard(done_.mutex);
    done_.deleted = true;
    done_.cv.notify_all();
  }

 protected:
  void run() override {
    {
      std::lock_guard<std::mutex> guard(done_.mutex);
      done_.ran = true;
    }
    if (fail_) throw Exception("worker failed");
  }

 private:
  Done& done_;
  bool fail_;
};

TEST(ThreadTest, RunsAndDeletesItself) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "run throws" : "run returns");
    Done done;
    EXPECT_TRUE((new Worker(done, fail))->start());
    ASSERT_TRUE(done.waitDeleted());
    EXPECT_TRUE(done.ran);
  }
}

}  // namespace
}  // namespace kelvane
