/*
 * Extends the protocol handler with DVD work: it checks the first configured writer, blanks media
 * and hands the session's first track to growisofs. Blanking goes by the medium the client chose,
 * whereas writing prefers what the drive reports. Both need a writer reserved on this connection,
 * and what a write learns about a blank disc is carried over to the next one.
 */
#include "server/DVDplusRW.h"

#include <sys/stat.h>

#include "base/Exception.h"
#include "config/Config.h"
#include "engine/Growisofs.h"
#include "engine/Media.h"
#include "engine/ToolJob.h"
#include "server/ClientReporter.h"
#include "store/Session.h"

namespace kelvane {

DVDplusRW::DVDplusRW(Socket& socket, const Services& services) : Server(socket, services) {}

DVDplusRW::DVDplusRW(ClientChannel& channel, const Services& services) : Server(channel, services) {}

void DVDplusRW::checkDVDWriter() {
  const Config& config = this->config();
  if (config.writers.empty())
    throw Exception("unknown does not seem to be a DVD+RW writer");
  const WriterDevice& writer = config.writers.front();
  if (!writer.inquired) throw Exception(writer.type + " does not seem to be a DVD+RW writer");
}

// A negative writer() means that none is reserved; an index beyond the configured writers makes
// at() throw std::out_of_range.
std::string DVDplusRW::writerRawDevice() const {
  if (writer() < 0) throw Exception("no CD writer reserved");
  return config().writers.at(static_cast<size_t>(writer())).rawDevice;
}

void DVDplusRW::run_cdrecordBlank(const std::string& mode) {
  const MediumKind& medium = Media::byValue(options().medium);
  // The base version needs its qualified name: a plain call would come back to this override
  // without end.
  if (!medium.growisofs || !medium.erasable) {
    Server::run_cdrecordBlank(mode);
    return;
  }
  // cdrecord lists its modes for "help" and fails; growisofs would write an
  // empty file system instead, so anything else is refused here.
  if (mode != "all" && mode != "fast" && mode != "session")
    throw Exception(std::string("blank: use all, fast or session for a ") + medium.word);
  ClientReporter reporter(*this);
  ToolJob job = toolJob(reporter);
  run_growisofsBlank(job, DVDSettings::fromConfig(config()), writerRawDevice(), mode,
                     options().laserOff, config().homeDir, medium.blocks);
}

void DVDplusRW::writeDVD() {
  Session* session = this->session();
  std::optional<std::string> track = session ? session->firstTrack() : std::nullopt;
  if (!track) throw Exception("empty session");
  ClientReporter reporter(*this);
  ToolJob job = toolJob(reporter);
  DVDWrite write;
  write.rawDevice = writerRawDevice();
  write.track = *track;
  struct stat st;
  // A path that stat() cannot examine counts as no directory, so the track keeps its own name.
  write.dataTrack = stat(track->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (write.dataTrack) write.track = job.image.dataTrack;  // the planned names' mirror
  write.blankTOC = options().blankTOC;
  write.format = options().format;
  write.dvdVideo = options().DVDVideo;
  write.simulate = options().laserOff;
  write.blankDiscSeen = blankDiscSeen_;
  // The drive knows which disc it holds: its kind gives the capacity and
  // whether the disc can be closed, whatever the client chose.
  readATIP();
  // Null for a kind that is not recognised: the client's option then supplies the medium.
  const MediumKind* reported = Media::byReport(discInfo().mediumType);
  if (reported && reported->blocks == 0) reported = nullptr;  // a CD: growisofs will refuse it
  const MediumKind& medium = reported ? *reported : Media::byValue(options().medium);
  if (reported) {
    report(JobText{std::string("medium ") + reported->word});
    showMediumInWriter(reported->word);
  }
  write.blocks = medium.blocks;
  write.closeDisc = medium.sequential && options().closeCD;
  // The flag is copied back on both ways out, as a failed write may be the one that found the disc
  // blank. The qualifier selects the free function; the plain name would find this method.
  try {
    kelvane::writeDVD(job, DVDSettings::fromConfig(config()), write);
  } catch (...) {
    blankDiscSeen_ = write.blankDiscSeen;
    throw;
  }
  blankDiscSeen_ = write.blankDiscSeen;
}

}  // namespace kelvane
