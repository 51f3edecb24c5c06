#include "engine/Cdrdao.h"

#include <cstdio>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "config/Config.h"
#include "engine/ToolJob.h"

namespace kelvane {
namespace {

void addWords(std::vector<std::string>* args, const std::string& text) {
  for (std::string& word : splitWords(text)) args->push_back(std::move(word));
}

}  // namespace

CdrdaoSettings CdrdaoSettings::fromConfig(const Config& config) {
  CdrdaoSettings s;
  s.cdrdaoPath = config.active(Items::cdrdaoPath);
  s.cdrdaoArgs = config.cdrdaoArgs;
  s.laser = config.laser;
  return s;
}

Cdrdao::Cdrdao(std::string program, DiscInfo* disc) : Process(std::move(program)), disc_(disc) {}

std::optional<std::string> Cdrdao::readLine(int timeoutSeconds) {
  std::optional<std::string> line = Process::readLine(timeoutSeconds);
  if (line) parseLine(*line);
  return line;
}

void Cdrdao::parseLine(const std::string& line) {
  // Resetting the kind first keeps a line that matches nothing from counting as progress again;
  // the figures of the last progress line stay.
  lineKind_ = kOtherLine;
  const char* text = line.c_str();
  int track = 0, flags = 0;
  // The master's table of contents:
  //  1      DATA    4      00:00:00(     0)     06:02:27( 27177)
  if (sscanf(text, "%d DATA %d", &track, &flags) == 2) {
    // Both numbers must be read to get here, so an AUDIO or Leadout line does not. Only track 1
    // sets the flag, and nothing here clears it.
    if (disc_ && track == 1) disc_->firstTrackIsData = true;
    return;
  }
  // Wrote 120 of 600 MB (Buffer  97%).
  // Wrote 120 of 600 MB (Buffers 100%  98%).   (today: the tool's buffer, then the drive's)
  // Wrote 571 of 571 MB.                       (today, once after the last progress line)
  int written = 0, total = 0, buffer = 0;
  // sscanf counts the numbers it stored: 3 with the fill, 2 without. "Buffers" also stops at 2,
  // because its s stands where %d wants a digit.
  int n = sscanf(text, "Wrote %d of %d MB (Buffer %d", &written, &total, &buffer);
  if (n == 2) {
    int fill = 0;
    // Numbers skipped with %*d don't count, so 1 means that the first fill was found; n then
    // becomes 3, as for the form with one fill.
    if (sscanf(text, "Wrote %*d of %*d MB (Buffers %d", &fill) == 1) {
      buffer = fill;
      n = 3;
    }
  }
  // The closing summary counts up to the lead-out, not what the progress
  // lines counted: taken as progress it would pull the bar back.
  if (n == 2 && sawBuffer_ && written == total) return;
  if (n >= 2) {
    if (n == 3) sawBuffer_ = true;
    writtenMB_ = written;
    totalMB_ = total;
    buffer_ = n == 3 ? buffer : 100;
    lineKind_ = kProgressLine;
  }
}

std::vector<std::string> Cdrdao::copyArgs(const CdrdaoSettings& settings, bool simulate, int speed,
                                          const std::string& readerDevice, const std::string& writerDevice) {
  std::vector<std::string> args{"copy", "-n", "--on-the-fly"};
  addWords(&args, settings.cdrdaoArgs);
  if (simulate || !settings.laser) args.push_back("--simulate");
  args.push_back("--speed");
  args.push_back(strprintf("%d", speed));
  args.push_back("-v");
  args.push_back("2");
  args.push_back("--source-device");
  args.push_back(readerDevice);
  args.push_back("--device");
  args.push_back(writerDevice);
  return args;
}

void run_cdrdaoCopy(ToolJob& job, const CdrdaoSettings& settings, const std::string& readerDevice) {
  job.writer().fifo = 100;
  job.writer().percent = 0;
  job.writer().state = kDriveWriting;
  Log::get().verbose("Server::run_cdrdaoCopy");

  Cdrdao cdrdao(settings.cdrdaoPath, &job.disc);
  cdrdao.addArgs(
      Cdrdao::copyArgs(settings, job.write.simulate, job.write.speed, readerDevice, job.write.device));
  cdrdao.logArgs();
  cdrdao.setOutputFile(job.reporter.nextChildOutputFile(), job.logLevel);
  cdrdao.start();
  std::string lastLine;
  while (std::optional<std::string> line = cdrdao.readLine(0)) {
    job.reporter.toolLine("CDRECORD", *line);
    if (!line->empty()) lastLine = *line;
    if (cdrdao.lineKind() != Cdrdao::kProgressLine) continue;
    job.reporter.progress(JobProgress::trackMegabytes(cdrdao.writtenMB(), cdrdao.totalMB()));
    job.writer().percent = cdrdao.totalMB() == 0 ? 100 : cdrdao.writtenMB() * 100 / cdrdao.totalMB();
    job.writer().fifo = cdrdao.buffer();
  }
  // A failed copy must not go on as a success: its last line says why.
  int result = cdrdao.getResult();
  if (result != 0) {
    Log::get().log(1, strprintf("result of cdrdao = %d", result));
    throw Exception(lastLine.empty() ? std::string("cdrdao failed") : lastLine);
  }
}

}  // namespace kelvane
