// Cdrdao: one run of the disc-at-once copying tool, a Process whose every
// output line is parsed as it is read (the master's first track kind and the
// copy's progress), plus its copy arguments and the copy step. Lives on the
// stack of one copy on the connection's thread; the attached DiscInfo belongs
// to that connection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/DiscInfo.h"
#include "process/Process.h"

namespace kelvane {

class Config;
struct ToolJob;

/// The configuration values of a copy with the tool.
struct CdrdaoSettings {
  std::string cdrdaoPath = "cdrdao";
  std::string cdrdaoArgs = "--source-driver generic-mmc-raw --driver generic-mmc";
  bool laser = true;  // off: every copy is a simulation

  static CdrdaoSettings fromConfig(const Config& config);
};

class Cdrdao : public Process {
 public:
  /// What the last line was.
  static constexpr int kOtherLine = 0;
  static constexpr int kProgressLine = 1;

  /// disc: receives whether the master's first track is data; may be null
  /// and must outlive this object.
  Cdrdao(std::string program, DiscInfo* disc);

  /// Process::readLine, then the line is parsed.
  std::optional<std::string> readLine(int timeoutSeconds) override;
  /// Reads one output line into the fields below.
  void parseLine(const std::string& line);

  int lineKind() const { return lineKind_; }
  int buffer() const { return buffer_; }
  int writtenMB() const { return writtenMB_; }
  int totalMB() const { return totalMB_; }

  /// "copy", "-n", "--on-the-fly", the extra words, "--simulate" when
  /// simulating, "--speed", "-v 2", the source and the target device.
  static std::vector<std::string> copyArgs(const CdrdaoSettings& settings, bool simulate, int speed,
                                           const std::string& readerDevice, const std::string& writerDevice);

 private:
  DiscInfo* disc_;
  int lineKind_ = kOtherLine;
  int buffer_ = 100;
  bool sawBuffer_ = false;  // a progress line reported the buffer fill
  int writtenMB_ = 0;
  int totalMB_ = 0;
};

/// Copies the master in the reader at readerDevice onto the disc in the
/// reserved writer (job.write.device), forwarding every line as "CDRECORD"
/// and the progress as "Track 01: %d of %d" hints. Throws the tool's last
/// line (or "cdrdao failed") when it ends with a non-zero status.
void run_cdrdaoCopy(ToolJob& job, const CdrdaoSettings& settings, const std::string& readerDevice);

}  // namespace kelvane
