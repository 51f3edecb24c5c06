#include "engine/ToolJob.h"

#include "config/Config.h"

namespace kelvane {

void ToolJob::configure(const Config& config) {
  logLevel = config.logLevel;
  cdrecordPath = config.getActiveValue("cdrecordPath");
  mkisofsPath = config.getActiveValue("mkisofsPath");
  setSchedulerPath = config.getActiveValue("setSchedulerPath");
  cdrecord.cdrecordArgs = config.cdrecordArgs;
  cdrecord.overburnSupportArgs = config.getActiveValue("overburnSupportArgs");
  cdrecord.burnProof = config.burnProof;
  cdrecord.laser = config.laser;
  cdrecord.gracetime = std::nullopt;
  if (!config.isUnset("gracetime")) cdrecord.gracetime = config.getActiveInt("gracetime");
  cdrecord.imageOnTheFly = config.imageOnTheFly;
  mkisofs.mkisofsArgs = config.mkisofsArgs;
  mkisofs.imageOnTheFly = config.imageOnTheFly;
  mkisofs.defaultFilesDir = config.defaultFilesDir;
  mkisofs.organization = config.organization;
}

}  // namespace kelvane
