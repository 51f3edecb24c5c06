// BurnClient: one run of kelvane-burn: connects, identifies and logs in,
// then carries out the subcommand (upload, burn, copy, blank, listings,
// projects) and shows what the server says through a ProgressDisplay.
// Single-threaded; one object per run. Failures throw ClientError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelvane-burn/BurnConnection.h"
#include "kelvane-burn/CommandLine.h"
#include "kelvane-burn/ProgressDisplay.h"
#include "kelvane-burn/ProgressTracker.h"

namespace kelvane::burn {

/// One file or directory to upload.
struct UploadEntry {
  std::string local;   // path on this machine
  std::string remote;  // name inside the session's data track
  bool directory = false;
  unsigned mode = 0;  // permission bits (rwx for user, group, others)
  long long mtime = 0;
  uint64_t size = 0;
};

/// The entries to upload for the paths: a directory's contents go to the
/// top of the data track, a file under its own name. Within a directory files
/// come first and the directory itself after its contents, so that its time
/// is set when nothing more goes into it. Links are followed; links back to a
/// directory above and entries that are neither files nor directories are
/// left out and named in *skipped. Throws ClientError kLocalError when a
/// path cannot be read.
std::vector<UploadEntry> collectUploads(const std::vector<std::string>& paths,
                                        std::vector<std::string>* skipped);

class BurnClient {
 public:
  /// REQUIRES: options.password is filled in when options.user is set.
  BurnClient(const Options& options, ProgressDisplay& display);

  /// Runs the subcommand; returns normally when the server answered OK.
  void run();

 private:
  void connect(Job job, int copies);
  void identify();
  Reply must(const std::string& line, const std::string& context);
  Reply mustWithData(const std::string& line, std::string_view data, const std::string& context);
  Reply check(const Reply& reply, const std::string& context);
  std::string arg(const std::string& text) const;

  void openSession();
  void applyOptions();
  /// The CD-TEXT options, for the open session's audio disc.
  void applyCdText();
  void uploadPaths(const std::vector<std::string>& paths);
  void uploadTracks(const std::vector<std::string>& files, bool image);
  void uploadFile(const UploadEntry& entry, uint64_t& done);
  /// Sends the job's command and shows its final line; afterJob (told
  /// whether the job succeeded) runs once the reply is in, before the line.
  void finishJob(const std::string& line, const std::function<void(bool)>& afterJob = {});
  /// After a data burn: fetches the receipt when --receipt or --check asks
  /// for it, saves it and checks it against the files uploaded.
  void takeReceipt(bool jobSucceeded);
  /// Shows a check's lines; false when something differs.
  bool showCheck(const std::string& receipt, const std::vector<std::pair<std::string, std::string>>& files);
  /// The check command: a saved receipt against local paths, offline.
  void checkSaved();

  void burnData(const std::vector<std::string>& paths);
  void burnAudio(const std::vector<std::string>& files);
  void burnImage(const std::string& file);
  void upload();
  void copy();
  void blank();
  void listSessions();
  void listProjects();
  void saveProject();
  void loadProject(std::string* kind, std::vector<std::string>* paths);
  void registerAccount();
  void quit();

  void onLine(const std::string& line);

  const Options& options_;
  ProgressDisplay& display_;
  std::unique_ptr<ProgressTracker> tracker_;
  std::unique_ptr<BurnConnection> connection_;
  std::vector<std::string> hints_;  // the HINT texts of the last command
  bool jobRunning_ = false;         // a burn, copy or blank awaits its final reply
  // The files of this run's upload, (name in the data track, local path).
  std::vector<std::pair<std::string, std::string>> uploaded_;
  bool checkFailed_ = false;  // the receipt did not match (the run ends with kCheckFailed)
};

/// The kind of putTrack for an audio file, from its name: "wav", "mp3" or
/// "ogg" (any case of the extension); empty for other names.
std::string audioKind(const std::string& path);

}  // namespace kelvane::burn
