// The drive side of the burn jobs: reserving writers and readers through
// their queues, waiting for a disc, the medium checks and the tray.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/UniqueFd.h"
#include "config/Config.h"
#include "engine/Cdrecord.h"
#include "engine/DriveStatus.h"
#include "engine/Media.h"
#include "engine/ToolJob.h"
#include "server/ClientReporter.h"
#include "client/Engine.h"
#include "server/Server.h"

namespace kelvane {
namespace {

// Also bounds how late an expired deadline is noticed, apart from the time the disc check itself
// takes.
constexpr auto kMediumPoll = std::chrono::seconds(5);

void replaceFirst(std::string* line, const std::string& placeholder, const std::string& value) {
  size_t pos = line->find(placeholder);
  if (pos != std::string::npos) line->replace(pos, placeholder.size(), value);
}

}  // namespace

// Works on its own copy of the line. With 10 minutes and writer 2, "Writer $writerNo: %d min"
// becomes "Writer 2: 10 min". The writer number counts from 1, so callers add one to the index.
std::string Server::reservationLine(std::string line, int minutes, int writerNo,
                                    const std::string& writerType) {
  // The type text comes from the drive: filled in last, so that nothing in
  // it is taken for a placeholder.
  replaceFirst(&line, "%d", std::to_string(minutes));
  replaceFirst(&line, "$reservedMinutes", std::to_string(minutes));
  replaceFirst(&line, "$writerNo", std::to_string(writerNo));
  replaceFirst(&line, "$writerType", writerType);
  return line;
}

DriveHolder Server::holder() const {
  return {id_, clientUserNameForStatus() + "@" + peerName_, Media::byValue(options_.medium).word};
}

void Server::reserveWriter() {
  // Drives beyond the size of the status table are left out, as they would have no entry to claim.
  const int writers = static_cast<int>(std::min<size_t>(config_.writers.size(),
                                                        DriveStatusTable::kEntries));
  if (writers == 0) throw Exception("no CD writer configured");
  // The limit is one less than the number of drives: with two writers it is 1. A result other than
  // 0 means that the wait was given up.
  if (waitForService(engine_.writerQueue(), writers - 1) != 0)
    throw Exception("waiting for writer cancelled");
  // Kept in a local until it is known to be valid, so a failed claim leaves writer_ unchanged and
  // a later releaseWriter() does not act on it.
  int writer = writers_.claimFree(writers, holder());
  if (writer < 0) throw Exception("no free CD writer");
  writer_ = writer;
}

void Server::showMediumInWriter(const std::string& medium) {
  if (writer_ >= 0) writers_.setMedium(writer_, medium);
}

// Follows the same steps as reserveWriter(), with the readers' own queue and status table.
void Server::reserveReader() {
  const int readers = static_cast<int>(std::min<size_t>(config_.readers.size(),
                                                        DriveStatusTable::kEntries));
  if (readers == 0) throw Exception("not supported");
  if (waitForService(engine_.readerQueue(), readers - 1) != 0)
    throw Exception("waiting for reader cancelled");
  int reader = readers_.claimFree(readers, holder());
  if (reader < 0) throw Exception("no free CD-ROM drive");
  reader_ = reader;
}

// May be called without a claimed writer or twice in a row: the index goes back to -1, and a
// negative index returns at once.
void Server::releaseWriter() {
  if (writer_ < 0) return;
  writers_.release(writer_);
  writer_ = -1;
}

void Server::releaseReader() {
  if (reader_ < 0) return;
  readers_.release(reader_);
  reader_ = -1;
}

void Server::waitForMedium() {
  if (config_.ejectOnReservation) ejectWriter();

  const WriterDevice& device = config_.writers.at(static_cast<size_t>(writer_));
  if (UniqueFile text = openFile(config_.waitForCDFile(), "re")) {
    char piece[kMaxLine + 1];
    while (fgets(piece, sizeof piece, text.get())) {
      piece[strcspn(piece, "\n")] = '\0';
      toClient("INFO",
               reservationLine(piece, config_.waitForCD, writer_ + 1, device.type));
    }
  } else {
    toClient("INFO", "Please insert a CD-R(W)!");
  }

  if (options_.burnOffline) {
    sendOK("burning offline");
    setSilent();
  } else {
    report(JobStage::kWriterReserved);
  }

  DriveStatus& status = writers_[writer_];
  const time_t deadline = time(nullptr) + static_cast<time_t>(config_.waitForCD) * 60;
  status.deadline = deadline;
  status.state = kDriveReserved;
  Log::get().log(2, "writer reserved - waiting for CD");

  bool cancelled = false, timedOut = false;
  while (noDisc(true)) {
    if (cancelled || timedOut) break;
    if (options_.burnOffline)
      std::this_thread::sleep_for(kMediumPoll);
    else
      cancelled = inputWithin(kMediumPoll);
    timedOut = time(nullptr) > deadline;
  }
  if (cancelled || timedOut) {
    loadWriter();
    throw Exception(cancelled ? "reservation cancelled" : "reservation timeout");
  }
  report(JobStage::kDiscDetected);
  discInfo_.reset();
}

bool Server::noDisc(bool ejectIfAbsent) {
  ClientReporter reporter(*this);
  ToolJob job = toolJob(reporter, false);
  // The namespace is spelled out because the plain name would find this member function instead.
  // The wrappers below do the same.
  return kelvane::noDisc(job, ejectIfAbsent);
}

void Server::readTOC() {
  ClientReporter reporter(*this);
  ToolJob job = toolJob(reporter, false);
  kelvane::readTOC(job);
}

void Server::readATIP() {
  ClientReporter reporter(*this);
  ToolJob job = toolJob(reporter, false);
  kelvane::readATIP(job);
}

void Server::readMsinfo() {
  ClientReporter reporter(*this);
  ToolJob job = toolJob(reporter, false);
  kelvane::readMsinfo(job);
}

void Server::ejectWriter() {
  ClientReporter reporter(*this);
  ToolJob job = toolJob(reporter, false);
  ejectDrive(job, job.write.device);
}

void Server::loadWriter() {
  ClientReporter reporter(*this);
  ToolJob job = toolJob(reporter, false);
  loadDrive(job, job.write.device);
}

// Does nothing without a claimed reader. The device comes from the configuration, since the job's
// own write device is the writer.
void Server::ejectReader() {
  if (reader_ < 0) return;
  ClientReporter reporter(*this);
  ToolJob job = toolJob(reporter, false);
  ejectDrive(job, config_.readers.at(static_cast<size_t>(reader_)).device);
}

// Has to run before releaseWriter(), because writer_ selects the image file; with no writer
// claimed it returns without touching any.
void Server::clearImage() {
  if (writer_ < 0 || !config_.removeSessions || config_.imageOnTheFly) return;
  const std::string& image = config_.writers.at(static_cast<size_t>(writer_)).imageFile;
  if (image.empty()) return;
  // Emptied, not removed: the store keeps the file as the writer's reserve.
  UniqueFd fd(open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

}  // namespace kelvane
