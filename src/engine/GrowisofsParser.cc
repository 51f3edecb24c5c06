#include "engine/GrowisofsParser.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/Exception.h"
#include "base/Format.h"
#include "engine/Mkisofs.h"

namespace kelvane {
namespace {

/// "Executing '<image tool> -C %d,%d ...": the second number, the disc's
/// next writable block. Today's growisofs names the image tool by its own
/// name (genisoimage) where older versions said mkisofs.
std::optional<int> multisessionStart(const std::string& line) {
  static const char kExecuting[] = "Executing '";
  if (!line.starts_with(kExecuting)) return std::nullopt;
  size_t program = sizeof kExecuting - 1;
  size_t space = line.find(' ', program);
  if (space == std::string::npos || space == program) return std::nullopt;
  int first = 0, second = 0;
  if (sscanf(line.c_str() + space, " -C %d,%d", &first, &second) != 2) return std::nullopt;
  return second;
}

bool isScsiError(const std::string& line) {
  // :-[ SENSE KEY=3h/ASC=0Ch/ASCQ=00h]    (old)
  // :-[ LBA=1a0h: SENSE KEY=...           (old)
  // :-[ WRITE@LBA=1a0h failed with SK=3h/ASC=0Ch/ACQ=00h]: ...   (today)
  if (line.starts_with(":-[ SENSE KEY=") || line.starts_with(":-[ LBA=")) return true;
  return line.starts_with(":-[ ") && line.find("@LBA=") != std::string::npos;
}

// Block counts come from tool output: arithmetic on them saturates
// instead of overflowing.
int clampToInt(long long v) { return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX)); }

}  // namespace

double GrowisofsParser::imagePercent(double f) {
  if (basePending_) {
    base_ = f;
    basePending_ = false;
  }
  if (f < 100 && base_ < 100) return (f - base_) * 100 / (100 - base_);
  return f;
}

DiscCapacity GrowisofsParser::capacity() const {
  return {disc_.blocksTotal * 2LL, disc_.blocksCurrent * 2LL, disc_.blocksRemaining * 2LL};
}

GrowisofsParser::Outcome GrowisofsParser::parseLine(const std::string& line) {
  Outcome out;
  // :-( unable to open64("/dev/sr0",O_RDONLY): No medium found
  if (line.starts_with(":-( unable to open64("))
    throw GrowisofsFailure(GrowisofsFailure::Kind::kCannotOpen, "unable to open " + rawDevice_);
  if (isScsiError(line)) throw GrowisofsFailure(GrowisofsFailure::Kind::kDriveError, line);
  // :-( /dev/sr0: 1230 blocks are free, 2315 to be written!
  long long freeBlocks = 0, needed = 0;
  size_t colon = line.find(": ");
  if (line.starts_with(":-( ") && colon != std::string::npos &&
      sscanf(line.c_str() + colon, ": %lld blocks are free, %lld to be written", &freeBlocks, &needed) == 2)
    throw GrowisofsFailure(GrowisofsFailure::Kind::kNoRoom,
                           strprintf("%s: %lld MB are free, %lld MB would be written", kNoRoom,
                                     freeBlocks / 512, (needed + 511) / 512));

  long long written = 0, total = 0;
  if (std::optional<int> next = multisessionStart(line)) {
    // Executing 'genisoimage -C 16,11200 -M /dev/fd/3 ... | builtin_dd ...'
    disc_.blocksCurrent = clampToInt(static_cast<long long>(disc_.blocksTotal) - *next);
    out.logs.push_back({2, strprintf("%d MB already in use", *next / 512)});
    basePending_ = true;
  } else if (sscanf(line.c_str(), "%lld/%lld", &written, &total) == 2 && total > 0) {
    //   1048576/4194304 (25.0%) @0.0x, remaining 0:00 RBU 100.0% UBU  2.0%
    long long percent = (written / 1024 * 100) / (total / 1024 > 0 ? total / 1024 : 1);
    out.events.push_back(JobProgress::percentDone(static_cast<double>(percent)));
    out.percent = static_cast<int>(percent);
    disc_.blocksRemaining = clampToInt(disc_.blocksTotal - written / 2048);
  }

  // The image tool's own lines come through growisofs too.
  Mkisofs::Line image = Mkisofs::parseLine(line);
  if (image.imageKBytes) {
    // 9948 extents written (19 MB)
    out.events.emplace_back(std::in_place_type<JobProgress>, JobProgress::wholePercent(100));
    disc_.imageKBytes = *image.imageKBytes;
    disc_.blocksRemaining = clampToInt(static_cast<long long>(disc_.blocksTotal) - *image.imageKBytes / 2);
    out.logs.push_back({2, strprintf("mkisofs extentsWritten = %d MB", *image.imageKBytes / 1024)});
  }
  if (image.kbytes) out.events.push_back(JobText{strprintf("KByte %ld", *image.kbytes)});
  if (image.percent) {
    //  50.34% done, estimate finish Sun Dec 20 22:53:41 2026
    double f = imagePercent(*image.percent);
    out.events.push_back(JobProgress::percentDone(f));
    out.percent = static_cast<int>(std::clamp(f, 0.0, 100.0));  // base near 100: no overflow
  }
  return out;
}

}  // namespace kelvane
