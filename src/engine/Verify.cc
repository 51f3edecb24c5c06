/*
 * Decides whether a written disc is compared with its source, runs the verify tool as a child
 * process and turns its output into progress, messages and a final verdict. verify() reloads the
 * drive, builds the arguments and then reads line by line: digest lines go to the caller's
 * DiscDigests, while other text goes to the client and is sorted into progress, errors or plain
 * text. Failure is an Exception; a plain return means either that the comparison passed or that
 * none was wanted.
 */
#include "engine/Verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "config/Config.h"
#include "engine/Cdrecord.h"
#include "engine/ToolJob.h"
#include "process/Process.h"

namespace kelvane {
namespace {

// stat() follows links, so a link to a directory counts as one; a path that cannot be looked at
// counts as none.
bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

VerifySettings VerifySettings::fromConfig(const Config& config) {
  VerifySettings s;
  s.verifyPath = config.active(Items::verifyPath);
  if (!config.isUnset(Items::maxVerifySpeed)) s.maxVerifySpeed = config.active(Items::maxVerifySpeed);
  s.laser = config.laser;
  return s;
}

// sha256 5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03 docs/a.txt
// volume ID Holiday
bool DiscDigests::take(const std::string& line) {
  if (line.starts_with("volume ID ")) {
    volumeID = line.substr(10);
    return true;
  }
  // 7 is the length of "sha256 " and 64 that of the digest, so index 71 must be the blank and at
  // least one path character must follow, which makes 73 the shortest line taken.
  if (!line.starts_with("sha256 ") || line.size() < 7 + 64 + 2 || line[7 + 64] != ' ') return false;
  std::string path;
  for (size_t i = 7 + 64 + 1; i < line.size(); ++i) {
    // Undoes the tool's escapes: backslash and n become a newline, a backslash before another
    // character yields that character, and a lone one at the end stays.
    if (line[i] == '\\' && i + 1 < line.size()) {
      ++i;
      path += line[i] == 'n' ? '\n' : line[i];
    } else {
      path += line[i];
    }
  }
  sha256[path] = line.substr(7, 64);
  return true;
}

std::vector<std::string> Verify::args(const VerifySettings& settings, const std::string& source,
                                      const std::string& writerRawDevice, bool digests) {
  std::vector<std::string> args;
  if (settings.maxVerifySpeed) args.push_back(strprintf("maxSpeed=%d", *settings.maxVerifySpeed));
  if (digests) args.push_back("sha256");
  args.push_back(source);
  args.push_back(writerRawDevice);
  return args;
}

bool Verify::wanted(const VerifySettings& settings, const VerifySource& source) {
  if (source.simulate || !settings.laser) return false;
  if (!source.sessionOpen) return true;
  return isDirectory(source.firstTrack) || source.firstTrack.find(".iso") != std::string::npos;
}

// 50000 written blocks of 2048 bytes give 50000 * 4 / 2 = 100000 KB, and 50 MB compared is then 50
// * 102400 / 100000 = 51 percent. The result is not capped at 100.
int Verify::percent(const DiscInfo& disc, long mb) {
  long long kbytes = 0;
  if (disc.blocksCurrent > disc.blocksRemaining)
    kbytes =
        (static_cast<long long>(disc.blocksCurrent) - disc.blocksRemaining) * (disc.sectorSize / 512) / 2;
  // Also keeps the division below from meeting a zero, as a sector size under 512 would give.
  if (kbytes <= 0) kbytes = 102400;
  // The figures come from tool output: keep the arithmetic in range.
  const long long m = std::clamp<long long>(mb, -(1LL << 40), 1LL << 40);
  return static_cast<int>(std::clamp<long long>(m * 102400 / kbytes, INT_MIN, INT_MAX));
}

// 12 MB compared
std::optional<long> Verify::progressMB(const std::string& line) {
  if (line.empty() || !isdigit(static_cast<unsigned char>(line[0]))) return std::nullopt;
  // strtol() sets errno only when it fails, so an older ERANGE has to be cleared first.
  errno = 0;
  long mb = strtol(line.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return mb;
}

void verify(ToolJob& job, const VerifySettings& settings, const VerifySource& source, DiscDigests* digests) {
  Log& log = Log::get();
  log.verbose("Server::verify()");
  if (!Verify::wanted(settings, source)) return;

  job.writer().state = kDriveVerifying;
  job.writer().percent = 0;
  job.reporter.stage(JobStage::kVerifying);

  // The drive reads the new disc only after it was taken in again.
  ejectDrive(job, job.write.device);
  loadDrive(job, job.write.device);

  const std::string& from = source.sessionOpen ? source.firstTrack : source.readerRawDevice;
  // Only a data track has files to read back.
  if (digests && !(source.sessionOpen && isDirectory(source.firstTrack))) digests = nullptr;
  Process tool(settings.verifyPath);
  tool.addArgs(Verify::args(settings, from, source.writerRawDevice, digests != nullptr));
  tool.logArgs();
  tool.setOutputFile(job.reporter.nextChildOutputFile(), job.logLevel);
  tool.start();

  int errors = 0;
  std::string lastText;
  while (std::optional<std::string> line = tool.readLine(0)) {
    if (digests && digests->take(*line)) continue;
    if (!line->empty()) job.reporter.toolLine("KLVverify", *line);
    if (std::optional<long> mb = Verify::progressMB(*line)) {
      int percent = Verify::percent(job.disc, *mb);
      job.reporter.progress(JobProgress::wholePercent(percent));
      job.writer().percent = percent;
    } else if (line->starts_with("error:")) {
      ++errors;
      lastText = *line;
      // Above level 4 the child's echo already has it.
      if (job.logLevel <= 4) log.log(2, *line);
    } else {
      lastText = *line;
    }
  }
  // In a data track error lines fail the run whatever the tool's exit result is; for an image or a
  // copy only the result below decides.
  if (errors > 0 && source.sessionOpen && isDirectory(source.firstTrack))
    throw Exception(strprintf("%d verify errors", errors));
  int result = tool.getResult();
  if (result != 0) {
    // A tool that said nothing still fails clearly.
    if (lastText.empty()) throw Exception(strprintf("verify failed (result %d)", result));
    throw Exception(lastText);
  }
  // The progress counts file data only and stops short of the disc's size:
  // the end of the comparison is told as such.
  job.reporter.progress(JobProgress::wholePercent(100));
  job.writer().percent = 100;
}

}  // namespace kelvane
