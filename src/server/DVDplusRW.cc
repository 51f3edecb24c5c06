#include "server/DVDplusRW.h"

#include "base/Exception.h"
#include "config/Config.h"

namespace kelvane {

DVDplusRW::DVDplusRW(Socket& socket) : Server(socket) {}

DVDplusRW::DVDplusRW(Socket& socket, const Config& config, Accounts& accounts)
    : Server(socket, config, accounts) {}

void DVDplusRW::checkDVDWriter() {
  const Config& config = this->config();
  if (config.writers.empty())
    throw Exception("unknown does not seem to be a DVD+RW writer");
  const WriterDevice& writer = config.writers.front();
  if (!writer.inquired) throw Exception(writer.type + " does not seem to be a DVD+RW writer");
}

void DVDplusRW::run_cdrecordBlank(const std::string& mode) {
  if (options().medium == kMediumDVDplusRW)
    throw Exception("DVD+RW blanking is not available yet");
  Server::run_cdrecordBlank(mode);
}

void DVDplusRW::writeDVD() { throw Exception("DVD+RW writing is not available yet"); }

}  // namespace kelvane
