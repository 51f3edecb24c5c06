// Verify: the comparison of a written disc with its source by the verify
// tool (verifyPath) after a session or a copy: its arguments, the reading of
// its progress and error lines, and the decision. Runs on the connection's
// thread that holds the writer; nothing is shared.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/DiscInfo.h"

namespace kelvane {

class Config;
struct ToolJob;

/// The configuration values of a verification.
struct VerifySettings {
  std::string verifyPath = "KLVverify";
  std::optional<int> maxVerifySpeed;  // nullopt while the item is unset
  bool laser = true;                  // off: every write is a simulation

  static VerifySettings fromConfig(const Config& config);
};

/// What was written and where the source is.
struct VerifySource {
  bool simulate = false;        // the client switched the laser off
  bool sessionOpen = false;     // a session job (else a copy)
  std::string firstTrack;       // the session's first track (session job)
  std::string readerRawDevice;  // the master's device (copy job)
  std::string writerRawDevice;
};

/// What the verify tool read back of a data track's files: the digest of
/// each file by its path on the disc, and the disc's volume ID.
struct DiscDigests {
  std::map<std::string, std::string> sha256;
  std::optional<std::string> volumeID;
  /// Takes a line "sha256 <digest> <path>" or "volume ID <text>" of the
  /// tool; false for any other line.
  bool take(const std::string& line);
};

class Verify {
 public:
  /// The tool's arguments: optional "maxSpeed=%d", "sha256" when the files'
  /// digests are wanted, the source, the device.
  static std::vector<std::string> args(const VerifySettings& settings, const std::string& source,
                                       const std::string& writerRawDevice, bool digests = false);
  /// Whether the written disc is compared at all: not after a simulated
  /// write, and of a session only its data track or an image (".iso").
  static bool wanted(const VerifySettings& settings, const VerifySource& source);
  /// Percent done after mb megabytes, measured against the data written
  /// (blocks current - blocks remaining); 100 MB when that is unknown.
  static int percent(const DiscInfo& disc, long mb);
  /// The megabytes at the start of a progress line ("12 MB compared").
  static std::optional<long> progressMB(const std::string& line);
};

/// Compares the disc in the reserved writer with its source: reloads the
/// writer, runs the tool and reports "verifying", "percentDone" hints (100
/// once the disc matched) and every line as "KLVverify". Throws "<n> verify errors" when a data track
/// differs, else the tool's last line when it fails. With digests, the tool
/// also reads back the digest of every file of a data track into it (its
/// lines are not sent: they are the receipt's); filled as far as it got
/// when verify throws.
void verify(ToolJob& job, const VerifySettings& settings, const VerifySource& source,
            DiscDigests* digests = nullptr);

}  // namespace kelvane
