// The tool runs of the burn jobs on the reserved drives: the image, writing,
// copying and blanking. The engine runs the tools; this side gives them the
// connection's options, its disc facts and its client.
#include <sys/stat.h>

#include "base/Exception.h"
#include "config/Config.h"
#include "engine/Cdrecord.h"
#include "engine/DriveStatus.h"
#include "engine/Mkisofs.h"
#include "engine/ToolJob.h"
#include "server/ClientReporter.h"
#include "server/Server.h"
#include "store/Session.h"

namespace kelvane {
namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The history's writing time counts from the start of the writing tool:
// whatever way a step ends, the time it noted becomes the job's.
class KeepWriteStart {
 public:
  KeepWriteStart(const ToolJob& job, time_t& writeStart) : job_(job), writeStart_(writeStart) {}
  ~KeepWriteStart() {
    if (job_.writeStart != 0) writeStart_ = job_.writeStart;
  }

 private:
  const ToolJob& job_;
  time_t& writeStart_;
};

}  // namespace

ToolJob Server::toolJob(ToolReporter& reporter, bool withTracks) {
  // Without a reserved writer (the reader's tray) the first entry stands in;
  // nothing that runs then touches it.
  DriveStatus& status = writers_[writer_ >= 0 ? writer_ : 0];
  ToolJob job(reporter, status, discInfo_);
  job.configure(config_);

  if (writer_ >= 0) {
    const WriterDevice& device = config_.writers.at(static_cast<size_t>(writer_));
    job.write.device = device.device;
    job.write.imageFile = device.imageFile;
    job.image.imageFile = device.imageFile;
    job.image.writerDevice = device.device;
    job.image.writerRawDevice = device.rawDevice;
  }
  job.write.speed = options_.speed;
  job.write.overburn = options_.overburn;
  job.write.simulate = options_.laserOff;
  job.write.closeCD = options_.closeCD;
  job.write.dao = options_.DAO;

  if (session_ && withTracks) {
    if (std::optional<std::string> track = session_->firstTrack()) {
      job.write.dataSession = isDirectory(*track);
      job.image.dataTrack = *track;
      if (discNames_ && job.write.dataSession) {
        // The names planned for the disc: the tool starts in their mirror.
        job.image.dataTrack = discNames_->root();
        job.image.hideList = discNames_->hideList();
        job.image.hideJolietList = discNames_->hideJolietList();
      }
      if (!job.write.dataSession) {
        for (; track; track = session_->nextTrack()) job.write.tracks.push_back(*track);
      }
    }
  }
  job.image.bootImage = options_.bootImage.value_or("");
  job.image.hfs = options_.HFS;
  job.image.joliet = options_.joliet;
  job.image.rockRidge = options_.rockRidge;
  job.image.volumeID = options_.volumeID.value_or("");
  job.image.isCDR = options_.medium == kMediumCD;
  job.image.blankTOC = options_.blankTOC;
  job.image.hideContents = options_.hideContents;
  job.image.userName = user_;
  job.image.burnStart = burnStart_;
  return job;
}

void Server::run_mkisofs() {
  ClientReporter reporter(*this);
  ToolJob job = toolJob(reporter);
  kelvane::run_mkisofs(job);
}

void Server::run_cdrecord2() {
  ClientReporter reporter(*this);
  ToolJob job = toolJob(reporter);
  KeepWriteStart keep(job, writeStart_);
  kelvane::run_cdrecord2(job);
}

void Server::writeCD() {
  ClientReporter reporter(*this);
  ToolJob job = toolJob(reporter);
  KeepWriteStart keep(job, writeStart_);
  // A retry as a closing write leaves the disc closed: the option follows.
  try {
    kelvane::writeCD(job);
  } catch (...) {
    options_.closeCD = job.write.closeCD;
    throw;
  }
  options_.closeCD = job.write.closeCD;
}

void Server::run_cdrecordCopy() {
  ClientReporter reporter(*this);
  ToolJob job = toolJob(reporter, false);
  KeepWriteStart keep(job, writeStart_);
  kelvane::run_cdrecordCopy(job, config_.readers.at(static_cast<size_t>(reader_)).rawDevice);
}

void Server::run_cdrecordBlank(const std::string& mode) {
  ClientReporter reporter(*this);
  ToolJob job = toolJob(reporter, false);
  kelvane::run_cdrecordBlank(job, mode);
}

}  // namespace kelvane
