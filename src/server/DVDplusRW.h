// DVDplusRW: the protocol handler every connection uses, a Server that also
// writes, formats and blanks DVD+RW media with growisofs and dvd+rw-format.
// Lives on its connection's thread like the Server.
#pragma once

#include <string>

#include "server/Server.h"

namespace kelvane {

class DVDplusRW : public Server {
 public:
  /// Greets the client on the socket (see Server).
  DVDplusRW(Socket& socket, const Services& services);
  /// Greets the client on channel (see Server).
  DVDplusRW(ClientChannel& channel, const Services& services);

  /// Throws "<type> does not seem to be a DVD+RW writer" when the first
  /// writer did not answer the inquiry at start.
  void checkDVDWriter() override;
  /// DVD+RW: blank with growisofs; any other medium: the cdrecord blank.
  void run_cdrecordBlank(const std::string& mode) override;
  /// Formats if asked, then writes the session with growisofs.
  void writeDVD() override;

 private:
  /// The reserved writer's device file. Throws when none is reserved.
  std::string writerRawDevice() const;

  bool blankDiscSeen_ = false;  // a failed write found the disc blank
};

}  // namespace kelvane
