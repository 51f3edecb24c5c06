// The two front ends run the same jobs: each scenario of the table runs once
// through the line protocol and once through the JSON API, each time on a
// fresh daemon with its simulated drives in the same state, the protocol
// client declaring itself as the API's log-in does. What the job leaves
// behind and how it went must not depend on the front end: the history
// lines (only their times and durations put aside), the steps and the
// reservation texts the client is shown, and the result.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/ApiClient.h"
#include "testing/Daemon.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBin = KELVANE_BINARY_DIR;

/// Relative path -> contents; a trailing "/" marks a directory.
using Tree = std::map<std::string, std::string>;

/// What the test makes before the runs and hands to a job.
enum class Source { kWav, kMp3, kIso, kMaster, kOldSession };

struct Track {
  std::string kind;  // as putTrack and /api/tracks?kind= name it
  Source source;
};

struct Scenario {
  std::string name;
  std::map<std::string, std::string> config;  // besides the common settings
  Tree files;                                 // uploaded into a new session
  std::vector<Track> tracks;                  // uploaded into a new session
  std::vector<std::string> protocolOptions;   // after "resetOptions"
  std::string apiOptions;                     // POST /api/options
  std::optional<Source> master;               // in the reader
  std::string writerDisc;                     // the kind of disc in the writer
  std::optional<Source> writerImage;          // a session already on it; else a blank one
  std::string protocolJob;
  std::string apiJob, apiBody;
  /// The job's steps in the API's words; the plain hints that mark a step
  /// as "hint:<text>".
  std::vector<std::string> steps;
  std::string result;    // the final text ("OK cdrecord success")
  std::string recorded;  // the end of the "sessions" line, empty when none is written
};

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += item + "\n";
  return text;
}

void appendStep(std::vector<std::string>& steps, const std::string& step) {
  if (steps.empty() || steps.back() != step) steps.push_back(step);
}

/// The protocol's HINT lines that name a step of the job, as the API names
/// the step; the two that are plain hints in the API keep their text.
const std::map<std::string, std::string> kStepOfHint = {
    {"writer reserved", "waitingForDisc"},
    {"CD detected", "discDetected"},
    {"blanking TOC", "blanking"},
    {"making image", "makingImage"},
    {"image ready", "hint:image ready"},
    {"cdrecord started", "writing"},
    {"growisofs started", "writing"},
    {"dvd-format started", "writing"},
    {"fixating", "fixating"},
    {"verifying", "verifying"},
    {"CD was closed", "hint:CD was closed"},
};

/// The history lines with what must differ between two connections made
/// apart: the connection's start, the durations.
std::string normalisedSessions(const std::string& text) {
  static const std::regex line(R"((^|\n)\d{8} \d\d:\d\d:\d\d (.*?) \d\d:\d\d:\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(text, line, "$1<start> $2 <waited> <wrote> ");
}

std::string normalisedConnects(const std::string& text) {
  static const std::regex line(R"((^|\n)\d{8} \d\d:\d\d:\d\d (.*?) \d\d:\d\d:\d\d )");
  return std::regex_replace(text, line, "$1<start> $2 <connected> ");
}

/// text with the instance directory put aside.
std::string withoutInstance(std::string text, const Daemon& daemon) {
  for (size_t at; (at = text.find(daemon.instanceDir())) != std::string::npos;)
    text.replace(at, daemon.instanceDir().size(), "<instance>");
  return text;
}

/// A text member of an event's data; empty when it has none.
std::string member(const JsonValue& data, const std::string& key) {
  return data.kind == JsonValue::Kind::Object && data.has(key) ? data[key].text : "";
}

/// What one run leaves: the steps shown, the result, the history.
struct Outcome {
  std::vector<std::string> steps;
  std::string result;
  std::vector<std::string> reservation;  // what the user is asked to do, the instance directory put aside
  std::string sessions, cdinfos, connects;
  std::string transcript;  // what the client was told, for failures
};

void PrintTo(const Scenario& s, std::ostream* out) { *out << s.name; }

class FrontEndsTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    std::string out;
    wav_ = work_.file("tone.wav");
    ASSERT_EQ(0, runCommand({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav_, "synth", "1.5",
                             "sine", "440"},
                            &out))
        << out;
    mp3_ = work_.file("tone.mp3");
    ASSERT_EQ(0, runCommand({"/usr/bin/lame", "--quiet", wav_, mp3_}, &out)) << out;
    iso_ = makeIso(
        "image", {{"hello.txt", "from an image\n"}, {"sub/", ""}, {"sub/more.txt", std::string(50000, 'm')}});
    master_ = makeIso("master", {{"master.txt", "the master\n"}});
    old_ = makeIso("old", {{"old.txt", "old contents\n"}});
  }

  std::string makeIso(const std::string& name, const Tree& tree) {
    const std::string dir = work_.file(name + ".d");
    for (const auto& [path, data] : tree) {
      if (path.back() == '/') {
        std::filesystem::create_directories(dir + "/" + path);
      } else {
        std::filesystem::create_directories(std::filesystem::path(dir + "/" + path).parent_path());
        std::ofstream(dir + "/" + path, std::ios::binary) << data;
      }
    }
    const std::string iso = work_.file(name + ".iso");
    std::string out;
    EXPECT_EQ(0, runCommand({"/usr/bin/mkisofs", "-quiet", "-R", "-J", "-o", iso, dir}, &out)) << out;
    return iso;
  }

  const std::string& file(Source source) const {
    switch (source) {
      case Source::kWav:
        return wav_;
      case Source::kMp3:
        return mp3_;
      case Source::kIso:
        return iso_;
      case Source::kMaster:
        return master_;
      case Source::kOldSession:
        return old_;
    }
    return wav_;
  }

  /// A daemon of its own for each run, its drives set up so that each disc
  /// is there when the job first looks: the job opens the trays of the
  /// writer (and, for a copy, of the reader) and the simulation closes them
  /// again at once with the disc still in, as a user who puts it back would.
  std::unique_ptr<Daemon> startDaemon(const Scenario& s) {
    Daemon::Options options;
    options.config = {{"copySupport", "on"},
                      {"verify", "on"},
                      {"waitForCD", "1"},
                      {"ejectOnDone", "on"},
                      {"ejectOnReservation", "on"}};
    for (const auto& [key, value] : s.config) options.config[key] = value;
    auto daemon = std::make_unique<Daemon>(options);
    vdrive(*daemon, {"speed", "fast"});
    if (s.master) {
      vdrive(*daemon, {"insert", "2", "cd-rom", "--image", file(*s.master)});
      vdrive(*daemon, {"autoclose", "on", "--delay", "0", "2"});
    }
    std::vector<std::string> insert = {"insert", "0", s.writerDisc};
    if (s.writerImage) insert.insert(insert.end(), {"--image", file(*s.writerImage)});
    vdrive(*daemon, insert);
    vdrive(*daemon, {"autoclose", "on", "--delay", "0", "0"});
    return daemon;
  }

  void vdrive(const Daemon& daemon, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kBin + "/kelvane-vdrive", "--dir", daemon.vdriveDir()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(0, runCommand(argv, &out)) << out;
  }

  /// Waits (bounded) until the daemon wrote the line of the connection that
  /// ended; then reads the history.
  void readHistory(const Daemon& daemon, Outcome& o) {
    const std::string connects = daemon.logDir() + "/connects";
    for (int i = 0; i < 200 && readWhole(connects).empty(); ++i) std::this_thread::sleep_for(50ms);
    o.sessions = normalisedSessions(readWhole(daemon.logDir() + "/sessions"));
    o.cdinfos = readWhole(daemon.logDir() + "/CDinfos");
    o.connects = normalisedConnects(readWhole(connects));
  }

  /// The daemon ends cleanly, with nothing from a sanitizer in its output
  /// (a race report does not end it).
  void expectCleanStop(Daemon& daemon) {
    const int status = daemon.stop();
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string output = daemon.output();
    for (const char* report : {"Sanitizer", "runtime error:"})
      EXPECT_EQ(output.find(report), std::string::npos) << output.substr(output.find(report), 4000);
  }

  Outcome throughProtocol(const Scenario& s) {
    Outcome o;
    std::unique_ptr<Daemon> daemon = startDaemon(s);
    ProtocolClient client(daemon->port());
    auto expectOk = [&](const std::vector<std::string>& reply, const std::string& what) {
      EXPECT_TRUE(!reply.empty() && reply.back().starts_with("OK")) << what << ":\n" << joined(reply);
    };
    // The client declares itself as the API's log-in does (the protocol's
    // version decides the options' defaults; the client's names go into the
    // history).
    for (const char* line : {"setProtocol 4", "system web", "user noID browser"})
      expectOk(client.command(line), line);
    if (!s.files.empty() || !s.tracks.empty()) expectOk(client.command("newSession " + s.name), "newSession");
    for (const auto& [path, data] : s.files) {
      if (path.back() == '/') {
        expectOk(client.command("mkdir " + path.substr(0, path.size() - 1) + " 755 1700000000"), path);
        continue;
      }
      client.sendRaw("putFile " + path + " " + std::to_string(data.size()) + " 644 1700000000\n" + data);
      expectOk(client.readReply(), path);
    }
    for (const Track& t : s.tracks) {
      const std::string bytes = readWhole(file(t.source));
      client.sendRaw("putTrack " + t.kind + " " + std::to_string(bytes.size()) + "\n" + bytes);
      expectOk(client.readReply(), "putTrack " + t.kind);
    }
    expectOk(client.command("resetOptions"), "resetOptions");
    for (const std::string& line : s.protocolOptions) expectOk(client.command(line), line);

    client.sendLine(s.protocolJob);
    std::vector<std::string> reply = client.readReply(180s);
    o.transcript = joined(reply);
    // The API opens every job with this step; the protocol has no line for
    // it (a queued client is told its rank).
    o.steps.push_back("waitingForDrive");
    for (const std::string& line : reply) {
      if (line.starts_with("INFO ")) o.reservation.push_back(withoutInstance(line.substr(5), *daemon));
      if (!line.starts_with("HINT ")) continue;
      auto step = kStepOfHint.find(line.substr(5));
      if (step != kStepOfHint.end()) appendStep(o.steps, step->second);
    }
    o.result = reply.empty() ? "" : reply.back();
    client.command("quit", 10s);
    client.close();
    readHistory(*daemon, o);
    expectCleanStop(*daemon);
    return o;
  }

  Outcome throughApi(const Scenario& s) {
    Outcome o;
    std::unique_ptr<Daemon> daemon = startDaemon(s);
    ApiClient api(daemon->port());
    auto expectStatus = [&](const ApiAnswer& answer, int status, const std::string& what) {
      EXPECT_EQ(answer.status, status) << what << ": " << answer.body;
    };
    expectStatus(api.login("", ""), 200, "login");
    if (!s.files.empty() || !s.tracks.empty())
      expectStatus(api.post("/api/sessions", "{\"name\":\"" + s.name + "\"}"), 201, "session");
    for (const auto& [path, data] : s.files) {
      if (path.back() == '/') {
        expectStatus(api.post("/api/dirs/" + path.substr(0, path.size() - 1) + "?mode=755&mtime=1700000000"),
                     201, path);
        continue;
      }
      expectStatus(api.put("/api/files/" + path + "?mode=644&mtime=1700000000", data), 201, path);
    }
    for (const Track& t : s.tracks) {
      const std::string uri = t.kind == "image" ? "/api/image" : "/api/tracks?kind=" + t.kind;
      expectStatus(api.put(uri, readWhole(file(t.source))), 201, uri);
    }
    expectStatus(api.post("/api/options", s.apiOptions), 200, "options");

    expectStatus(api.post(s.apiJob, s.apiBody), 202, s.apiJob);
    std::vector<ApiEvent> events = api.events("", 180s);
    for (const ApiEvent& e : events) {
      const std::string text = member(e.data, "text");
      o.transcript += e.type + " " + member(e.data, "stage") + text + "\n";
      if (e.type == "stage") appendStep(o.steps, member(e.data, "stage"));
      if (e.type == "reservation") o.reservation.push_back(withoutInstance(text, *daemon));
      if (e.type == "hint" && (text == "image ready" || text == "CD was closed"))
        appendStep(o.steps, "hint:" + text);
    }
    if (!events.empty() && events.back().type == "result")
      o.result = std::string(events.back().data["ok"].flag ? "OK" : "ERR") + " " +
                 member(events.back().data, "text");
    expectStatus(api.post("/api/logout"), 200, "logout");
    readHistory(*daemon, o);
    expectCleanStop(*daemon);
    return o;
  }

  TempDir work_;
  std::string wav_, mp3_, iso_, master_, old_;
};

TEST_P(FrontEndsTest, SameHistoryStepsAndResult) {
  const Scenario& s = GetParam();
  const Outcome protocol = throughProtocol(s);
  const Outcome api = throughApi(s);

  // Both as expected, so that a fault in the shared core that both show
  // alike does not pass either.
  EXPECT_EQ(protocol.result, s.result) << protocol.transcript;
  EXPECT_EQ(protocol.steps, s.steps) << protocol.transcript;
  EXPECT_EQ(api.result, s.result) << api.transcript;
  EXPECT_EQ(api.steps, s.steps) << api.transcript;
  if (s.recorded.empty()) {
    EXPECT_EQ(protocol.sessions, "");
    EXPECT_EQ(protocol.cdinfos, "");
  } else {
    EXPECT_TRUE(protocol.sessions.starts_with("<start> web-browser ")) << protocol.sessions;
    EXPECT_TRUE(protocol.sessions.ends_with(s.recorded + "\n")) << protocol.sessions;
    EXPECT_EQ(std::count(protocol.sessions.begin(), protocol.sessions.end(), '\n'), 1) << protocol.sessions;
    EXPECT_TRUE(protocol.cdinfos.ends_with(" OK\n")) << protocol.cdinfos;
  }
  EXPECT_FALSE(protocol.reservation.empty()) << protocol.transcript;
  EXPECT_TRUE(protocol.connects.starts_with("<start> web-browser ")) << protocol.connects;

  // And the same through both.
  EXPECT_EQ(protocol.steps, api.steps) << "protocol:\n" << protocol.transcript << "API:\n" << api.transcript;
  EXPECT_EQ(protocol.result, api.result) << "protocol:\n"
                                         << protocol.transcript << "API:\n"
                                         << api.transcript;
  EXPECT_EQ(protocol.reservation, api.reservation);
  EXPECT_EQ(protocol.sessions, api.sessions);
  EXPECT_EQ(protocol.cdinfos, api.cdinfos);
  EXPECT_EQ(protocol.connects, api.connects);
}

const Tree kDataFiles = {{"readme.txt", "Hello from both front ends.\n"},
                         {"docs/", ""},
                         {"docs/big.bin", std::string(300000, 'b')},
                         {"docs/empty", ""}};

INSTANTIATE_TEST_SUITE_P(
    Jobs, FrontEndsTest,
    ::testing::Values(Scenario{"data",
                               {},
                               kDataFiles,
                               {},
                               {"setJoliet", "setRockRidge", "setCloseCD", "setVerify"},
                               R"({"joliet":true,"rockRidge":true,"closeDisc":true,"verify":true})",
                               {},
                               "cd-r",
                               {},
                               "burnSession",
                               "/api/burn",
                               "{}",
                               {"waitingForDrive", "waitingForDisc", "discDetected", "makingImage",
                                "hint:image ready", "writing", "fixating", "hint:CD was closed", "verifying"},
                               "OK cdrecord success",
                               " S OK"},
                      Scenario{"audio",
                               {},
                               {},
                               {{"wav", Source::kWav}, {"mp3", Source::kMp3}},
                               {"setCloseCD"},
                               R"({"closeDisc":true})",
                               {},
                               "cd-r",
                               {},
                               "burnSession",
                               "/api/burn",
                               "{}",
                               {"waitingForDrive", "waitingForDisc", "discDetected", "writing", "fixating",
                                "hint:CD was closed"},
                               "OK cdrecord success",
                               " I OK"},
                      Scenario{"image",
                               {},
                               {},
                               {{"image", Source::kIso}},
                               {},
                               "{}",
                               {},
                               "cd-r",
                               {},
                               "burnSession",
                               "/api/burn",
                               "{}",
                               {"waitingForDrive", "waitingForDisc", "discDetected", "writing", "fixating"},
                               "OK cdrecord success",
                               " I OK"},
                      Scenario{"copy",
                               {},
                               {},
                               {},
                               {"setVerify"},
                               R"({"verify":true})",
                               Source::kMaster,
                               "cd-r",
                               {},
                               "burnCopy",
                               "/api/copy",
                               "{}",
                               // cdrecord's copy does not say whether the master's first track
                               // holds data, so only a cdrdao copy is verified.
                               {"waitingForDrive", "waitingForDisc", "discDetected", "writing", "fixating"},
                               "OK cdrecord success",
                               " C OK"},
                      Scenario{"blank",
                               {},
                               {},
                               {},
                               {},
                               "{}",
                               {},
                               "cd-rw",
                               Source::kOldSession,
                               "blank fast",
                               "/api/blank",
                               R"({"mode":"fast"})",
                               {"waitingForDrive", "waitingForDisc", "discDetected", "writing"},
                               "OK cdrecord success",
                               ""}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
}  // namespace kelvane::testing
