// The receipt of a data burn end to end on the simulated drives: the
// checksums the daemon took while the files arrived, held against digests
// computed here with sha256sum, and what reading the disc back found, as
// the protocol, the job API and the history give it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/ApiClient.h"
#include "testing/JsonParser.h"
#include "testing/SimulatedBurn.h"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

class ReceiptBurnTest : public SimulatedBurnTest {
 protected:
  /// The receipt the daemon kept for the client's last burn ("getReceipt").
  JsonValue receipt() {
    std::vector<std::string> reply = client_->command("getReceipt");
    EXPECT_EQ(reply.back(), "OK ") << all(reply);
    std::string text;
    for (const std::string& line : reply)
      if (line.starts_with("HINT receipt ")) text += line.substr(13) + "\n";
    return parseJson(text);
  }

  /// The digest sha256sum gives for data (written to a file of its own).
  std::string sha256sum(const std::string& data) {
    std::string file = work_.file("sum" + std::to_string(++sums_));
    writeFile(file, data);
    std::string out;
    EXPECT_EQ(0, runCommand({"sha256sum", file}, &out)) << out;
    return out.substr(0, 64);
  }

  /// The sample tree and, uploaded in three pieces, "parts/joined.bin".
  Tree uploadWithPieces(const std::string& name) {
    Tree tree = sampleTree();
    upload(name, tree);
    std::string joined;
    for (int i = 0; i < 700000; ++i) joined += static_cast<char>(i * 13 % 251);
    EXPECT_EQ("OK file created", client_->final("putFileStart parts/joined.bin"));
    for (size_t at : {size_t{0}, size_t{1000}, size_t{400000}}) {
      size_t end = at == 400000 ? joined.size() : at == 0 ? 1000 : 400000;
      std::string piece = joined.substr(at, end - at);
      client_->sendRaw("putFileContinue " + std::to_string(piece.size()) + "\n" + piece);
      EXPECT_EQ("OK file continued", client_->readReply().back());
    }
    EXPECT_EQ("OK file closed", client_->final("putFileEnd 644 1700000000"));
    tree["parts/joined.bin"] = joined;
    return tree;
  }

  /// Each file of the receipt against the tree, checksum from sha256sum.
  void expectFilesOf(const JsonValue& r, const Tree& tree) {
    std::map<std::string, std::string> want;
    for (const auto& [path, data] : tree)
      if (path.back() != '/') want[path] = sha256sum(data);
    std::map<std::string, std::string> got;
    for (const JsonValue& f : r["files"].items) {
      got[f["path"].text] = f["sha256"].text;
      EXPECT_EQ(static_cast<size_t>(f["size"].number), tree.at(f["path"].text).size()) << f["path"].text;
      EXPECT_FALSE(f["linked"].flag);
    }
    EXPECT_EQ(got, want);
  }

  int sums_ = 0;
};

TEST_F(ReceiptBurnTest, VerifiedBurnHasTheOriginalsChecksumsAndGoesIntoTheHistory) {
  start();
  vdrive({"insert", "0", "cd-r"});
  Tree tree = uploadWithPieces("receipt");
  ASSERT_EQ("OK ", client_->final("setVerify"));
  ASSERT_EQ("OK ", client_->final("setVolumeID Holiday"));
  std::vector<std::string> reply = client_->command("burnSession", 120s);
  ASSERT_EQ("OK cdrecord success", reply.back()) << all(reply);
  // The digests read back are the receipt's, not lines for the client.
  EXPECT_TRUE(startingWith(reply, "KLVverify sha256 ").empty()) << all(reply);

  JsonValue r = receipt();
  expectFilesOf(r, tree);
  EXPECT_TRUE(r["verified"].flag);
  EXPECT_EQ(r["differs"].size(), 0u);
  EXPECT_EQ(r["volumeID"].text, "Holiday");  // as read from the disc
  EXPECT_EQ(r["drive"]["number"].number, 1);
  EXPECT_EQ(r["drive"]["address"].text, "0,0,0");
  EXPECT_EQ(r["drive"]["type"].text, "TSSTcorp CDDVDW SH-S223F 1.00");
  EXPECT_EQ(r["medium"].text, "CD-R");
  ASSERT_EQ(r["discs"].size(), 1u);
  EXPECT_EQ(r["discs"][0]["verification"].text, "passed");
  EXPECT_EQ(r["discs"][0]["result"].text, "OK");

  // The history's own files keep their lines; the receipt has a file of its own.
  std::string lines = history("receipts");
  ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  JsonValue kept = parseJson(lines);
  expectFilesOf(kept, tree);
  EXPECT_TRUE(kept["verified"].flag);
  EXPECT_NE(history("sessions").find(" S OK\n"), std::string::npos);
}

// Each way a disc can fail or skip its check shows in the receipt: a byte
// changed on the disc after writing; a file changed in the spool after it
// arrived, which the byte comparison with the spool cannot see; and no
// verification asked for.
TEST_F(ReceiptBurnTest, ReceiptNamesTheFilesThatDifferFromTheirChecksums) {
  struct Case {
    const char* name;
    std::string script;  // run on the disc before the comparison
    bool verify;
    bool changeSpool;
    const char* final;
    const char* verification;
    std::vector<std::string> differs;
  } cases[] = {
      {"a byte changed on the disc",
       changeMarkerByte(),
       true,
       false,
       "ERR 1 verify errors",
       "failed",
       {"readme.txt"}},
      {"a file changed in the spool", "", true, true, "ERR 1 verify errors", "failed", {"docs/big.bin"}},
      {"verification off", changeMarkerByte(), false, false, "OK cdrecord success", "off", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({{"verifyPath", verifyWrapper(c.script)}});
    vdrive({"insert", "0", "cd-r"});
    Tree tree = sampleTree();
    upload("changed", tree);
    if (c.changeSpool) {
      // Same size, other bytes: the disc is written from the changed spool.
      std::string path = daemon_->spoolDir() + "/" + "anonymous-changed/track001/docs/big.bin";
      if (!std::filesystem::exists(path)) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(daemon_->spoolDir()))
          if (e.path().filename() == "big.bin") path = e.path();
      }
      std::string data = readFile(path);
      data[1000] ^= 1;
      writeFile(path, data);
    }
    if (c.verify) {
      ASSERT_EQ("OK ", client_->final("setVerify"));
    }
    std::vector<std::string> reply = client_->command("burnSession", 120s);
    EXPECT_EQ(c.final, reply.back()) << all(reply);
    if (c.changeSpool) {
      // The disc matched the spool byte for byte; only the checksum tells.
      EXPECT_TRUE(contains(reply, "KLVverify error: docs/big.bin: differs from its checksum")) << all(reply);
    }

    JsonValue r = receipt();
    expectFilesOf(r, tree);  // the checksums are the uploaded files' in every case
    EXPECT_FALSE(r["verified"].flag);
    std::vector<std::string> differs;
    for (const JsonValue& d : r["differs"].items) differs.push_back(d.text);
    EXPECT_EQ(differs, c.differs);
    ASSERT_EQ(r["discs"].size(), 1u);
    EXPECT_EQ(r["discs"][0]["verification"].text, c.verification);
    const std::string final = c.final;
    EXPECT_EQ(r["discs"][0]["result"].text, final.starts_with("ERR ") ? final.substr(4) : "OK");
  }
}

// A linked file's checksum is that of the export file when the link was
// made: the disc is held to what the user chose.
TEST_F(ReceiptBurnTest, LinkedFileIsHeldToItsContentWhenLinked) {
  struct Case {
    const char* name;
    bool changeAfterLinking;
    const char* final;
  } cases[] = {{"export file unchanged", false, "OK cdrecord success"},
               {"export file changed after linking", true, "ERR 1 verify errors"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    vdrive({"insert", "0", "cd-r"});
    const std::string chosen = "the export file as it was chosen\n";
    std::filesystem::create_directories(daemon_->exportDir());
    writeFile(daemon_->exportDir() + "/shared.txt", chosen);
    ASSERT_EQ("OK ", client_->final("newSession linked"));
    ASSERT_EQ("OK file linked", client_->final("linkFile shared.txt docs/shared.txt"));
    if (c.changeAfterLinking) writeFile(daemon_->exportDir() + "/shared.txt", "changed on the server!\n");
    ASSERT_EQ("OK ", client_->final("setVerify"));
    std::vector<std::string> reply = client_->command("burnSession", 120s);
    EXPECT_EQ(c.final, reply.back()) << all(reply);
    JsonValue r = receipt();
    ASSERT_EQ(r["files"].size(), 1u);
    EXPECT_EQ(r["files"][0]["path"].text, "docs/shared.txt");
    EXPECT_TRUE(r["files"][0]["linked"].flag);
    EXPECT_EQ(r["files"][0]["sha256"].text, sha256sum(chosen));
    EXPECT_EQ(r["verified"].flag, !c.changeAfterLinking);
    EXPECT_EQ(r["differs"].size(), c.changeAfterLinking ? 1u : 0u);
  }
}

TEST_F(ReceiptBurnTest, ApiServesTheLastJobsReceiptAndNoneBeforeOne) {
  start();
  ApiClient api(daemon_->port());
  ASSERT_EQ(api.login("", "").status, 200);
  ApiAnswer none = api.get("/api/receipt");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.error(), "no receipt: the last job wrote no data disc");
  ASSERT_EQ(api.post("/api/sessions", "{\"name\":\"web\"}").status, 201);
  ASSERT_EQ(api.put("/api/files/a.txt?mode=644&mtime=1700000000", "from the page\n").status, 201);
  ASSERT_EQ(api.post("/api/options", "{\"verify\":true}").status, 200);
  vdrive({"insert", "0", "cd-r"});
  ASSERT_EQ(api.post("/api/burn").status, 202);
  std::vector<ApiEvent> events = api.events();
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().data["ok"].flag) << events.back().data["text"].text;
  ApiAnswer got = api.get("/api/receipt");
  ASSERT_EQ(got.status, 200) << got.body;
  JsonValue r = got.json();
  ASSERT_EQ(r["files"].size(), 1u);
  EXPECT_EQ(r["files"][0]["path"].text, "a.txt");
  EXPECT_EQ(r["files"][0]["sha256"].text, sha256sum("from the page\n"));
  EXPECT_TRUE(r["verified"].flag);
  // Protocol and API give the same document.
  EXPECT_EQ(client_->final("getReceipt"), "ERR no receipt: the last job wrote no data disc");
}

}  // namespace
}  // namespace kelvane::testing
