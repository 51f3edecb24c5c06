// SimulatedBurnTest: the fixture of the end-to-end burn tests that need the
// daemon on a temporary instance with its simulated drives: start, upload
// trees and tracks, images made with the real mkisofs, the drive control
// command and the tool arguments the daemon logged. Header only; one fixture
// per test, used by the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/Daemon.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"

namespace kelvane::testing {

using namespace std::chrono_literals;

inline const std::string kBin = KELVANE_BINARY_DIR;
/// A text of sampleTree(), found on the disc by changeMarkerByte().
inline const std::string kMarker = "Hello from the verify test.";

using Tree = std::map<std::string, std::string>;  // path -> contents; "dir/" a directory

inline Tree sampleTree() {
  std::string big;
  for (int i = 0; i < 1600000; ++i) big += static_cast<char>('a' + i * 7 % 26);
  return {{"readme.txt", kMarker + "\n"}, {"docs/", ""}, {"docs/big.bin", big}};
}

inline bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline std::vector<std::string> startingWith(const std::vector<std::string>& lines,
                                             const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.starts_with(prefix)) out.push_back(l);
  return out;
}

inline std::string all(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

/// The lines named by expected appear in lines in this order.
inline void expectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  size_t at = 0;
  for (const std::string& line : lines)
    if (at < expected.size() && line == expected[at]) ++at;
  EXPECT_EQ(at, expected.size()) << "missing \"" << (at < expected.size() ? expected[at] : "")
                                 << "\" in order in:\n"
                                 << all(lines);
}

class SimulatedBurnTest : public ::testing::Test {
 protected:
  /// Starts the daemon with verification available; config replaces defaults.
  void start(std::map<std::string, std::string> config = {}) {
    Daemon::Options options;
    options.config = {{"mkisofsPath", kBin + "/mkisofs-dummy"},
                      {"verify", "on"},
                      {"waitForCD", "1"},
                      {"ejectOnDone", "off"},
                      {"ejectOnReservation", "off"}};
    for (auto& [key, value] : config) options.config[key] = value;
    daemon_ = std::make_unique<Daemon>(options);
    vdrive({"speed", "fast"});
    client_ = std::make_unique<ProtocolClient>(daemon_->port());
  }

  std::string vdrive(const std::vector<std::string>& args, int expectedStatus = 0) {
    std::vector<std::string> argv = {kBin + "/kelvane-vdrive", "--dir", daemon_->vdriveDir()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(expectedStatus, runCommand(argv, &out)) << out;
    return out;
  }

  /// The path of the data image of the disc in drive.
  std::string discImage(const std::string& drive) {
    std::string image = vdrive({"image", drive});
    return image.substr(0, image.find('\n'));
  }

  void upload(const std::string& name, const Tree& tree) {
    ASSERT_EQ("OK ", client_->final("newSession " + name));
    for (const auto& [path, data] : tree) {
      if (path.back() == '/') {
        ASSERT_EQ("OK directory created",
                  client_->final("mkdir " + path.substr(0, path.size() - 1) + " 755 1700000000"));
        continue;
      }
      client_->sendRaw("putFile " + path + " " + std::to_string(data.size()) + " 644 1700000000\n" + data);
      ASSERT_EQ("OK file stored", client_->readReply().back()) << path;
    }
  }

  /// A track of the given kind ("iso", "wav") with the bytes of file.
  void uploadTrack(const std::string& name, const std::string& kind, const std::string& file) {
    ASSERT_EQ("OK ", client_->final("newSession " + name));
    std::string bytes = readFile(file);
    client_->sendRaw("putTrack " + kind + " " + std::to_string(bytes.size()) + "\n" + bytes);
    std::vector<std::string> reply = client_->readReply();
    ASSERT_TRUE(reply.back().starts_with("OK")) << all(reply);
  }

  /// An ISO image of tree made with the real image tool.
  std::string makeIso(const std::string& name, const Tree& tree) {
    std::string dir = work_.file(name + ".d");
    for (const auto& [path, data] : tree) {
      if (path.back() == '/') {
        std::filesystem::create_directories(dir + "/" + path);
      } else {
        std::filesystem::create_directories(std::filesystem::path(dir + "/" + path).parent_path());
        writeFile(dir + "/" + path, data);
      }
    }
    std::string iso = work_.file(name + ".iso");
    std::string out;
    EXPECT_EQ(0, runCommand({"/usr/bin/mkisofs", "-quiet", "-R", "-J", "-o", iso, dir}, &out)) << out;
    return iso;
  }

  /// A verify tool that first runs script (with $IMAGE the writer's disc
  /// image), then the real one: verifyPath for the daemon.
  std::string verifyWrapper(const std::string& script) {
    std::string dir = work_.file("verify-wrapper");
    std::filesystem::create_directories(dir);
    writeFile(dir + "/KLVverify-dummy", "#!/bin/sh\nIMAGE=$('" + kBin +
                                            "/kelvane-vdrive' image 0 | head -1)\n" + script + "\nexec '" +
                                            kBin + "/KLVverify-dummy' \"$@\"\n");
    chmod((dir + "/KLVverify-dummy").c_str(), 0755);
    return dir + "/KLVverify";  // the simulation adds "-dummy"
  }

  /// Shell lines that change one byte of the marker text on the disc.
  static std::string changeMarkerByte() {
    return "off=$(grep -abo '" + kMarker +
           "' \"$IMAGE\" | head -1 | cut -d: -f1)\n"
           "printf 'J' | dd of=\"$IMAGE\" bs=1 seek=$off conv=notrunc 2>/dev/null";
  }

  /// The arguments of each growisofs-dummy run, joined by blanks, from the
  /// daemon's log ("Process: <program>" and one "   n: <arg>" line each).
  std::vector<std::string> growisofsRuns() {
    std::vector<std::string> runs;
    std::string log = daemon_->output();
    bool inRun = false;
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      std::string line = log.substr(at, end - at);
      at = end + 1;
      size_t open = line.find('<'), close = line.rfind('>');
      if (line.find("Process: <") != std::string::npos) {
        inRun = line.find("/growisofs-dummy>") != std::string::npos;
        if (inRun) runs.push_back("growisofs");
      } else if (inRun && open != std::string::npos && close > open && line.find(": <") == open - 2) {
        runs.back() += " " + line.substr(open + 1, close - open - 1);
      } else {
        inRun = false;
      }
    }
    return runs;
  }

  /// burnCopy: once the job has opened the reader's tray and asks for the
  /// master, the master and a CD-R (with writerDisc options) go in.
  std::vector<std::string> startCopy(const std::string& master, const std::vector<std::string>& writerDisc) {
    vdrive({"remove", "0"});
    client_->sendLine("burnCopy");
    std::vector<std::string> lines;
    const std::string asked = "INFO Please insert the master CD into the CD-ROM drive No. 1!";
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<std::string> line = client_->readLine(1s);
      if (!line) continue;
      lines.push_back(*line);
      if (*line == asked || ProtocolClient::isFinal(*line)) break;
    }
    EXPECT_EQ(asked, lines.back()) << all(lines);
    vdrive({"insert", "2", "cd-rom", "--image", master});
    std::vector<std::string> insert{"insert", "0", "cd-r"};
    insert.insert(insert.end(), writerDisc.begin(), writerDisc.end());
    vdrive(insert);
    std::vector<std::string> reply = client_->readReply(120s);
    lines.insert(lines.end(), reply.begin(), reply.end());
    return lines;
  }

  std::string history(const std::string& name) { return readFile(daemon_->logDir() + "/" + name); }

  TempDir work_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<ProtocolClient> client_;
};

}  // namespace kelvane::testing
