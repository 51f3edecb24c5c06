/*
 * Builds the argument lists for cdrecord and runs it to write, copy, blank and examine discs. Each
 * step makes a Cdrecord on its stack, adds one argument list, starts it and reads its output;
 * readLine passes every line to the parser, which stores disc facts in the attached DiscInfo and
 * keeps the kind of the latest line. The writing steps turn that state into reports and into the
 * writer's status entry, and then judge the run by its exit status. For an image on the fly,
 * mkisofs starts first and its output pipe becomes cdrecord's input, with one loop serving the
 * messages of both. The offsets from readMsinfo must be known before that mkisofs starts.
 */
#include "engine/Cdrecord.h"

#include <poll.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <utility>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/UniqueFd.h"
#include "engine/CdTextFiles.h"
#include "engine/ToolJob.h"

namespace kelvane {
namespace {

void addWords(std::vector<std::string>* args, const std::string& text) {
  for (std::string& word : splitWords(text)) args->push_back(std::move(word));
}

std::string devArg(const std::string& device) { return "dev=" + device; }

/// The options shared by writing and copying, after the extra words.
void addWriteModeArgs(std::vector<std::string>* args, const CdrecordSettings& settings,
                      const CdrecordWriteOptions& options) {
  if (settings.burnProof) args->push_back("driveropts=burnproof");
  // The client and the configuration can each force a simulation; neither can undo the other's
  // choice.
  if (options.simulate || !settings.laser) args->push_back("-dummy");
  // While the item is unset the option is left out, which leaves the waiting time to cdrecord's
  // default.
  if (settings.gracetime) args->push_back(strprintf("gracetime=%d", *settings.gracetime));
  // Keeps the disc open for a later session. writeCD sets closeCD for its second attempt, which
  // drops this word.
  if (!options.closeCD) args->push_back("-multi");
  args->push_back(strprintf("speed=%d", options.speed));
  args->push_back("-v");
}

}  // namespace

// The parser keeps a callback bound to this object to stop the tool, so the object must stay at
// its address while the parser is in use.
Cdrecord::Cdrecord(std::string program, DiscInfo* disc)
    : Process(std::move(program)), parser_(disc, [this] { terminate(); }) {}

std::optional<std::string> Cdrecord::readLine(int timeoutSeconds) {
  std::optional<std::string> line = Process::readLine(timeoutSeconds);
  // Parsing comes before the return, so the parser's state describes the line the caller receives.
  // If parsing throws, the caller never gets that line; at the end of the output the state of the
  // last line remains.
  if (line) parser_.parseLine(*line);
  return line;
}

std::vector<std::string> Cdrecord::writeArgs(const CdrecordSettings& settings,
                                             const CdrecordWriteOptions& options) {
  std::vector<std::string> args{devArg(options.device)};
  addWords(&args, settings.cdrecordArgs);
  if (options.overburn) addWords(&args, settings.overburnSupportArgs);
  addWriteModeArgs(&args, settings, options);
  if (options.dataSession) {
    if (settings.imageOnTheFly) {
      // A pipe has no length to ask for, so the size is given in sectors. An image of 300 blocks
      // gives "tsize=300s" and then "padsize=212s", together 512.
      args.push_back(strprintf("tsize=%ds", options.imageExtents));
      // Holds cdrecord back from the drive until image data arrives, since mkisofs may still have
      // to read the previous session from the same drive.
      args.push_back("-waiti");
      // Very small images are padded to the shortest track a drive writes.
      if (options.imageExtents < 512) args.push_back(strprintf("padsize=%ds", 512 - options.imageExtents));
      args.push_back("-data");
      args.push_back("-");
    } else {
      args.push_back("-data");
      args.push_back(options.imageFile);
    }
  } else {
    // The first track's name decides for the whole list, so one write holds either audio or data
    // files.
    const bool audio = !options.tracks.empty() && options.tracks[0].find(".wav") != std::string::npos;
    const bool cdText = writesCdText(options);
    if (audio) {
      // Audio files need not end on a sector boundary; the rest of the last sector is filled up.
      args.push_back("-pad");
      // Drives write CD-TEXT into the lead-in only when the disc is written at once.
      if (options.dao || cdText) args.push_back("-dao");
      if (cdText) {
        args.push_back("-useinfo");
        args.push_back("-text");
      }
    } else {
      args.push_back("-data");
    }
    // With CD-TEXT the tracks are named by their links in cdTextDir, beside the ".inf" files, so a
    // CdTextFiles must exist before cdrecord starts.
    for (const std::string& track : options.tracks)
      args.push_back(cdText ? CdTextFiles::linkPath(options.cdTextDir, track) : track);
  }
  return args;
}

bool Cdrecord::writesCdText(const CdrecordWriteOptions& options) {
  // writeArgs and run_cdrecord2 both ask here, so the text options and the files they rely on
  // appear together or not at all.
  return !options.dataSession && !options.tracks.empty() &&
         options.tracks[0].find(".wav") != std::string::npos && !options.cdTextDir.empty() &&
         !options.cdText.empty();
}

std::vector<std::string> Cdrecord::copyArgs(const CdrecordSettings& settings,
                                            const CdrecordWriteOptions& options,
                                            const std::string& readerRawDevice) {
  std::vector<std::string> args{devArg(options.device)};
  addWords(&args, settings.cdrecordArgs);
  addWriteModeArgs(&args, settings, options);
  // Takes the length from the ISO 9660 file system instead of the device, and must come before the
  // track it applies to.
  args.push_back("-isosize");
  args.push_back(readerRawDevice);
  return args;
}

std::vector<std::string> Cdrecord::blankArgs(const CdrecordSettings& settings, const std::string& device,
                                             const std::string& mode, int speed) {
  // Neither the extra words nor the write mode options are used here; only the waiting time and
  // the speed are shared with writing.
  std::vector<std::string> args{devArg(device), "blank=" + mode};
  if (settings.gracetime) args.push_back(strprintf("gracetime=%d", *settings.gracetime));
  args.push_back(strprintf("speed=%d", speed));
  args.push_back("-v");
  return args;
}

std::vector<std::string> Cdrecord::ejectArgs(const std::string& device) { return {devArg(device), "-eject"}; }

std::vector<std::string> Cdrecord::loadArgs(const std::string& device) { return {devArg(device), "-load"}; }

std::vector<std::string> Cdrecord::tocArgs(const std::string& device) { return {devArg(device), "-toc"}; }

std::vector<std::string> Cdrecord::atipArgs(const std::string& device) { return {devArg(device), "-atip"}; }

std::vector<std::string> Cdrecord::msinfoArgs(const std::string& device) {
  return {devArg(device), "-msinfo"};
}

std::vector<std::string> Cdrecord::inqArgs(const std::string& device, bool trace) {
  if (trace) return {devArg(device), "-inq", "-V"};
  return {devArg(device), "-inq"};
}

std::vector<std::string> Cdrecord::scanbusArgs() { return {"-scanbus"}; }
std::vector<std::string> Cdrecord::versionArgs() { return {"-version"}; }
std::vector<std::string> Cdrecord::helpArgs() { return {"-help"}; }

}  // namespace kelvane

// ---- The writing steps ----

namespace kelvane {
namespace {

constexpr int kImageToolPriority = 97;
constexpr int kImagePipeBytes = 1024 * 1024;

// Must be called right after the line was read, because the parser knows only the latest one.
// Fixation is looked for only in lines that are neither capacity nor progress.
void sendCapacityProgressFixation(ToolJob& job, const Cdrecord& cdrecord, const std::string& line) {
  const CdrecordParser& parser = cdrecord.parser();
  switch (parser.lineKind()) {
    case CdrecordParser::kCapacityLine:
      job.reporter.capacity(cdrecordCapacity(job.disc));
      break;
    case CdrecordParser::kProgressLine:
      job.reporter.progress(cdrecordProgress(parser));
      job.writer().percent = cdrecordProgressPercent(parser);
      job.writer().fifo = parser.fifo();
      break;
    case CdrecordParser::kOtherLine:
      if (cdrecordIsFixating(parser, line)) {
        // The percentage starts again at 0 because fixation is a new phase, and the buffer no
        // longer matters, so it shows as full.
        job.writer().state = kDriveFixating;
        job.writer().fifo = 100;
        job.writer().percent = 0;
        job.reporter.stage(JobStage::kFixating);
      }
      break;
  }
}

/// Reads and handles the lines cdrecord has ready; false at its end.
bool readWriteLines(ToolJob& job, Cdrecord& cdrecord, int* count) {
  // Goes on while lines are already buffered, so a burst is handled before the caller waits again.
  // False means only that the output ended; whether the tool succeeded is told by its exit status.
  do {
    std::optional<std::string> line = cdrecord.readLine(0);
    if (!line) return false;
    Log::get().debug("imageOTF", strprintf("cdrecord %d", ++*count));
    job.reporter.toolLine("CDRECORD", *line);
    sendCapacityProgressFixation(job, cdrecord, *line);
  } while (cdrecord.hasLine());
  return true;
}

[[noreturn]] void throwFailure(const Cdrecord& cdrecord) {
  std::optional<CdrecordParser::Failure> failure = cdrecord.failure();
  if (!failure) throw Exception("unknown cdrecord error");
  // This case has a type of its own so that writeCD can tell it from other failures and replace
  // the text.
  if (failure->perhapsDVDplusRW) throw PerhapsDVDplusRW();
  throw Exception(failure->text);
}

/// Real-time round-robin scheduling for the image tool, so that the
/// writer's buffer stays filled: directly, else through the helper.
void setImageToolScheduling(ToolJob& job, pid_t pid) {
  struct sched_param param {};
  param.sched_priority = kImageToolPriority;
  // Real-time scheduling usually needs a privilege, so a refusal here is expected. The helper then
  // gets words such as "1234 RR 97"; if that fails too, the write goes on with normal scheduling
  // and a log entry.
  if (sched_setscheduler(pid, SCHED_RR, &param) == 0) return;
  if (!job.setSchedulerPath.empty()) {
    // Run directly with its arguments (no shell); its output is not needed.
    Process helper(job.setSchedulerPath);
    helper.addArgs({std::to_string(pid), "RR", std::to_string(kImageToolPriority)});
    if (helper.run() == 0) return;
  }
  Log::get().verbose(strprintf("Cannot set scheduler to RR %d", kImageToolPriority));
}

void startCdrecord(ToolJob& job, Cdrecord& cdrecord) {
  // The arguments must have been added before this call, and the output file is set before the
  // start.
  cdrecord.logArgs();
  cdrecord.setOutputFile(job.reporter.nextChildOutputFile(), job.logLevel);
  cdrecord.start("", false);
}

}  // namespace

void run_cdrecord2(ToolJob& job) {
  // writeCD may run this step twice, so the start time and the status entry are set anew and do
  // not show the end of the first attempt.
  job.writeStart = time(nullptr);
  job.writer().fifo = 100;
  job.writer().percent = 0;
  job.writer().state = kDriveWriting;
  Log::get().verbose("Server::run_cdrecord2");

  // These are the same two conditions under which writeArgs makes cdrecord read standard input. If
  // they differed, cdrecord would wait for an image that no tool sends.
  const bool onTheFly = job.write.dataSession && job.cdrecord.imageOnTheFly;
  // Declared first so that it is killed after cdrecord when leaving early.
  std::unique_ptr<Process> mkisofs;
  Cdrecord cdrecord(job.cdrecordPath, &job.disc);
  // Set before the start, so the parser knows it from the first line on.
  cdrecord.parser().setOverburnAllowed(job.write.overburn);
  // Works on a copy, so job.write keeps its own values. The image size comes from job.disc and
  // must have been determined before this step.
  CdrecordWriteOptions write = job.write;
  write.imageExtents = job.disc.imageExtents;
  cdrecord.addArgs(Cdrecord::writeArgs(job.cdrecord, write));
  // Only audio tracks carry text; the files go again when the write ends.
  std::unique_ptr<CdTextFiles> cdTextFiles;
  if (Cdrecord::writesCdText(write))
    cdTextFiles = std::make_unique<CdTextFiles>(write.cdTextDir, write.tracks, write.cdText);

  if (onTheFly) {
    mkisofs = std::make_unique<Process>(job.mkisofsPath);
    // A negative offset means it was not read yet. This has to happen before the writing cdrecord
    // takes the drive, and before the offsets are copied into the image options below.
    if (job.image.isCDR && (job.disc.sessionStart < 0 || job.disc.nextWritableAddress < 0)) readMsinfo(job);
    MkisofsOptions image = job.image;
    // This run has to deliver the image itself, not its size.
    image.printSize = false;
    image.sessionStart = job.disc.sessionStart;
    image.nextWritableAddress = job.disc.nextWritableAddress;
    MkisofsSettings settings = job.mkisofs;
    settings.imageOnTheFly = true;
    mkisofs->addArgs(Mkisofs::args(settings, image));
    mkisofs->setOutputFile(job.reporter.nextChildOutputFile(), job.logLevel);
    mkisofs->logArgs();
    // Started before cdrecord because its output pipe must exist to be handed over as cdrecord's
    // input.
    mkisofs->start(image.dataTrack, true);
    setImageToolScheduling(job, mkisofs->pid());
    UniqueFd imagePipe = mkisofs->dupStdout();
    // The image tool writes in small pieces: with room for a megabyte in the
    // pipe it rarely waits for the writer, and the writer reads in big steps.
    Process::enlargePipe(imagePipe.get(), kImagePipeBytes);
    // The descriptor's ownership moves to cdrecord, which needs it before it is started.
    cdrecord.setStdin(std::move(imagePipe));
  }
  startCdrecord(job, cdrecord);

  bool mkisofsOpen = onTheFly;
  int mkisofsLines = 0, cdrecordLines = 0;
  // Serves both tools until cdrecord's output ends. The messages of mkisofs must be read as well:
  // if their pipe filled up, mkisofs would block and the image would stop flowing.
  for (;;) {
    struct pollfd fds[2] = {{cdrecord.lineFd(), POLLIN, 0}, {-1, POLLIN, 0}};
    if (mkisofsOpen) fds[1].fd = mkisofs->lineFd();
    // poll sees only what is still in the pipes. Lines already read into a buffer have to be
    // checked first, or the loop could sleep while they wait.
    bool cdrecordReady = cdrecord.hasLine();
    bool mkisofsReady = mkisofsOpen && mkisofs->hasLine();
    if (!cdrecordReady && !mkisofsReady) {
      int n = poll(fds, mkisofsOpen ? 2 : 1, -1);
      // A signal may interrupt the wait. Both flags are then false, and the loop simply begins
      // again.
      if (n < 0 && errno != EINTR) throw Exception::fromErrno("poll");
      // Any event counts, not only POLLIN: a closed pipe reports a hang-up, and readLine must then
      // be called to find the end.
      cdrecordReady = n > 0 && fds[0].revents != 0;
      mkisofsReady = n > 0 && mkisofsOpen && fds[1].revents != 0;
    }
    if (mkisofsReady) {
      do {
        if (!mkisofs->readLine(0)) {
          mkisofsOpen = false;  // its error stream ended: no longer waited on
          break;
        }
        Log::get().debug("imageOTF", strprintf("mkisofs %d", ++mkisofsLines));
      } while (mkisofs->hasLine());
    }
    if (cdrecordReady && !readWriteLines(job, cdrecord, &cdrecordLines)) break;
  }

  // The status is asked for only after the output has ended, so the parser has seen the error
  // lines that throwFailure needs.
  if (cdrecord.getResult() != 0) throwFailure(cdrecord);
  if (job.disc.singleSession) job.reporter.stage(JobStage::kDiscClosed);
}

void writeCD(ToolJob& job) {
  try {
    // The outer try also covers the second attempt, so its PerhapsDVDplusRW is translated too. A
    // RestartWithoutMulti from the second attempt is not caught here.
    try {
      run_cdrecord2(job);
    } catch (const RestartWithoutMulti&) {
      job.write.closeCD = true;
      run_cdrecord2(job);
    }
  } catch (const PerhapsDVDplusRW&) {
    throw Exception("Invalid medium!");
  }
}

void run_cdrecordCopy(ToolJob& job, const std::string& readerRawDevice) {
  job.writeStart = time(nullptr);
  job.writer().fifo = 100;
  job.writer().percent = 0;
  job.writer().state = kDriveWriting;
  Log::get().verbose("Server::run_cdrecordCopy");
  Cdrecord cdrecord(job.cdrecordPath, &job.disc);
  cdrecord.addArgs(Cdrecord::copyArgs(job.cdrecord, job.write, readerRawDevice));
  startCdrecord(job, cdrecord);
  int count = 0;
  // Only one tool runs and the source is a device, so plain reading is enough and no poll is
  // needed.
  while (readWriteLines(job, cdrecord, &count)) {
  }
  if (cdrecord.getResult() != 0) throwFailure(cdrecord);
  if (job.disc.singleSession) job.reporter.stage(JobStage::kDiscClosed);
}

void run_cdrecordBlank(ToolJob& job, const std::string& mode) {
  job.writer().fifo = 100;
  job.writer().percent = 0;
  job.writer().state = kDriveBlanking;
  Log::get().verbose("Server::run_cdrecordBlank");
  Cdrecord cdrecord(job.cdrecordPath, &job.disc);
  cdrecord.addArgs(Cdrecord::blankArgs(job.cdrecord, job.write.device, mode, job.write.speed));
  startCdrecord(job, cdrecord);
  // A steady clock keeps the estimate right when the system time is changed during blanking.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::optional<std::string> line;
    try {
      // The one-second limit sets the pace of the estimate: each silent second ends in the handler
      // below, which reports and reads again.
      line = cdrecord.readLine(1);
    } catch (const TimeoutError&) {
      // cdrecord is silent while it blanks: estimate from the elapsed time.
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The disc facts are looked up anew each time, so the estimate uses what the parser has
      // stored by then.
      double percent = cdrecordBlankPercent(mode, job.disc.writeSpeed, job.disc.blocksTotal, elapsed);
      job.reporter.progress(JobProgress::percentDone(percent));
      job.writer().percent = static_cast<int>(percent);
      continue;
    }
    if (!line) break;
    job.reporter.toolLine("CDRECORD", *line);
  }
  if (cdrecord.getResult() != 0) throwFailure(cdrecord);
  // The estimate may have stopped short of the end, so a successful run reports 100 itself.
  job.reporter.progress(JobProgress::wholePercent(100));
  job.writer().percent = 100;
}

bool noDisc(ToolJob& job, bool ejectIfAbsent) { return noDiscIn(job, job.write.device, ejectIfAbsent); }

bool noDiscIn(ToolJob& job, const std::string& device, bool ejectIfAbsent) {
  Log& log = Log::get();
  // Only a drive that is becoming ready uses up all the attempts; at two seconds each, the pauses
  // add up to 40 seconds at most.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // A new object for each attempt starts with an empty parser, so an earlier answer cannot count
    // again. The null disc keeps these inquiries from changing job.disc.
    Cdrecord cdrecord(job.cdrecordPath, nullptr);
    cdrecord.addArgs(Cdrecord::inqArgs(device, true));
    int result = cdrecord.run();
    const CdrecordParser& parser = cdrecord.parser();
    log.debug("Server::noDisc()", strprintf("1 %d", result));
    if (result == 0 && parser.unitReady()) return false;
    log.debug("Server::noDisc()", "2");
    if (parser.mediumAbsent() && parser.mediumAbsentOrReady()) {
      if (attempt == 0) {
        // A drive that just closed its tray may not have looked yet.
        log.debug("Server::noDisc()", "5");
        job.sleep(std::chrono::seconds(1));
        continue;
      }
      // Control goes on to the check below, so the result is true unless the drive also reports
      // that it is becoming ready.
      if (ejectIfAbsent) ejectDrive(job, device);
    }
    log.debug("Server::noDisc()", "3");
    if (parser.becomingReady()) {
      log.debug("Server::noDisc()", "4");
      job.sleep(std::chrono::seconds(2));
      continue;
    }
    return true;
  }
  // Reached when the drive is still becoming ready after the last attempt, which counts as no
  // usable disc.
  return true;
}

void readTOC(ToolJob& job) {
  Log::get().log(5, "Server::readTOC() start");
  Cdrecord cdrecord(job.cdrecordPath, &job.disc);
  cdrecord.addArgs(Cdrecord::tocArgs(job.write.device));
  cdrecord.setOutputFile(job.reporter.nextChildOutputFile(), job.logLevel);
  cdrecord.start();
  // The disc counts as blank until a line starting with "track:" says otherwise, so output without
  // such a line leaves it blank.
  job.disc.blank = true;
  // track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1
  while (std::optional<std::string> line = cdrecord.readLine(0))
    if (line->rfind("track:", 0) == 0) job.disc.blank = false;
  cdrecord.getResult();
  Log::get().log(5, strprintf("Server::readTOC() isBlank = %d", job.disc.blank ? 1 : 0));
}

void readATIP(ToolJob& job) {
  Cdrecord cdrecord(job.cdrecordPath, &job.disc);
  cdrecord.addArgs(Cdrecord::atipArgs(job.write.device));
  cdrecord.setOutputFile(job.reporter.nextChildOutputFile(), job.logLevel);
  cdrecord.start();
  // Nothing to do in the body: readLine hands each line to the parser, which fills job.disc.
  while (cdrecord.readLine(0)) {
  }
  cdrecord.getResult();
}

void readMsinfo(ToolJob& job) {
  Cdrecord cdrecord(job.cdrecordPath, nullptr);
  cdrecord.addArgs(Cdrecord::msinfoArgs(job.write.device));
  cdrecord.setOutputFile(job.reporter.nextChildOutputFile(), job.logLevel);
  cdrecord.start();
  int start = 0, next = 0;
  bool read = false;
  // 0,11702
  if (std::optional<std::string> first = cdrecord.readLine(0))
    read = sscanf(first->c_str(), "%d,%d", &start, &next) == 2;
  // Only the first line holds the offsets; the rest is read to the end before the result is
  // fetched.
  while (cdrecord.readLine(0)) {
  }
  cdrecord.getResult();
  // Thrown before anything is stored, so job.disc keeps its former offsets.
  if (read && start > next) throw Exception("invalid session offset");
  // A line such as "5" would fill start alone, so both are reset unless two numbers were read.
  if (!read) start = next = 0;
  job.disc.sessionStart = start;
  // For "0,11702" the offsets become 0 and 11702, and the client is sent "msinfo 0 23404".
  job.disc.nextWritableAddress = next;
  // Blocks of 2048 bytes: twice the number in kilobytes.
  job.reporter.text(strprintf("msinfo %d %d", start * 2, next * 2));
}

void ejectDrive(const ToolJob& job, const std::string& device) {
  Cdrecord cdrecord(job.cdrecordPath, nullptr);
  cdrecord.addArgs(Cdrecord::ejectArgs(device));
  // The status is ignored, so a drive that does not open its tray changes nothing for noDiscIn.
  cdrecord.run();
}

void loadDrive(const ToolJob& job, const std::string& device) {
  Cdrecord cdrecord(job.cdrecordPath, nullptr);
  cdrecord.addArgs(Cdrecord::loadArgs(device));
  cdrecord.run();
}

}  // namespace kelvane
