// StoreFixture: a Config and a spool directory in a temporary directory for
// the unit tests of Store and Session. The store itself is made by the test
// (makeStore) once the configuration fields are set as the test needs.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "config/Config.h"
#include "store/Session.h"
#include "store/SessionInfo.h"
#include "store/Store.h"
#include "testing/TempDir.h"

namespace kelvane::testing {

class StoreFixture : public ::testing::Test {
 protected:
  StoreFixture() : config_(dir_.file("config")) {
    spool_ = dir_.file("spool");
    exportDir_ = dir_.file("export");
    ::mkdir(spool_.c_str(), 0700);
    ::mkdir(exportDir_.c_str(), 0700);
    config_.spoolDir = spool_ + "/";
    config_.imageOnTheFly = true;
    config_.writers.clear();
    config_.maxOpenSessions = 2;
    config_.maxOpenConnections = 10;
    config_.maxMBytesInSpoolDir = 1600;
    config_.maxMBytesPerSession = 800;
    config_.reservedMBytes = 10;
    config_.removeSessions = false;
  }

  Store& makeStore() {
    store_ = std::make_unique<Store>(config_, [] { return false; });
    return *store_;
  }

  std::unique_ptr<Session> open(int connection, const std::string& owner, const std::string& name,
                                bool isNew = true) {
    return store_->createSession(connection, {}, owner, name, isNew);
  }

  /// A closed session directory on disk with the given counters and mtime.
  void makeOldSession(const std::string& dirName, int sizeKB, time_t mtime) {
    std::string path = spool_ + "/" + dirName;
    ::mkdir(path.c_str(), 0700);
    SessionInfo info;
    info.sizeInKBytes = sizeKB;
    info.files = 1;
    info.tracks = 1;
    ASSERT_TRUE(info.write(path));
    setMtime(path, mtime);
  }

  static void setMtime(const std::string& path, time_t mtime) {
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  static bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  TempDir dir_;
  Config config_;
  std::string spool_;
  std::string exportDir_;
  std::unique_ptr<Store> store_;
};

}  // namespace kelvane::testing
