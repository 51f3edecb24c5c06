// Receipt: the record of a data burn that its user can check afterwards:
// every file of the data track with its size and the SHA-256 checksum taken
// while it arrived, the disc's volume ID, the drive, the time and, for each
// disc written, whether it was read back and which files differ from their
// checksums. A JSON document (json(), README "The receipt"); written for a
// client to fetch, into the history's "receipts" file and beside a job's
// log by whoever ran the job (writeFile). Plain values; one thread at a time.
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace kelvane {

class FileSums;

struct ReceiptFile {
  std::string path;  // in the data track, as on the disc (UTF-8)
  long long size = 0;
  std::string sha256;   // empty: not known (an upload broken off, a session of an older version)
  bool linked = false;  // a file of the export directory
};

struct ReceiptDisc {
  static constexpr const char* kPassed = "passed";    // read back, every file as its checksum says
  static constexpr const char* kFailed = "failed";    // read back with differences, or unreadable
  static constexpr const char* kOff = "off";          // the client did not ask for verification
  static constexpr const char* kSkipped = "skipped";  // asked, but nothing was read back

  int copy = 1;
  time_t time = 0;     // when the disc was done
  std::string result;  // "OK" or the error the job ended with
  std::string verification = kOff;
  std::vector<std::string> differs;  // paths of files that differ or were not read back
};

class Receipt {
 public:
  /// The files of the data track at trackPath (a directory of the session
  /// whose sums keys begin with trackKey + "/"), found as the image tool
  /// finds them (links followed); each with its checksum and the size it
  /// had then from sums (a file without one: its size now).
  static Receipt forDataTrack(const std::string& trackPath, const std::string& trackKey,
                              const FileSums& sums);

  /// The paths of the files with a checksum that the digests read back
  /// from a disc (by path) do not match or lack.
  std::vector<std::string> differing(const std::map<std::string, std::string>& discDigests) const;
  /// True when a disc was written and every disc passed its verification.
  bool verified() const;
  /// The document, indented, a file per line, ending in a line feed.
  std::string json() const;
  /// The same on one line (for the history's "receipts" file).
  std::string jsonLine() const;
  /// Writes json() to path (as path + ".new", then renamed). Throws
  /// Exception naming the file when it cannot be written.
  void writeFile(const std::string& path) const;

  std::string volumeID;  // the disc's when it was read back, else the one asked for
  int driveNumber = 0;   // the writer's number (1 for the first)
  std::string driveAddress;
  std::string driveType;
  std::string user;
  std::string medium;
  time_t time = 0;  // when the job ended
  std::vector<ReceiptFile> files;
  std::vector<ReceiptDisc> discs;

 private:
  std::string document(bool indented) const;
};

}  // namespace kelvane
