// The protocol handler's side of the verification and of the copies with
// cdrdao: the engine's steps get the connection's drives, options, disc
// facts and client.
#include "base/Exception.h"
#include "config/Config.h"
#include "engine/Cdrdao.h"
#include "engine/ToolJob.h"
#include "engine/Verify.h"
#include "server/ClientReporter.h"
#include "server/Server.h"
#include "store/Session.h"

namespace kelvane {

void Server::verify() {
  ClientReporter reporter(*this);
  ToolJob job = toolJob(reporter);
  VerifySource source;
  source.simulate = options_.laserOff;
  source.writerRawDevice = config_.writers.at(static_cast<size_t>(writer_)).rawDevice;
  if (reader_ >= 0) {
    // A copy is compared with its master, even while a session is open.
    source.readerRawDevice = config_.readers.at(static_cast<size_t>(reader_)).rawDevice;
  } else if (session_) {
    source.sessionOpen = true;
    source.firstTrack = session_->firstTrack().value_or("");
    // A data track is compared under the names it has on the disc.
    if (discNames_) source.firstTrack = discNames_->verifyRoot();
  }
  kelvane::verify(job, VerifySettings::fromConfig(config_), source);
}

void Server::run_cdrdaoCopy() {
  ClientReporter reporter(*this);
  ToolJob job = toolJob(reporter);
  kelvane::run_cdrdaoCopy(job, CdrdaoSettings::fromConfig(config_),
                          config_.readers.at(static_cast<size_t>(reader_)).device);
}

}  // namespace kelvane
