// CD-TEXT end to end: audio tracks made with the real encoders (their tags
// set by lame and oggenc, a WAV's INFO list added to what sox made) and
// titles set explicitly, through the protocol, the job API and kelvane-burn,
// burnt on the simulated writer and read back from its disc: "list" shows
// the text, "export" gives it beside the tracks as the disc holds it
// (ISO 8859-1).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/ApiClient.h"
#include "testing/SimulatedBurn.h"

namespace kelvane::testing {
namespace {

std::string le32(uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(n >> (8 * i) & 0xFF);
  return s;
}

/// wav with a LIST/INFO chunk of (id, text) pairs after its data.
std::string withInfoList(std::string wav, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string info = "INFO";
  for (const auto& [id, text] : fields) {
    std::string value = text + '\0';
    if (value.size() % 2) value += '\0';
    info += id + le32(static_cast<uint32_t>(text.size() + 1)) + value;
  }
  wav += "LIST" + le32(static_cast<uint32_t>(info.size())) + info;
  return wav.replace(4, 4, le32(static_cast<uint32_t>(wav.size() - 8)));
}

/// The Latin-1 bytes of a Latin-1-only UTF-8 text, as the disc holds it.
std::string latin1(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0xC0 && i + 1 < utf8.size()) {
      out += static_cast<char>((c & 0x1F) << 6 | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

class CdTextBurnTest : public SimulatedBurnTest {
 protected:
  void SetUp() override { start(); }

  /// A second of a tone as CD audio, made with sox.
  std::string tone(const std::string& name) {
    const std::string wav = work_.file(name + ".wav");
    std::string out;
    EXPECT_EQ(0, runCommand({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "1",
                             "sine", "440"},
                            &out))
        << out;
    return wav;
  }

  std::string encode(const std::vector<std::string>& argv) {
    std::string out;
    EXPECT_EQ(0, runCommand(argv, &out)) << out;
    return argv.back();
  }

  void putTrack(const std::string& kind, const std::string& bytes) {
    client_->sendRaw("putTrack " + kind + " " + std::to_string(bytes.size()) + "\n" + bytes);
    std::vector<std::string> reply = client_->readReply();
    ASSERT_EQ("OK file stored", reply.back()) << all(reply);
  }

  void burnAndExpectSuccess() {
    std::vector<std::string> reply = client_->command("burnSession", 120s);
    ASSERT_FALSE(reply.empty());
    ASSERT_TRUE(reply.back().starts_with("OK")) << all(reply);
  }

  /// What "export" wrote beside track n of the disc in drive 0.
  std::string exportedInf(int n) {
    const std::string dir = work_.file("export" + std::to_string(++exports_));
    vdrive({"export", "0", dir});
    char name[32];
    snprintf(name, sizeof name, "/track%02d.inf", n);
    return readFile(dir + name);
  }

  int exports_ = 0;
};

// Tags of an MP3 (ID3v2 in UTF-16 as lame writes it), an Ogg Vorbis file
// (Vorbis comments in UTF-8) and a WAV (LIST/INFO), with set values winning
// over tags whether they come before the upload or after it. Characters
// beyond ISO 8859-1 reach the disc transliterated.
TEST_F(CdTextBurnTest, TagsAndSetTitlesReachTheDiscThroughTheProtocol) {
  const std::string wav = tone("tone");
  const std::string mp3 = encode({"/usr/bin/lame", "--quiet", "--tt", "Café Song", "--ta", "Zoë", "--tl",
                                  "Tagged Album", wav, work_.file("tone.mp3")});
  const std::string ogg = encode({"/usr/bin/oggenc", "-Q", "--utf8", "-t", "Łódź — Nights", "-a", "Zoë", "-l",
                                  "Tagged Album", wav, "-o", work_.file("tone.ogg")});

  ASSERT_EQ("OK ", client_->final("setProtocol 4"));  // "%XX" escapes
  ASSERT_EQ("OK ", client_->final("newSession music"));
  ASSERT_EQ("OK ", client_->final("setTrackPerformer 3 Early%20Bird"));  // before its track exists
  putTrack("mp3", readFile(mp3));
  putTrack("ogg", readFile(ogg));
  putTrack("wav", withInfoList(readFile(wav), {{"INAM", "Wave Title"}, {"ICMT", "made by sox"}}));
  ASSERT_EQ("OK ", client_->final("setTrackPerformer 2 Guest%20Star"));  // over the Ogg tag
  ASSERT_EQ("OK ", client_->final("setAlbumTitle Set%20Album"));         // over the tags' album
  burnAndExpectSuccess();

  const std::string list = vdrive({"list"});
  EXPECT_NE(list.find("cd-text: title 'Café Song', performer 'Zoë'"), std::string::npos) << list;
  EXPECT_NE(list.find("cd-text: title 'Lódz - Nights', performer 'Guest Star'"), std::string::npos) << list;
  EXPECT_NE(list.find("cd-text: title 'Wave Title', performer 'Early Bird'"), std::string::npos) << list;
  // The performers differ: the album has none.
  EXPECT_NE(list.find("cd-text:   album 'Set Album', performer ''"), std::string::npos) << list;

  const std::string first = exportedInf(1);
  EXPECT_NE(first.find("Tracktitle=\t'" + latin1("Café Song") + "'"), std::string::npos) << first;
  EXPECT_NE(first.find("Performer=\t'" + latin1("Zoë") + "'"), std::string::npos) << first;
  EXPECT_NE(first.find("Albumtitle=\t'Set Album'"), std::string::npos) << first;
}

// A disc without any text is written as before: no CD-TEXT options, nothing
// on the disc, no text files beside the export.
TEST_F(CdTextBurnTest, AudioCdWithoutTextIsWrittenWithoutIt) {
  const std::string wav = tone("plain");
  ASSERT_EQ("OK ", client_->final("newSession plain"));
  putTrack("wav", readFile(wav));
  burnAndExpectSuccess();
  EXPECT_EQ(vdrive({"list"}).find("cd-text"), std::string::npos);
  const std::string log = daemon_->output();
  EXPECT_EQ(log.find("<-text>"), std::string::npos);
  EXPECT_EQ(log.find("<-useinfo>"), std::string::npos);
  const std::string dir = work_.file("plain-export");
  EXPECT_EQ(vdrive({"export", "0", dir}).find(".inf"), std::string::npos);
}

// The commands' refusals: a track number the disc cannot have, a missing
// argument, or no session to hold the text.
TEST_F(CdTextBurnTest, CommandsRefuseWhatNoDiscCanCarry) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"setTrackTitle 1 Early", "ERR no open session"},
      {"setAlbumTitle Early", "ERR no open session"},
      {"newSession refusals", "OK "},
      {"setTrackTitle 0 Zero", "ERR missing or invalid argument"},
      {"setTrackTitle 100 Hundred", "ERR missing or invalid argument"},
      {"setTrackPerformer x Name", "ERR missing or invalid argument"},
      {"setTrackTitle", "ERR setTrackTitle <track> [<title>]"},
      {"setAlbumPerformer a b", "ERR setAlbumPerformer [<performer>]"},
      {"setTrackTitle 99 Last", "OK "},
      {"setTrackTitle 99", "OK "},  // taken back
      {"setAlbumTitle", "OK "},
  };
  for (const auto& [line, reply] : cases) EXPECT_EQ(reply, client_->final(line)) << line;
}

// The API: a track's title and performer with its upload, the album's by
// POST /api/cdtext, all read back (as set and in the disc's form) before
// the burn and from the disc after it. The album's performer is the one
// all tracks share.
TEST_F(CdTextBurnTest, ApiSetsTextWithTheUploadsAndReadsItBack) {
  const std::string wav = tone("api");
  const std::string mp3 = encode(
      {"/usr/bin/lame", "--quiet", "--tt", "Tag Title", "--ta", "Shared Artist", wav, work_.file("api.mp3")});
  ApiClient api(daemon_->port());
  ASSERT_EQ(api.login("", "").status, 200);
  ASSERT_EQ(api.post("/api/sessions", "{\"name\":\"apimusic\"}").status, 201);
  ASSERT_EQ(api.put("/api/tracks?kind=mp3", readFile(mp3)).status, 201);
  ApiAnswer second =
      api.put("/api/tracks?kind=wav&title=Sp%C3%A4t%E2%80%A6&performer=Shared%20Artist", readFile(wav));
  ASSERT_EQ(second.status, 201) << second.body;
  ApiAnswer set =
      api.post("/api/cdtext", "{\"albumTitle\":\"API Album\",\"tracks\":[{\"title\":\"Set One\"}]}");
  ASSERT_EQ(set.status, 200) << set.body;

  JsonValue text = api.get("/api/cdtext").json();
  EXPECT_EQ(text["albumTitle"].text, "API Album");
  EXPECT_EQ(text["albumPerformer"].text, "Shared Artist");
  ASSERT_EQ(text["tracks"].items.size(), 2u);
  EXPECT_EQ(text["tracks"][0]["title"].text, "Set One");
  EXPECT_EQ(text["tracks"][0]["performer"].text, "Shared Artist");  // from its tag
  EXPECT_EQ(text["tracks"][1]["title"].text, "Spät…");
  EXPECT_EQ(text["tracks"][1]["discTitle"].text, "Spät...");

  ASSERT_EQ(api.post("/api/burn").status, 202);
  std::vector<ApiEvent> events = api.events();
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().data["ok"].flag) << events.back().data["text"].text;
  const std::string list = vdrive({"list"});
  EXPECT_NE(list.find("cd-text: title 'Set One', performer 'Shared Artist'"), std::string::npos) << list;
  EXPECT_NE(list.find("cd-text: title 'Spät...', performer 'Shared Artist'"), std::string::npos) << list;
  EXPECT_NE(list.find("cd-text:   album 'API Album', performer 'Shared Artist'"), std::string::npos) << list;
  EXPECT_EQ(api.post("/api/cdtext", "[1]").status, 400);
}

// kelvane-burn's options: the album's title and performer and a track's
// title, over what the tags say.
TEST_F(CdTextBurnTest, KelvaneBurnSetsTheAlbumAndATrack) {
  const std::string wav = tone("cli");
  const std::string ogg = encode(
      {"/usr/bin/oggenc", "-Q", "-t", "Ogg Title", "-a", "Ogg Artist", wav, "-o", work_.file("cli.ogg")});
  std::string out;
  ASSERT_EQ(0, runCommand({kBin + "/kelvane-burn", "--port", std::to_string(daemon_->port()), "--quiet",
                           "--title", "Command Line", "--performer", "The Band", "--track-title", "2=Second",
                           "audio", ogg, wav},
                          &out, 120s))
      << out;
  const std::string list = vdrive({"list"});
  EXPECT_NE(list.find("cd-text: title 'Ogg Title', performer 'Ogg Artist'"), std::string::npos) << list;
  EXPECT_NE(list.find("cd-text: title 'Second', performer ''"), std::string::npos) << list;
  EXPECT_NE(list.find("cd-text:   album 'Command Line', performer 'The Band'"), std::string::npos) << list;
}

}  // namespace
}  // namespace kelvane::testing
