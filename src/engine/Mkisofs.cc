#include "engine/Mkisofs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/TimeText.h"
#include "base/Version.h"
#include "engine/Cdrecord.h"
#include "engine/ToolJob.h"
#include "process/Process.h"

namespace kelvane {
namespace {

void addWords(std::vector<std::string>* args, const std::string& text) {
  for (std::string& word : splitWords(text)) args->push_back(std::move(word));
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

/// The El Torito emulation chosen by the boot file's size: floppy images
/// need no option, hard disk images from 10 MB on, anything else none.
const char* bootEmulation(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "-no-emul-boot";
  switch (st.st_size) {
    case 1228800:
    case 1474560:
    case 2949120:
      return nullptr;
  }
  return st.st_size >= 10485760 ? "-hard-disk-boot" : "-no-emul-boot";
}

}  // namespace

std::string Mkisofs::preparer(const std::string& organization, const std::string& user, time_t burnStart) {
  // The image tool refuses the whole image for a longer preparer: the user
  // name gives way first, then the organisation.
  const std::string tail = ", " + dateTimeText(burnStart) + ", " + kProductName + " " + kVersion;
  const size_t fixed = std::string("Org: , User: ").size() + tail.size();
  // The field is one line of text: a client's control characters become "_".
  auto text = [](std::string t) {
    for (char& c : t)
      if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) c = '_';
    return t;
  };
  std::string org = text(organization.substr(0, kMaxPreparer > fixed ? kMaxPreparer - fixed : 0));
  std::string who =
      text(user.substr(0, kMaxPreparer > fixed + org.size() ? kMaxPreparer - fixed - org.size() : 0));
  return "Org: " + org + ", User: " + who + tail;
}

std::vector<std::string> Mkisofs::args(const MkisofsSettings& settings, const MkisofsOptions& options) {
  std::vector<std::string> args;
  if (options.printSize) args.push_back("-print-size");
  addWords(&args, settings.mkisofsArgs);
  if (!options.bootImage.empty()) {
    args.push_back("-eltorito-boot");
    args.push_back(options.bootImage);
    const char* emulation =
        bootEmulation(withoutTrailingSlashes(options.dataTrack + "/" + options.bootImage));
    if (emulation) args.push_back(emulation);
  }
  // The disc already holds a session: the new one continues it.
  const bool laterSession = options.isCDR && options.nextWritableAddress > 0;
  // The image tool cannot place an HFS volume behind an earlier session (it
  // stops with an internal error), so a later session is ISO 9660 only.
  const bool hfs = options.hfs && !laterSession;
  if (hfs) args.push_back("-hfs");
  if (options.joliet) {
    // Up to 103 characters instead of 64; DiscNames keeps longer names
    // apart.
    args.push_back("-joliet");
    args.push_back("-joliet-long");
  }
  // Names are stored as UTF-8: the Joliet names are made from that, not
  // from whatever locale the server runs in. The tool takes UTF-8 only
  // through a converter that its HFS part cannot use; an HFS disc keeps
  // the tool's default.
  if (!hfs) {
    args.push_back("-input-charset");
    args.push_back("utf-8");
  }
  args.push_back("-follow-links");
  args.push_back("-full-iso9660-filenames");
  if (options.rockRidge) args.push_back("-rational-rock");
  args.push_back("-verbose");
  args.push_back("-gui");
  if (!settings.imageOnTheFly) {
    args.push_back("-o");
    args.push_back(options.imageFile);
  }
  if (!options.volumeID.empty()) {
    args.push_back("-volid");
    args.push_back(options.volumeID);
  }
  args.push_back("-p");
  args.push_back(preparer(settings.organization, options.userName, options.burnStart));
  if (!options.hideList.empty()) {
    args.push_back("-hide-list");
    args.push_back(options.hideList);
  }
  if (!options.hideJolietList.empty()) {
    args.push_back("-hide-joliet-list");
    args.push_back(options.hideJolietList);
  }
  if (laterSession) {
    args.push_back("-C");
    args.push_back(strprintf("%d,%d", options.sessionStart, options.nextWritableAddress));
    if (!options.blankTOC && !options.hideContents) {
      // Imports the previous session's files into the new one. Today's
      // image tool reads the previous session from a device file; it cannot
      // open a SCSI address any more.
      struct stat st;
      bool useRaw = !options.writerRawDevice.empty() && stat(options.writerRawDevice.c_str(), &st) == 0;
      args.push_back("-M");
      args.push_back(useRaw ? options.writerRawDevice : options.writerDevice);
    }
  }
  if (!settings.defaultFilesDir.empty()) {
    std::string dir = withoutTrailingSlashes(settings.defaultFilesDir);
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) args.push_back(dir);
  }
  args.push_back(".");
  return args;
}

Mkisofs::Line Mkisofs::parseLine(const std::string& text) {
  Line result;
  const char* line = text.c_str();
  int extents = 0;
  // Total extents scheduled to be written = 1643
  if (sscanf(line, "Total extents scheduled to be written = %d", &extents) == 1)
    result.totalExtents = extents;

  // 1643 extents written (3 MB)
  //  30.80% done, estimate finish Sun Dec 20 22:35:14 2026
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  if (!isdigit(static_cast<unsigned char>(*p))) return result;
  char* end = nullptr;
  errno = 0;
  long number = strtol(p, &end, 10);
  if (errno == ERANGE || number > 1000000000L) return result;  // no image is that big
  if (std::string_view(end).starts_with(" extents written"))
    result.imageKBytes = static_cast<int>(number * 2);
  if (*end == ' ') result.kbytes = number * 2;
  if (*end == '.') {
    double percent = strtod(line, nullptr);
    if (std::isfinite(percent)) result.percent = percent;  // "1.5e999" is no progress
  }
  return result;
}

std::string Mkisofs::refusal(const std::vector<std::string>& lines) {
  // "'./a'" or "./a": the path in the data track, "a".
  auto strip = [](std::string path) {
    if (path.size() >= 2 && path.front() == '\'' && path.back() == '\'')
      path = path.substr(1, path.size() - 2);
    if (path.rfind("./", 0) == 0) path.erase(0, 2);
    return path;
  };
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string& line = *it;
    for (const char* space : {" have the same Joliet name", " have the same Rock Ridge name"}) {
      size_t end = line.find(space);
      size_t start = line.find("Error: ");
      if (end == std::string::npos || start == std::string::npos || start > end) continue;
      start += 7;
      // "./a and ./b" (or quoted): the second path begins at the last
      // " and ./" or " and '", else at the last " and ".
      std::string both = line.substr(start, end - start);
      size_t middle = both.rfind(" and ./");
      if (middle == std::string::npos) middle = both.rfind(" and '");
      if (middle == std::string::npos) middle = both.rfind(" and ");
      if (middle == std::string::npos) continue;
      return "two names are the same on the disc: " + strip(both.substr(0, middle)) + " and " +
             strip(both.substr(middle + 5));
    }
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // "genisoimage: No such file or directory. Invalid node - './x'."
    size_t colon = it->find(": ");
    if (colon == std::string::npos || colon == 0) continue;
    const std::string program = it->substr(0, colon);
    if (program.find(' ') != std::string::npos) continue;  // no program name
    std::string text = it->substr(colon + 2);
    if (text.rfind("Error: ", 0) == 0) text.erase(0, 7);
    if (text.rfind("Warning", 0) == 0) continue;
    return text;
  }
  return {};
}

std::string imageFailure(const std::string& reason) {
  return reason.empty() ? "can't make CD-image" : "can't make CD-image: " + reason;
}

namespace {

// The tool's last lines, for the reason of a refusal.
class LastLines {
 public:
  void add(const std::string& line) {
    lines_.push_back(line);
    if (lines_.size() > 20) lines_.erase(lines_.begin());
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace

void dryRun_mkisofs(ToolJob& job) {
  Process mkisofs(job.mkisofsPath);
  MkisofsOptions options = job.image;
  options.printSize = true;
  options.isCDR = false;  // the disc is not known yet: no earlier session
  MkisofsSettings settings = job.mkisofs;
  settings.imageOnTheFly = true;  // no image file
  mkisofs.addArgs(Mkisofs::args(settings, options));
  mkisofs.setOutputFile(job.reporter.nextChildOutputFile(), job.logLevel);
  mkisofs.logArgs();
  mkisofs.start(options.dataTrack, true);
  LastLines last;
  try {
    while (std::optional<std::string> line = mkisofs.readLine(120)) last.add(*line);
  } catch (const Exception&) {
    mkisofs.terminate();
    throw Exception("mkisofs timeout");
  }
  if (mkisofs.getResult() != 0) throw Exception(imageFailure(Mkisofs::refusal(last.lines())));
}

void run_mkisofs(ToolJob& job) {
  job.writer().state = kDriveCreatingImage;
  job.writer().percent = 0;
  Log::get().log(2, "Server::run_mkisofs " + job.image.dataTrack);
  if (job.image.isCDR && (job.disc.sessionStart < 0 || job.disc.nextWritableAddress < 0)) readMsinfo(job);
  Process mkisofs(job.mkisofsPath);
  MkisofsOptions options = job.image;
  options.sessionStart = job.disc.sessionStart;
  options.nextWritableAddress = job.disc.nextWritableAddress;
  options.printSize = job.mkisofs.imageOnTheFly;
  mkisofs.addArgs(Mkisofs::args(job.mkisofs, options));
  mkisofs.setOutputFile(job.reporter.nextChildOutputFile(), job.logLevel);
  mkisofs.logArgs();
  mkisofs.start(options.dataTrack, Mkisofs::separateErrors(job.mkisofs.imageOnTheFly, false));
  LastLines last;
  try {
    while (std::optional<std::string> line = mkisofs.readLine(120)) {
      job.reporter.toolLine("MKISOFS", *line);
      last.add(*line);
      Mkisofs::Line facts = Mkisofs::parseLine(*line);
      if (facts.totalExtents) job.disc.imageExtents = *facts.totalExtents;
      if (facts.imageKBytes) {
        job.disc.imageKBytes = *facts.imageKBytes;
        Log::get().info(strprintf("mkisofs extentsWritten = %d MB", *facts.imageKBytes / 1024));
      }
      if (facts.kbytes) job.reporter.text(strprintf("KByte %ld", *facts.kbytes));
      if (facts.percent) {
        job.reporter.progress(JobProgress::percentDone(*facts.percent));
        job.writer().percent = static_cast<int>(std::clamp(*facts.percent, 0.0, 100.0));
      }
    }
  } catch (const Exception&) {
    mkisofs.terminate();
    throw Exception("mkisofs timeout");
  }
  if (mkisofs.getResult() != 0) throw Exception(imageFailure(Mkisofs::refusal(last.lines())));
}

}  // namespace kelvane
