// ToolJob: everything one writing step of a burn needs: where it reports,
// the reserved writer's status entry, the job's DiscInfo, the tool
// paths and the settings and options that shape the tools' arguments. Made
// once by a burn job (BurnJob) on its connection's thread and not shared;
// its writer is the reserved one once the job holds a writer.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "engine/Cdrecord.h"
#include "engine/DiscInfo.h"
#include "engine/DriveStatus.h"
#include "engine/Mkisofs.h"
#include "engine/ToolReporter.h"

namespace kelvane {

class Config;

struct ToolJob {
  ToolJob(ToolReporter& r, DriveStatus& w, DiscInfo& d) : reporter(r), disc(d), writer_(&w) {}

  /// Takes the tool paths and settings from the configuration (the item
  /// lookups throw "<item> does not exist" for a missing item).
  void configure(const Config& config);

  /// The reserved writer's status entry.
  DriveStatus& writer() const { return *writer_; }
  /// The status entry the steps update from now on (a writer was reserved
  /// or set free).
  void useWriter(DriveStatus& w) { writer_ = &w; }

  ToolReporter& reporter;
  DiscInfo& disc;    // the job's disc facts
  int logLevel = 1;  // above 8 the tools' lines go to files
  std::string cdrecordPath = "cdrecord";
  std::string mkisofsPath = "mkisofs";
  std::string setSchedulerPath;  // helper for real-time scheduling; empty: none
  CdrecordSettings cdrecord;
  MkisofsSettings mkisofs;
  CdrecordWriteOptions write;  // what and how cdrecord writes
  MkisofsOptions image;        // how the image is made; its multisession
                               // offsets are taken from disc
  /// Noted by the steps that write or copy a disc when they start their
  /// tool (the history's writing time counts from here); 0 before.
  time_t writeStart = 0;
  /// How the medium checks pause between attempts (tests count instead).
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };

 private:
  DriveStatus* writer_;
};

}  // namespace kelvane
