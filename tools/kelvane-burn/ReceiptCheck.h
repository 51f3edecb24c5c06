// ReceiptCheck: a receipt of the server (the JSON document of a data burn)
// held against the local files it was burnt from: each local file's SHA-256
// against the checksum the server took while it arrived, and the files the
// server found different when it read the disc back. Reads the local files;
// one call per check, any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kelvane::burn {

struct ReceiptCheck {
  int matched = 0;                    // local files whose checksum the receipt has
  std::vector<std::string> problems;  // one line each, for the user
  bool verified = false;              // the receipt says every disc was read back and matched
  std::string volumeID;

  bool ok() const { return problems.empty(); }
};

/// Compares the receipt document receipt with the local files, given as
/// (path on the disc, local path) pairs. Throws ClientError kLocalError when
/// the document is no receipt or a local file cannot be read.
ReceiptCheck checkReceipt(const std::string& receipt,
                          const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace kelvane::burn
