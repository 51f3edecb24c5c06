// The protocol handler's side of the verification and of the DVD+RW
// operations: the engine's steps get the connection's options, its disc
// facts and its client.
#include "base/Exception.h"
#include "config/Config.h"
#include "engine/ToolJob.h"
#include "server/Server.h"

namespace kelvane {

ToolJob Server::writingJob(ToolReporter& reporter) { return toolJob(reporter); }

}  // namespace kelvane
