/*
 * Runs growisofs and dvd+rw-format as child processes to write, format and blank discs. Each step
 * sets the drive's status, starts the tool, turns its output lines into reports and a percentage,
 * then looks at the exit code. writeDVD drives the writing: it formats first when asked, then
 * calls growisofs through runGrowisofs, which turns a failure into a kind that decides between
 * another attempt, formatting, a look at the TOC and giving up. The DVDWrite carries blankDiscSeen
 * from one attempt to the next, where writeArgs uses it.
 */
#include "engine/Growisofs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "config/Config.h"
#include "engine/Cdrecord.h"
#include "engine/GrowisofsParser.h"
#include "engine/Mkisofs.h"
#include "engine/ToolJob.h"
#include "process/Process.h"

namespace kelvane {
namespace {

// Follows symbolic links. A path that cannot be examined counts as no directory, so a missing
// VIDEO_TS just means no "-dvd-video".
bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/// A line of the tool, or nullopt at its end; a silent tool is stopped
/// and fails with timeoutText.
std::optional<std::string> readOrStop(Process& tool, const char* timeoutText) {
  try {
    return tool.readLine(Growisofs::kLineTimeout);
  } catch (const TimeoutError&) {
    // The tool is stopped before the throw. runGrowisofs counts the plain Exception as a drive
    // error, so a silent growisofs may still get another attempt.
    tool.terminate();
    throw Exception(timeoutText);
  }
}

/// "%lld/%lld" bytes written of the total, as percent; nullopt for other lines.
std::optional<long long> bytesPercent(const std::string& line) {
  long long written = 0, total = 0;
  // Both numbers and the slash must be there: "12.5% done" gives one match and is passed over. A
  // total of 0 or less is refused too.
  if (sscanf(line.c_str(), "%lld/%lld", &written, &total) != 2 || total <= 0) return std::nullopt;
  // Counts in KiB, which keeps the product with 100 small: 1048576/4194304 gives 1024 * 100 / 4096
  // = 25. A total under 1024 bytes would become 0, hence the divisor 1.
  return (written / 1024 * 100) / (total / 1024 > 0 ? total / 1024 : 1);
}

// Called once the output has been read to its end. A nonzero code becomes kDriveError, after which
// writeDVD formats or looks at the disc before another attempt; run_growisofsBlank lets it go on
// to its caller.
void checkResult(Process& tool) {
  int result = tool.getResult();
  if (result == 0) return;
  Log::get().log(1, strprintf("result of growisofs = %d", result));
  // The tool ends its fatal errors with many different codes, not only 1.
  throw GrowisofsFailure(GrowisofsFailure::Kind::kDriveError, "growisofs failed");
}

void startTool(ToolJob& job, Process& tool, const std::string& directory) {
  tool.logArgs();
  tool.setOutputFile(job.reporter.nextChildOutputFile(), job.logLevel);
  tool.start(directory);
}

/// A fresh empty directory, removed again when the object goes.
class EmptyDirectory {
 public:
  explicit EmptyDirectory(const std::string& parent) {
    std::string pattern = parent + "/blank.XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real name afterwards. When it fails
    // the constructor throws and the destructor does not run, as there is nothing to remove.
    if (mkdtemp(pattern.data()) == nullptr)
      throw Exception::fromErrno("cannot make an empty directory in " + parent);
    path_ = pattern;
  }
  ~EmptyDirectory() { rmdir(path_.c_str()); }
  EmptyDirectory(const EmptyDirectory&) = delete;
  EmptyDirectory& operator=(const EmptyDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

DVDSettings DVDSettings::fromConfig(const Config& config) {
  DVDSettings s;
  s.growisofsPath = config.active(Items::growisofsPath);
  s.formatPath = config.active(Items::DVDplusRW_formatPath);
  s.laser = config.laser;
  return s;
}

std::vector<std::string> Growisofs::writeArgs(const DVDWrite& write, bool laser, bool hasVideoTS,
                                              const std::vector<std::string>& mkisofsArgs) {
  std::vector<std::string> args;
  // Appending needs a directory and a disc whose content is kept; an image always goes with "-Z".
  // blankDiscSeen turns the "-M" of a failed attempt into "-Z" on the next one.
  const bool append = write.dataTrack && !write.blankTOC && !write.format && !write.blankDiscSeen;
  args.push_back(append ? "-M" : "-Z");
  // The image /tmp/a.iso on /dev/sr0 becomes "/dev/sr0=/tmp/a.iso". For a directory the device
  // stands alone and the content comes from mkisofsArgs.
  args.push_back(write.dataTrack ? write.rawDevice : write.rawDevice + "=" + write.track);
  if (write.blankTOC) args.push_back("-use-the-force-luke");
  if (write.dvdVideo && hasVideoTS) args.push_back("-dvd-video");
  if (write.simulate || !laser) args.push_back("-dry-run");
  if (write.closeDisc) args.push_back("-dvd-compat");
  if (write.dataTrack) args.insert(args.end(), mkisofsArgs.begin(), mkisofsArgs.end());
  return args;
}

std::vector<std::string> Growisofs::blankArgs(const std::string& rawDevice, const std::string& mode,
                                              const std::string& emptyDir, bool dryRun) {
  std::vector<std::string> args{"-Z"};
  if (mode == "all") {
    args.push_back(rawDevice + "=/dev/zero");
  } else {
    args.push_back(rawDevice);
    args.push_back(emptyDir);
  }
  args.push_back("-use-the-force-luke");
  if (dryRun) args.push_back("-dry-run");
  return args;
}

void growisofs(ToolJob& job, const DVDSettings& settings, const DVDWrite& write) {
  Log& log = Log::get();
  job.writer().fifo = 100;
  job.writer().percent = 0;
  job.writer().state = kDriveWriting;
  job.disc.blocksTotal = static_cast<int>(write.blocks);
  job.disc.blocksCurrent = static_cast<int>(write.blocks);
  job.reporter.stage(JobStage::kGrowisofsStarted);
  log.info("DVDplusRW::growisofs " + write.track);

  std::vector<std::string> mkisofsArgs;
  if (write.dataTrack) {
    // growisofs writes to the device itself (it refuses "-o"), and the
    // multisession options of a CD-R do not apply.
    MkisofsSettings image = job.mkisofs;
    image.imageOnTheFly = true;
    // The image tool's settings and options are changed in copies, so the job's own stay as they
    // were for a further attempt.
    MkisofsOptions options = job.image;
    options.printSize = false;
    options.isCDR = false;
    options.dataTrack = write.track;
    mkisofsArgs = Mkisofs::args(image, options);
  }
  Process tool(settings.growisofsPath);
  tool.addArgs(
      Growisofs::writeArgs(write, settings.laser, isDirectory(write.track + "/VIDEO_TS"), mkisofsArgs));
  startTool(job, tool, write.dataTrack ? write.track : "");

  GrowisofsParser parser(job.disc, write.rawDevice);
  while (std::optional<std::string> line = readOrStop(tool, "growisofs timeout")) {
    job.reporter.toolLine("MKISOFS", *line);
    GrowisofsParser::Outcome out = parser.parseLine(*line);
    for (const auto& [level, text] : out.logs) log.log(level, text);
    for (const JobEvent& event : out.events) job.reporter.report(event);
    // Lines without a figure leave the last percentage standing.
    if (out.percent) job.writer().percent = *out.percent;
  }
  // Comes before checkResult, so the capacity is reported even when the exit code then makes this
  // attempt fail.
  job.reporter.capacity(parser.capacity());
  log.verbose(strprintf("blocks0 = %d, blocks1 = %d, blocks2 = %d", job.disc.blocksTotal,
                        job.disc.blocksCurrent, job.disc.blocksRemaining));
  checkResult(tool);
}

// Shown as kDriveWriting, as DriveState has no value for formatting. After a nonzero exit code
// writeDVD goes on to its next attempt. A timeout throws, and since writeDVD calls this outside
// runGrowisofs, it ends the whole write.
void run_DVDplusRW_format(ToolJob& job, const DVDSettings& settings, const std::string& rawDevice) {
  job.writer().fifo = 100;
  job.writer().percent = 0;
  job.writer().state = kDriveWriting;
  job.reporter.stage(JobStage::kDvdFormatStarted);
  Log::get().info("Server::run_DVDplusRW_format");

  Process tool(settings.formatPath);
  tool.addArg(rawDevice);
  startTool(job, tool, "");
  // The tool redraws its figure with backspaces; each redraw is a line:
  // * formatting 12.5%
  while (std::optional<std::string> line = readOrStop(tool, "run_DVDplusRW_format timeout")) {
    job.reporter.toolLine("MKISOFS", *line);
    float percent = 0;
    // "* formatting 12.5%" reports 12.5 and stores 12 in the drive's entry; lines that do not
    // match change neither.
    if (sscanf(line->c_str(), "* formatting %f", &percent) == 1) {
      job.reporter.progress(JobProgress::percentDone(static_cast<double>(percent)));
      job.writer().percent = static_cast<int>(percent);
    }
  }
  int result = tool.getResult();
  if (result != 0) Log::get().log(1, strprintf("result of dvd+rw-format = %d", result));
}

namespace {

/// One failed growisofs run: how the retry decides on it, and the failure
/// itself, thrown on when no retry is left.
struct FailedRun {
  GrowisofsFailure::Kind kind;
  // Keeps the exception alive after its catch block, so that writeDVD can throw it on with its own
  // type and text.
  std::exception_ptr failure;
};

/// Runs growisofs once; nullopt when it worked. Anything that is not a
/// GrowisofsFailure (a silent tool, say) counts as a drive error.
std::optional<FailedRun> runGrowisofs(ToolJob& job, const DVDSettings& settings, DVDWrite& write) {
  try {
    growisofs(job, settings, write);
    return std::nullopt;
  } catch (const GrowisofsFailure& e) {
    return FailedRun{e.kind(), std::current_exception()};
  } catch (const Exception&) {
    return FailedRun{GrowisofsFailure::Kind::kDriveError, std::current_exception()};
  }
}

}  // namespace

// Example: a directory is to be appended, but the disc is blank. Attempt 1 runs with "-M" and
// fails with a drive error, the TOC shows a blank disc and blankDiscSeen is set. Attempt 2 runs
// with "-Z"; if that ends in a drive error too, the disc is formatted. Attempt 3 is the last, and
// its failure goes to the caller.
void writeDVD(ToolJob& job, const DVDSettings& settings, DVDWrite& write) {
  write.blankDiscSeen = false;
  if (write.format) run_DVDplusRW_format(job, settings, write.rawDevice);
  for (int attempt = 1;; ++attempt) {
    std::optional<FailedRun> failed = runGrowisofs(job, settings, write);
    if (!failed) return;
    // Tested before the kind, so no formatting or TOC reading follows the third failure.
    if (attempt == 3) std::rethrow_exception(failed->failure);
    switch (failed->kind) {
      case GrowisofsFailure::Kind::kNoRoom:
        std::rethrow_exception(failed->failure);
      case GrowisofsFailure::Kind::kCannotOpen:
        // Continues the loop, not the switch: the next attempt follows at once with the same
        // arguments.
        continue;
      case GrowisofsFailure::Kind::kDriveError:
        break;
    }
    if (write.blankTOC || write.blankDiscSeen) {
      run_DVDplusRW_format(job, settings, write.rawDevice);
      continue;
    }
    readTOC(job);
    // A disc with content is not tried again; the caller gets the failure of growisofs, not one
    // about the TOC.
    if (!job.disc.blank) std::rethrow_exception(failed->failure);
    write.blankDiscSeen = true;
  }
}

// Makes a single attempt, without the retries of writeDVD.
void run_growisofsBlank(ToolJob& job, const DVDSettings& settings, const std::string& rawDevice,
                        const std::string& mode, bool simulate, const std::string& privateDir,
                        long discBlocks) {
  job.writer().fifo = 100;
  job.writer().percent = 0;
  job.writer().state = kDriveBlanking;
  job.disc.blocksCurrent = static_cast<int>(discBlocks);
  job.reporter.stage(JobStage::kGrowisofsStarted);
  Log::get().info("DVDplusRW::run_cdrecordBlank " + mode);

  // Not a fixed shared path: whatever is in the directory lands on the disc.
  std::optional<EmptyDirectory> empty;
  // Declared outside the if so that the directory lasts until the tool has ended; it is removed on
  // return and also when a timeout or failure throws.
  if (mode != "all") empty.emplace(privateDir);
  Process tool(settings.growisofsPath);
  tool.addArgs(
      Growisofs::blankArgs(rawDevice, mode, empty ? empty->path() : "", simulate || !settings.laser));
  startTool(job, tool, "");
  while (std::optional<std::string> line = readOrStop(tool, "growisofs timeout")) {
    job.reporter.toolLine("MKISOFS", *line);
    if (std::optional<long long> percent = bytesPercent(*line)) {
      job.reporter.progress(JobProgress::percentDone(static_cast<double>(*percent)));
      job.writer().percent = static_cast<int>(*percent);
    }
  }
  checkResult(tool);
}

}  // namespace kelvane
