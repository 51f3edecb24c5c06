/*
 * Copies the tool paths and settings from the configuration into the job; what to write and how to
 * make the image are left to the caller.
 */
#include "engine/ToolJob.h"

#include "config/Config.h"

namespace kelvane {

void ToolJob::configure(const Config& config) {
  logLevel = config.logLevel;
  cdrecordPath = config.active(Items::cdrecordPath);
  mkisofsPath = config.active(Items::mkisofsPath);
  setSchedulerPath = config.active(Items::setSchedulerPath);
  cdrecord.cdrecordArgs = config.cdrecordArgs;
  cdrecord.overburnSupportArgs = config.active(Items::overburnSupportArgs);
  cdrecord.burnProof = config.burnProof;
  cdrecord.laser = config.laser;
  // Cleared first, so an unset item leaves no value from an earlier call.
  cdrecord.gracetime = std::nullopt;
  if (!config.isUnset(Items::gracetime)) cdrecord.gracetime = config.active(Items::gracetime);
  cdrecord.imageOnTheFly = config.imageOnTheFly;
  mkisofs.mkisofsArgs = config.mkisofsArgs;
  // The same value as for cdrecord above, so both tools agree.
  mkisofs.imageOnTheFly = config.imageOnTheFly;
  mkisofs.defaultFilesDir = config.defaultFilesDir;
  mkisofs.organization = config.organization;
}

}  // namespace kelvane
