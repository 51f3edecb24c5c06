// The protocol handler served in the test's own process on a socket pair,
// with the services the daemon would make for a temporary instance (its own
// configuration, store, history, queues and drive tables) and the simulated
// drives: no daemon, no port.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "config/Config.h"
#include "server/DaemonServices.h"
#include "server/Server.h"
#include "store/Store.h"
#include "testing/Daemon.h"
#include "testing/ProtocolClient.h"
#include "testing/SocketPair.h"
#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;
const std::string kBin = KELVANE_BINARY_DIR;

// One environment variable set for the fixture's lifetime (the simulated
// tools find their drives through it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ProtocolInProcessTest : public ::testing::Test {
 protected:
  ProtocolInProcessTest()
      : vdrive_("KELVANE_VDRIVE_DIR", dir_.file("vdrive")),
        path_("PATH", kBin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")) {
    for (const char* sub : {"config", "spool", "log", "home", "export", "default_files", "vdrive"})
      std::filesystem::create_directories(dir_.file(sub));
    auto settings = Daemon::defaultConfig(dir_.path(), Daemon::freePort());
    settings["logLevel"] = "0";
    settings["ejectOnDone"] = "off";
    settings["ejectOnReservation"] = "off";
    {
      std::ofstream out(dir_.file("config/config"));
      for (const auto& [key, value] : settings) out << key << " = " << value << "\n";
    }
    writeFile(dir_.file("config/greeting"), "");
    writeFile(dir_.file("config/waitForCD"), "insert\n");
    writeFile(dir_.file("config/accounts"), "");
    config_ = std::make_unique<Config>(dir_.file("config/config"));
    config_->reload();
    // Owned by the test: no daemon made them, and they end with it.
    services_ = std::make_unique<DaemonServices>(*config_);
    services_->engine.start();
  }

  ~ProtocolInProcessTest() override {
    client_.reset();  // ends the command loop
    if (thread_.joinable()) thread_.join();
  }

  void SetUp() override {
    ASSERT_FALSE(config_->firstError()) << config_->firstError()->message();
    SocketPair pair = socketPair();
    server_ = std::move(pair.server);
    server_->setDrainWait(std::chrono::milliseconds(10));
    thread_ = std::thread([this] {
      {
        Server server(*server_, services_->protocol());
        server.run();
      }
      server_->release();  // the handler closed the descriptor
    });
    client_ = std::make_unique<ProtocolClient>(std::move(pair.client));
    ASSERT_FALSE(client_->greeting().empty());
    ASSERT_EQ("OK connected", client_->greeting().back());
  }

  std::string vdrive(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kBin + "/kelvane-vdrive", "--dir", dir_.file("vdrive")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(0, runCommand(argv, &out)) << out;
    return out;
  }

  void upload(const std::string& name) {
    ASSERT_EQ("OK ", client_->final("newSession " + name));
    ASSERT_EQ("OK directory created", client_->final("mkdir docs 755 1700000000"));
    const std::string data = "Hello from the socket pair.\n";
    client_->sendRaw("putFile docs/hello.txt " + std::to_string(data.size()) + " 644 1700000000\n" + data);
    ASSERT_EQ("OK file stored", client_->readReply().back());
  }

  TempDir dir_;
  ScopedEnv vdrive_, path_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<DaemonServices> services_;
  std::unique_ptr<Socket> server_;
  std::thread thread_;
  std::unique_ptr<ProtocolClient> client_;
};

TEST_F(ProtocolInProcessTest, SessionCommandsWorkOnTheTestsOwnStore) {
  upload("pairs");
  Store& store = services_->engine.store();
  EXPECT_EQ(store.openSessions(), 1);
  bool found = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.file("spool")))
    if (entry.path().filename() == "hello.txt") found = true;
  EXPECT_TRUE(found) << "the upload went to the test's spool directory";
  EXPECT_EQ("OK ", client_->final("closeSession"));
  EXPECT_EQ(store.openSessions(), 0);
}

TEST_F(ProtocolInProcessTest, BurnCommandWritesOnASimulatedDrive) {
  vdrive({"speed", "fast"});
  vdrive({"autofeed", "cd-r", "--delay", "0"});
  upload("burned");
  std::vector<std::string> reply = client_->command("burnSession", 120s);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ("OK cdrecord success", reply.back());
  bool reserved = false, started = false;
  for (const std::string& line : reply) {
    reserved = reserved || line == "HINT writer reserved";
    started = started || line == "HINT cdrecord started";
  }
  EXPECT_TRUE(reserved && started);
  // The job's entry went to the test's own history, and the writer is free again.
  std::ifstream sessions(dir_.file("log/sessions"));
  std::string text((std::istreambuf_iterator<char>(sessions)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(" S OK\n"), std::string::npos) << text;
  // The reply goes out just before the job lets the writer go.
  for (int i = 0; i < 500 && services_->writers[0].state.load() != kDriveFree; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(services_->writers[0].state.load(), kDriveFree);
  EXPECT_EQ(services_->writers.holder(0).connection, 0);
}

}  // namespace
}  // namespace kelvane::testing
