#include "engine/CdrecordParser.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/Exception.h"
#include "base/Format.h"

namespace kelvane {
namespace {

bool contains(const std::string& line, const char* text) { return line.find(text) != std::string::npos; }

bool beginsWith(const std::string& line, const char* text) {
  return line.compare(0, strlen(text), text) == 0;
}

// A blank at the start of each format lets indented lines match as well
// (cdrecord indents its ATIP report).

}  // namespace

CdrecordParser::CdrecordParser(DiscInfo* disc, std::function<void()> stopTool)
    : disc_(disc), stopTool_(std::move(stopTool)) {}

void CdrecordParser::stopAndThrow(const char* message) {
  if (stopTool_) stopTool_();
  throw Exception(message);
}

void CdrecordParser::parseLine(const std::string& text) {
  const char* line = text.c_str();
  lineKind_ = kOtherLine;
  int a = 0, b = 0, c = 0, d = 0;
  unsigned int hex = 0, hex2 = 0;

  // Blocks total: 359847 Blocks current: 359847 Blocks remaining: 348598
  if (sscanf(line, " Blocks total: %d Blocks current: %d Blocks remaining: %d", &a, &b, &c) == 3) {
    if (disc_) {
      disc_->blocksTotal = a;
      disc_->blocksCurrent = b;
      disc_->blocksRemaining = c;
    }
    lineKind_ = kCapacityLine;
    return;
  }
  // wodim: Cannot read first writable address
  if (contains(text, "Cannot read first writable address"))
    throw Exception("can't read first writable address");
  // CDB:  00 00 00 00 00 00
  if (sscanf(line, " CDB: %x", &hex) == 1) {
    currentCode_ = hex <= 255 ? static_cast<int>(hex) : 256;
    if (hasCurrentCode()) {
      Command& cmd = commands_[currentCode_];
      cmd.senseKey = cmd.senseCode = cmd.senseQualifier = 0;
      cmd.senseText.reset();
    }
    return;
  }
  // cmd finished after 0.001s timeout 40s
  if (beginsWith(text, "cmd finished")) {
    if (hasCurrentCode()) {
      Command& cmd = commands_[currentCode_];
      if (cmd.senseKey == 0 && cmd.senseCode == 0 && cmd.senseQualifier == 0) ++cmd.completions;
    }
    return;
  }
  // Current Secsize: 2048
  if (sscanf(line, " Current Secsize: %d", &a) == 1) {
    if (disc_) disc_->sectorSize = a;
    return;
  }
  //   Is erasable
  if (contains(text, "Is erasable")) {
    if (disc_) disc_->erasable = true;
    return;
  }
  //   Is not erasable
  if (contains(text, "Is not erasable")) {
    if (disc_) disc_->erasable = false;
    return;
  }
  // Last chance to quit, starting real write in    9 seconds.
  if (contains(text, "Last chance to quit")) {
    if (mayNotFit_) stopAndThrow("may not fit");
    // No room for another session after this one: write it as the last.
    if (disc_ && !disc_->singleSession && disc_->blocksRemaining <= 11249) {
      if (stopTool_) stopTool_();
      throw RestartWithoutMulti();
    }
    return;
  }
  //   Manuf. index: 25
  if (sscanf(line, " Manuf. index: %d", &a) == 1) {
    if (disc_) disc_->manufacturerIndex = a;
    return;
  }
  // WARNING: Data may not fit on current disk.
  if (contains(text, "may not fit on current disk")) {
    mayNotFit_ = !overburnAllowed_;
    return;
  }
  // Re-load disk and hit <CR>
  if (contains(text, "Re-load disk and hit <CR>")) throw Exception("Hardware error. Try again!");
  // Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0
  if (sscanf(line, " Sense Code: %x Qual %x", &hex, &hex2) == 2) {
    senseCode_ = static_cast<int>(hex & 0xff);
    senseQualifier_ = static_cast<int>(hex2 & 0xff);
    if (hasCurrentCode()) {
      if (firstFailedCode_ == -1) firstFailedCode_ = currentCode_;
      Command& cmd = commands_[currentCode_];
      cmd.senseKey = senseKey_;
      cmd.senseCode = senseCode_;
      cmd.senseQualifier = senseQualifier_;
      cmd.senseText.reset();
      size_t open = text.find('(');
      if (open != std::string::npos) {
        size_t close = text.find(')', open + 1);
        size_t length = (close == std::string::npos ? text.size() : close) - open - 1;
        cmd.senseText = text.substr(open + 1, std::min(length, kMaxSenseText));
      }
    }
    return;
  }
  // Sense Key: 0x2 Not Ready, Segment 0
  if (sscanf(line, " Sense Key: %x", &hex) == 1) {
    senseKey_ = static_cast<int>(hex & 0xff);
    return;
  }
  // Mounted media type:       DVD+R/DL        (a DVD or BD in the drive)
  if (size_t p = text.find_first_not_of(' ');
      p != std::string::npos && text.compare(p, 19, "Mounted media type:") == 0) {
    if (disc_) {
      std::string type = text.substr(p + 19);
      type.erase(0, std::min(type.find_first_not_of(" \t"), type.size()));
      while (!type.empty() && isspace(static_cast<unsigned char>(type.back()))) type.pop_back();
      disc_->mediumType = type;
    }
    return;
  }
  // wodim's current profile:  "Current: 0x001B (DVD+R)", "Current: 0x0041 (BD-R sequential recording)"
  if (sscanf(line, " Current: 0x%x", &hex) == 1) {
    size_t open = text.find('('), close = text.rfind(')');
    if (disc_ && open != std::string::npos && close != std::string::npos && close > open)
      disc_->mediumType = text.substr(open + 1, close - open - 1);
    return;
  }
  // Starting to write CD/DVD at speed  16.0 in real TAO mode for single session.
  // Starting to write CD/DVD/BD at speed  48.0 in real TAO mode for single session.  (3.x)
  if (sscanf(line, " Starting to write CD/DVD at speed %d", &a) == 1 ||
      sscanf(line, " Starting to write CD/DVD/BD at speed %d", &a) == 1) {
    if (disc_) {
      disc_->writeSpeed = a == 0 ? 1 : a;
      if (contains(text, "multi session")) {
        disc_->singleSession = false;
      } else if (contains(text, "single session")) {
        disc_->singleSession = true;
      }
    }
    return;
  }
  // Track 01: audio   40 MB (04:00.00) no preemp pad
  if (sscanf(line, " Track %d: audio %d", &a, &b) == 2) {
    totalMB_ += b;
    return;
  }
  // Track 01: data   300 MB
  if (sscanf(line, " Track %d: data %d", &a, &b) == 2) {
    totalMB_ += b;
    return;
  }
  // Track 01:   12 of  300 MB written (fifo 100%) [buf  99%]  16.2x.
  int n = sscanf(line, " Track %d: %d of %d MB written (fifo %d", &a, &b, &c, &d);
  if (n >= 3) {
    lineKind_ = kProgressLine;
    if (b == c) {
      // The last progress line of a track may be printed more than once.
      if (a != lastFinishedTrack_) finishedTracksMB_ += b;
      lastFinishedTrack_ = a;
      currentTrackMB_ = 0;
    } else {
      currentTrackMB_ = b;
    }
    fifo_ = n == 4 ? d : 100;
    return;
  }
  // Trying to use high speed medium on low speed writer.
  if (contains(text, "Trying to use high speed medium on low speed writer."))
    throw Exception("Trying to use high speed medium on low speed writer.");
}

std::optional<CdrecordParser::Failure> CdrecordParser::failure() const {
  if (firstFailedCode_ >= 0 && commands_[firstFailedCode_].senseText)
    return Failure{*commands_[firstFailedCode_].senseText};
  if (mayNotFit_) return Failure{"may not fit"};
  if (disc_ && disc_->manufacturerIndex == -1) return Failure{"perhaps a DVD+RW", true};
  return std::nullopt;
}

std::optional<std::string> CdrecordParser::failureText() const {
  std::optional<Failure> f = failure();
  if (!f) return std::nullopt;
  return f->text;
}

bool CdrecordParser::unitReady() const { return commands_[kTestUnitReady].completions > 0; }

bool CdrecordParser::becomingReady() const {
  const Command& c = commands_[kTestUnitReady];
  return c.senseCode == 4 && c.senseQualifier == 1;
}

bool CdrecordParser::mediumAbsent() const { return commands_[kTestUnitReady].senseCode == 0x3A; }

bool CdrecordParser::mediumAbsentOrReady() const {
  const Command& c = commands_[kTestUnitReady];
  // Completed once: the drive answers, whatever its latest sense data says.
  return (c.senseCode == 0x3A && c.senseQualifier == 1) || c.completions > 0;
}

DiscCapacity cdrecordCapacity(const DiscInfo& disc) {
  long long k = disc.sectorSize / 512;
  long long overhead = disc.blocksCurrent == disc.blocksTotal ? 11250 : 6750;
  long long remaining = disc.blocksRemaining - overhead;
  if (remaining < 0) remaining = 0;
  return {disc.blocksTotal * k / 2, disc.blocksCurrent * k / 2, remaining * k / 2};
}

JobProgress cdrecordProgress(const CdrecordParser& parser) {
  return JobProgress::trackMegabytes(parser.writtenMB(), parser.totalMB());
}

int cdrecordProgressPercent(const CdrecordParser& parser) {
  if (parser.totalMB() == 0) return 100;
  return static_cast<int>(static_cast<long long>(parser.writtenMB()) * 100 / parser.totalMB());
}

bool cdrecordIsFixating(const CdrecordParser& parser, const std::string& line) {
  return parser.lineKind() == CdrecordParser::kOtherLine && beginsWith(line, "Fixating...");
}

int cdrecordBlankExpectedSeconds(const std::string& mode, int writeSpeed, int blocksTotal) {
  int speed = writeSpeed < 1 ? 1 : writeSpeed;
  long long seconds;
  if (mode.find("fast") != std::string::npos) {
    seconds = 240 / speed + 9;
  } else if (blocksTotal > 0) {
    // 75 blocks make one second of a CD at single speed.
    seconds = blocksTotal / 75 / speed + 9;
  } else {
    seconds = 4800;
  }
  return static_cast<int>(seconds * 12 / 10);
}

double cdrecordBlankPercent(const std::string& mode, int writeSpeed, int blocksTotal, double elapsedSeconds) {
  int expected = cdrecordBlankExpectedSeconds(mode, writeSpeed, blocksTotal);
  double percent = expected > 0 ? elapsedSeconds * 100 / expected : 99;
  return percent >= 100 ? 99 : percent;
}

}  // namespace kelvane
