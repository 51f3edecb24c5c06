/*
 * Drives the converter end to end: encoders make a short tone in several formats, the tests feed
 * it in uploads and fragments of chosen sizes, and the resulting track file is read back and
 * checked. Where exact bytes or odd decoder behaviour matter, shell commands stand in for the
 * decoder. The tests that build a file call store() per upload and then TrackFile::close(), which
 * finishes the converter before the header is written, because the header's sizes come from the
 * file. Failure tests put "NEXT" behind the announced bytes; if exactly that is left in the
 * source, the input is still in step.
 */
#include "store/AudioToWAV.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/Exception.h"
#include "base/Refusal.h"
#include "base/UniqueFd.h"
#include "store/AudioHeaders.h"
#include "store/MP3ToWAV.h"
#include "store/OggToWAV.h"
#include "store/WAVToWAV.h"
#include "testing/Daemon.h"
#include "testing/StringByteSource.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

using testing::readFile;
using testing::StringByteSource;
using testing::TempDir;

// A decoder chain of shell commands, to drive the pump with exact bytes.
// Bounded by timeout(1) unless asked otherwise, so that a stalled pump
// fails instead of hanging.
class ShellToWAV : public AudioToWAV {
 public:
  // With the bound, timeout ends the script after 20 seconds, its output closes and the pump
  // throws instead of waiting on. Unbounded, the shell itself is the direct child of the
  // converter, which a test needs when it follows that child by its pid.
  explicit ShellToWAV(const std::string& script, bool bounded = true)
      : AudioToWAV({bounded ? Stage{"/usr/bin/timeout", {"20", "/bin/sh", "-c", script}}
                            : Stage{"/bin/sh", {"-c", script}}}) {}
};

// The track file a session would write: blocks appended, header at the end.
class TrackFile {
 public:
  // path_ must stay declared before fd_: members are initialised in declaration order, and the
  // open uses path_ after the argument was moved into it.
  explicit TrackFile(std::string path)
      : path_(std::move(path)), fd_(::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    if (!fd_) throw std::runtime_error("cannot create " + path_);
  }
  // The function keeps a pointer to this TrackFile, so it must not outlive it. The block count
  // runs on across uploads. The limit is tested before the write, so a refused block leaves no
  // bytes in the file. The ASSERT leaves only this function; the pump carries on after it.
  std::function<void(std::string_view)> appender() {
    return [this](std::string_view block) {
      EXPECT_LE(block.size(), AudioToWAV::kBufferSize);
      blocks_++;
      if (failAfter_ >= 0 && blocks_ > failAfter_) throw Refusal(Refusal::Code::kSessionTooBig);
      ASSERT_EQ(::write(fd_.get(), block.data(), block.size()), static_cast<ssize_t>(block.size()));
    };
  }
  // n blocks are written and the next one throws: with 1, the first is kept and the second fails.
  // A negative value switches the limit off.
  void failAfterBlocks(int n) { failAfter_ = n; }
  // Finishes the track as closing the session does; returns the file.
  std::string close(AudioToWAV& converter) {
    // The limit is lifted because finish() swallows exceptions; if the appender still threw, the
    // decoder's remaining output would be lost without notice. After this call the descriptor is
    // closed and nothing more can be appended.
    failAfter_ = -1;
    converter.finish(appender());
    AudioToWAV::writeHeader(fd_.get());
    fd_.reset();
    return readFile(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  UniqueFd fd_;
  int blocks_ = 0;
  int failAfter_ = -1;
};

// The step through unsigned char stops bytes of 0x80 and above from being sign-extended where char
// is signed. For example 10 B1 02 00 gives 0x0002B110, which is 176400.
uint32_t le32At(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

// A CD-format track: the 44-byte header with sizes matching the file.
void expectCdTrack(const std::string& file) {
  // A shorter file would make the subtraction below wrap round to a huge size. The ASSERT returns
  // from this helper only, so the calling test goes on.
  ASSERT_GE(file.size(), AudioToWAV::kHeaderSize);
  uint32_t n = static_cast<uint32_t>(file.size() - AudioToWAV::kHeaderSize);
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own 8 bytes of tag and size: 44 - 8 = 36 header bytes plus the
  // data. An empty track thus has 36 here and 0 at offset 40.
  EXPECT_EQ(le32At(file, 4), n + 36);
  EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32At(file, 16), 16u);
  EXPECT_EQ(file.substr(36, 4), "data");
  EXPECT_EQ(le32At(file, 40), n);
  EXPECT_EQ(file[34], 16);  // bits per sample
  std::istringstream in(file);
  WavInfo info;
  readWavHeader(info, in);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.sampleRate, 44100);
  EXPECT_EQ(info.byteRate, 176400);
  EXPECT_EQ(info.blockAlign, 4);
}

// The source files are costly to make, so one static directory of them serves the whole suite and
// tests only read it. Output goes to out_, which each test gets fresh.
class AudioToWAVTest : public ::testing::Test {
 protected:
  // The WAV files come first because the MP3 and Ogg files are encoded from them. A failing tool
  // is reported by run(), but its ASSERT returns from run() only, so the remaining files are still
  // attempted.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // 3.3 s of a 440 Hz tone in several formats.
    sox({"-r", "44100", "-c", "2", "-b", "16"}, "cd.wav");
    sox({"-r", "22050", "-c", "1", "-b", "16"}, "mono22.wav");
    sox({"-r", "48000", "-c", "2", "-b", "24"}, "hi48.wav");
    run({"/usr/bin/lame", "--quiet", src("cd.wav"), src("cd.mp3")});
    // At lame's default rate for this source (32 kbit/s) a frame is too small
    // for the tag that tells the decoder the encoder delay; 64 kbit/s has room.
    run({"/usr/bin/lame", "--quiet", "-b", "64", src("mono22.wav"), src("mono22.mp3")});
    run({"/usr/bin/oggenc", "-Q", src("cd.wav"), "-o", src("cd.ogg")});
    run({"/usr/bin/oggenc", "-Q", src("mono22.wav"), "-o", src("mono22.ogg")});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string src(const std::string& name) { return dir_->file(name); }
  static void run(const std::vector<std::string>& argv) {
    std::string out;
    ASSERT_EQ(testing::runCommand(argv, &out), 0) << out;
  }
  // Format options placed before the output name describe the output, and the effect follows it:
  // sox -n -r 22050 -c 1 -b 16 mono22.wav synth 3.3 sine 440. The -n means there is no input file.
  static void sox(const std::vector<std::string>& format, const std::string& name) {
    std::vector<std::string> argv = {"/usr/bin/sox", "-n"};
    argv.insert(argv.end(), format.begin(), format.end());
    argv.push_back(src(name));
    for (const char* a : {"synth", "3.3", "sine", "440"}) argv.push_back(a);
    run(argv);
  }

  static TempDir* dir_;
  TempDir out_;
};

TempDir* AudioToWAVTest::dir_ = nullptr;

// Any other key throws, so a converter that asks for a setting not listed here fails its test at
// once.
std::unique_ptr<AudioToWAV> converterFor(const std::string& kind) {
  return AudioToWAV::create(kind, [](ItemKey<std::string> key) {
    const std::string name = key.name;
    if (name == "soxPath") return std::string("sox");
    if (name == "mpg123Path") return std::string("mpg123");
    if (name == "ogg123Path") return std::string("ogg123");
    throw Exception(name + " does not exist");
  });
}

TEST_F(AudioToWAVTest, EverySourceBecomesACdTrackOfItsLength) {
  struct Case {
    const char* kind;
    const char* source;
    size_t piece;  // largest fragment the input delivers
    int uploads;   // the track sent in this many parts
  } cases[] = {
      {"wav", "cd.wav", 100000, 1},   {"wav", "mono22.wav", 1000, 1}, {"wav", "hi48.wav", 100000, 3},
      {"mp3", "cd.mp3", 100000, 1},   {"mp3", "mono22.mp3", 777, 2},  {"ogg", "cd.ogg", 100000, 1},
      {"ogg", "mono22.ogg", 1500, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.source + " in " + std::to_string(c.uploads));
    std::string bytes = readFile(src(c.source));
    ASSERT_FALSE(bytes.empty());
    auto converter = converterFor(c.kind);
    TrackFile track(out_.file(std::string(c.source) + ".out"));
    StringByteSource input(bytes, c.piece);
    // The division rounds down and the last upload takes the remainder: 1001 bytes in two parts go
    // as 500 and 501.
    size_t part = bytes.size() / c.uploads;
    for (int i = 0; i < c.uploads; ++i) {
      size_t n = i + 1 == c.uploads ? bytes.size() - part * i : part;
      converter->store(input, static_cast<int64_t>(n), track.appender());
    }
    EXPECT_EQ(input.rest(), "");
    std::string file = track.close(*converter);
    expectCdTrack(file);
    // 3.3 seconds are 582120 bytes; the tolerance of 0.03 seconds is 5292 bytes, for what
    // resampling and the codecs change at the ends.
    double seconds = static_cast<double>(file.size() - 44) / 176400;
    EXPECT_NEAR(seconds, 3.3, 0.03);
    EXPECT_EQ((file.size() - 44) % 4, 0u);  // whole stereo frames
    // A tone, not silence, on both channels.
    int peakLeft = 0, peakRight = 0;
    for (size_t at = 44; at + 4 <= file.size(); at += 4) {
      int16_t l, r;
      std::memcpy(&l, file.data() + at, 2);
      std::memcpy(&r, file.data() + at + 2, 2);
      peakLeft = std::max(peakLeft, std::abs(int(l)));
      peakRight = std::max(peakRight, std::abs(int(r)));
    }
    EXPECT_GT(peakLeft, 8000);
    EXPECT_GT(peakRight, 8000);
  }
}

TEST_F(AudioToWAVTest, PumpPassesEveryByteInOrder) {
  std::string data;
  // Without i / 251 the bytes would repeat every 256, and two swapped 4096-byte blocks would look
  // the same.
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i * 7 + i / 251);
  // The part sizes sit on and around the 4096-byte buffers; the first five add up to 112289, which
  // leaves 187711 for the last. With an empty upload, store() must return rather than wait for
  // output.
  struct Case {
    const char* name;
    std::vector<size_t> uploads;
    size_t piece;
  } cases[] = {
      {"one upload", {data.size()}, 100000},
      {"continued in parts", {1, 4095, 4096, 4097, 100000, data.size() - 112289}, 3000},
      {"an empty upload", {0, data.size()}, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellToWAV converter("exec cat");
    TrackFile track(out_.file("cat.wav"));
    StringByteSource input(data, c.piece);
    for (size_t n : c.uploads) converter.store(input, static_cast<int64_t>(n), track.appender());
    // store() returns once the announced bytes are read, while some may still be unwritten or
    // inside the decoder. Only close() collects the rest, so the file must not be checked earlier.
    std::string file = track.close(converter);
    ASSERT_EQ(file.size(), data.size() + 44);
    EXPECT_EQ(file.substr(44), data);
    EXPECT_EQ(converter.dataBytes(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(le32At(file, 40), data.size());
  }
}

TEST_F(AudioToWAVTest, NothingUploadedGivesAnEmptyTrack) {
  auto converter = converterFor("mp3");
  TrackFile track(out_.file("empty.wav"));
  StringByteSource input("");
  // Nothing is pending, so the pump returns at once. At close() the decoder's output ends without
  // audio, yet the 44 reserved bytes are still handed out as a block, and the header then
  // overwrites them.
  converter->store(input, 0, track.appender());
  std::string file = track.close(*converter);
  EXPECT_EQ(file, AudioToWAV::header(0));
}

TEST_F(AudioToWAVTest, ChattyDecoderDoesNotStall) {
  // Two megabytes on the error stream before any audio: unread, the pipe
  // would fill and the decoder would never read its input.
  ShellToWAV converter("head -c 2000000 /dev/zero >&2; exec cat");
  TrackFile track(out_.file("chatty.wav"));
  std::string data(500000, 'a');
  StringByteSource input(data);
  // Once the decoder's input pipe is full, progress depends on drainErrors() alone. It takes at
  // most 4096 bytes a call, so clearing two million takes at least 489 calls.
  converter.store(input, static_cast<int64_t>(data.size()), track.appender());
  std::string file = track.close(converter);
  EXPECT_EQ(file.size(), data.size() + 44);
}

TEST_F(AudioToWAVTest, AbandonedTrackStopsADecoderThatIgnoresTerm) {
  // Like sox, the decoder survives SIGTERM and keeps writing output that
  // nobody reads any more; dropping the converter must still end and reap it.
  std::string pidFile = out_.file("pid");
  // exec keeps both the pid and the ignored SIGTERM, so the number in the file is that of the
  // running yes. With timeout in between it would be a grandchild, which the converter does not
  // reap itself.
  auto converter = std::make_unique<ShellToWAV>("echo $$ > " + pidFile + "; trap '' TERM; exec yes", false);
  TrackFile track(out_.file("abandoned.wav"));
  StringByteSource input("");
  converter->store(input, 0, track.appender());  // an empty upload: one look at the output
  pid_t pid = 0;
  for (int i = 0; i < 200 && pid <= 0; ++i) {  // the shell writes it at its start
    std::string text = readFile(pidFile);
    // The newline shows that the whole number has been written; a partial read could give a wrong
    // pid. The loop waits about two seconds at most.
    if (!text.empty() && text.back() == '\n')
      pid = std::stoi(text);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(pid, 0);
  std::promise<void> done;
  std::future<void> stopped = done.get_future();
  // The destructor runs in its own thread so that a hang becomes a failed test: after 20 seconds
  // the decoder is killed from here, which lets the join return.
  std::thread stopper([&] {
    converter.reset();
    done.set_value();
  });
  bool inTime = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!inTime) ::kill(pid, SIGKILL);
  stopper.join();
  EXPECT_TRUE(inTime);
  // Signal 0 only asks whether the process exists. A zombie still does, so ESRCH proves that the
  // child was reaped and not merely killed.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(AudioToWAVTest, FailedUploadsLeaveTheInputInStep) {
  // More than a default Linux pipe (65536 bytes) and the pump's buffer hold together, so a decoder
  // that does not read leaves upload bytes over. The pump reports a failure only if some are left
  // when the output ends.
  std::string garbage(300000, 'x');
  struct Case {
    const char* name;
    std::function<std::unique_ptr<AudioToWAV>()> make;
    std::string upload;  // announced bytes; "NEXT" follows them
    int64_t announced;
    std::string error;
  } cases[] = {
      {"sox refuses what is not a WAV", [] { return converterFor("wav"); }, garbage,
       static_cast<int64_t>(garbage.size()), "unexpected end of converter"},
      {"decoder that cannot be executed", [] { return std::make_unique<MP3ToWAV>("/nonexistent/mpg123"); },
       garbage, static_cast<int64_t>(garbage.size()), "unexpected end of converter"},
      {"decoder that stops reading early", [] { return std::make_unique<ShellToWAV>("head -c 1000"); },
       garbage, static_cast<int64_t>(garbage.size()), "unexpected end of converter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This stands outside the try, so a program that cannot be executed has to show up as ended
    // output in store(), not as an exception from the constructor.
    auto converter = c.make();
    TrackFile track(out_.file("failed.wav"));
    StringByteSource input(c.upload + "NEXT", 5000);
    try {
      converter->store(input, c.announced, track.appender());
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message(), c.error);
    }
    EXPECT_EQ(input.rest(), "NEXT");
    // A later part of the same track fails the same way and is skipped too.
    StringByteSource more("0123456789NEXT");
    EXPECT_THROW(converter->store(more, 10, track.appender()), Exception);
    EXPECT_EQ(more.rest(), "NEXT");
    expectCdTrack(track.close(*converter));
  }
}

TEST_F(AudioToWAVTest, InputEndingEarlyFails) {
  ShellToWAV converter("exec cat");
  TrackFile track(out_.file("short.wav"));
  StringByteSource input(std::string(10000, 'b'), 3000);
  try {
    converter.store(input, 20000, track.appender());
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "unexpected end of inStream");
  }
  // When the input runs dry, the pump has already written all it read, so store() drops no output.
  // close() still collects everything cat returns: 10000 + 44 bytes.
  std::string file = track.close(converter);
  EXPECT_EQ(file.size(), 10044u);
  expectCdTrack(file);
}

TEST_F(AudioToWAVTest, FailedAppendSkipsTheRestAndTheHeaderMatchesTheFile) {
  ShellToWAV converter("exec cat");
  TrackFile track(out_.file("toobig.wav"));
  std::string data(2000000, 'c');
  StringByteSource input(data + "NEXT", 4000);
  track.failAfterBlocks(1);
  try {
    converter.store(input, static_cast<int64_t>(data.size()), track.appender());
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "session to big");
  }
  EXPECT_EQ(input.rest(), "NEXT");
  std::string file = track.close(converter);
  // The file holds the first block and whatever the decoder delivered after store() gave up; the
  // blocks in between were dropped.
  EXPECT_LT(file.size(), data.size());
  expectCdTrack(file);
  // dataBytes() counts what the decoder delivered, dropped blocks included, so it cannot serve for
  // the header's sizes here.
  EXPECT_EQ(converter.dataBytes(), static_cast<int64_t>(data.size()));
}

// A decoder whose output no input of that size can give at CD rate (a
// header claiming a rate of a few samples a second) is stopped: the upload
// fails, its rest is skipped and the converter counts as refused.
TEST_F(AudioToWAVTest, OutputBeyondWhatTheInputCanGiveIsRefused) {
  // The bound for 1000 announced bytes is 1000 * 176.4 + 176400 = 352800. pull() checks it after
  // each read, so the total can pass it by at most one read of 4096 bytes.
  ShellToWAV converter("cat >/dev/null & head -c 50000000 /dev/zero");
  TrackFile track(out_.file("grown.wav"));
  std::string data(1000, 'x');
  StringByteSource input(data + "NEXT", 300);
  // Caught during the upload or, at the latest, when the track is finished.
  try {
    converter.store(input, static_cast<int64_t>(data.size()), track.appender());
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "unexpected end of converter");
  }
  EXPECT_EQ(input.rest(), "NEXT");
  // finish() swallows the pump's exception, so a refusal that comes only now is visible through
  // refused() alone.
  track.close(converter);
  EXPECT_TRUE(converter.refused());
  // 1000 bytes at 1000 bytes a second give one second, and one more is allowed.
  EXPECT_LE(converter.dataBytes(), 2 * 176400 + 1000 + static_cast<int64_t>(AudioToWAV::kBufferSize));
  // What fits the bound passes untouched.
  ShellToWAV fair("cat >/dev/null & head -c 300000 /dev/zero");
  TrackFile fairTrack(out_.file("fair.wav"));
  StringByteSource fairInput(data);
  fair.store(fairInput, static_cast<int64_t>(data.size()), fairTrack.appender());
  EXPECT_EQ(fairTrack.close(fair).size(), 300044u);
  EXPECT_FALSE(fair.refused());
}

TEST_F(AudioToWAVTest, WavFormatsBelowTheLowestRateAreRefusedBeforeDecoding) {
  // Patches a CD header at the fixed offsets of the format chunk. The 8000 data bytes last exactly
  // one second at 8000 Hz mono 8 bit, the lowest format accepted below; 7999 Hz tests the other
  // side of that edge.
  auto wavFile = [](uint32_t rate, uint16_t channels, uint16_t bits) {
    std::string h = AudioToWAV::header(8000);
    auto put32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) h[at + i] = static_cast<char>(v >> (8 * i));
    };
    auto put16 = [&](size_t at, uint16_t v) {
      h[at] = static_cast<char>(v);
      h[at + 1] = static_cast<char>(v >> 8);
    };
    put16(22, channels);
    put32(24, rate);
    put32(28, rate * channels * bits / 8);
    put16(32, static_cast<uint16_t>(channels * bits / 8));
    put16(34, bits);
    return h + std::string(8000, '\x40');
  };
  const WAVToWAV::Format f = WAVToWAV::formatOf(wavFile(2, 1, 8));
  EXPECT_TRUE(f.found);
  EXPECT_EQ(2u, f.sampleRate);
  EXPECT_EQ(1, f.channels);
  EXPECT_EQ(8, f.bitsPerSample);
  // The first text has no format chunk and the second stops after the tag, so neither yields a
  // format.
  EXPECT_FALSE(WAVToWAV::formatOf("RIFF....WAVEdata").found);
  EXPECT_FALSE(WAVToWAV::formatOf("RIFF").found);

  struct Case {
    const char* name;
    std::string file;
    bool refused;
  } cases[] = {
      {"2 Hz", wavFile(2, 1, 8), true},
      {"7999 Hz", wavFile(7999, 1, 8), true},
      {"no channels", wavFile(8000, 0, 8), true},
      {"8000 Hz mono 8 bit", wavFile(8000, 1, 8), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto converter = converterFor("wav");
    TrackFile track(out_.file("rate.wav"));
    StringByteSource input(c.file + "NEXT", 5000);
    bool threw = false;
    try {
      converter->store(input, static_cast<int64_t>(c.file.size()), track.appender());
    } catch (const Exception& e) {
      threw = true;
      EXPECT_EQ(e.message(), "unexpected end of converter");
    }
    EXPECT_EQ(c.refused, threw);
    EXPECT_EQ(c.refused, converter->refused());
    EXPECT_EQ(input.rest(), "NEXT");
    std::string file = track.close(*converter);
    if (!c.refused) {
      // One second of source becomes 176400 bytes at CD rate; the 4096 allows for what the
      // resampler adds or drops.
      EXPECT_NEAR(static_cast<double>(file.size()), 176400 + 44, 4096);
    }
  }
}

TEST_F(AudioToWAVTest, MissingToolSettingIsReported) {
  try {
    // create() fetches ogg123Path into a local before it asks for soxPath. As two arguments of one
    // call their order would be unspecified, and the message could name either setting.
    AudioToWAV::create("ogg", [](ItemKey<std::string> key) -> std::string {
      throw Exception(std::string(key.name) + " does not exist");
    });
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "ogg123Path does not exist");
  }
}

}  // namespace
}  // namespace kelvane
