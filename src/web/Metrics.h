// Metrics: the figures of the status document in the metrics text format
// ("/metrics", version 0.0.4): one HELP and one TYPE line per family, names
// under "kelvane_", label values escaped. Pure function of the figures;
// user names only when the figures carry them (showUsers).
#pragma once

#include <string>
#include <string_view>

#include "web/StatusFigures.h"

namespace kelvane {

class Metrics {
 public:
  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

  /// The whole scrape.
  static std::string exposition(const StatusFigures& figures);
  /// A label value as written between the quotes: UTF-8 with backslash,
  /// double quote and line feed escaped, other control characters as blanks.
  static std::string labelValue(std::string_view text);
};

}  // namespace kelvane
