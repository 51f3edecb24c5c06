// StatusJson: the status document "/status.json", one JSON object in the
// shape the README's "Machine-readable status" describes: every member is
// always there, null where there is nothing to show. Pure function of the
// figures; user names only when the figures carry them (showUsers).
#pragma once

#include <string>

#include "web/StatusFigures.h"

namespace kelvane {

class StatusJson {
 public:
  static constexpr const char* kContentType = "application/json";

  /// The document, ending in a line end.
  static std::string document(const StatusFigures& figures);
};

}  // namespace kelvane
