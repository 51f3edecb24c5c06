// DiscNames: the names a data track gets on the disc. Rock Ridge takes a
// name as it is stored (UTF-8). Joliet holds at most 103 UCS-2 characters of
// the Basic Multilingual Plane per name (with the image tool's long form)
// and never two equal names in a directory; the image tool cuts or breaks a
// name that does not fit and then fails the whole image on the duplicate
// this makes. So the track is looked at first, and every name that Joliet
// cannot hold as it is gets a Joliet name of its own: cut to fit (keeping
// its extension) or with the characters Joliet lacks as "_", and made
// unique in its directory with "~2", "~3" ... before the extension.
//
// The image tool has no way to give one file two names, but it hides
// entries from one name space by their path. When some name needs a change,
// a mirror of the track is built in a work directory of the caller's:
// directories as directories (with their times), files as symbolic links to
// the originals (the tool follows links, and writes the data once); beside
// each changed entry a second link with its Joliet name. The lists hide the
// original from Joliet and the second link from ISO 9660 and Rock Ridge.
// Names stored as Latin-1 bytes by older versions (bytes that are no valid
// UTF-8) are read as Latin-1 and get their UTF-8 name in both name spaces.
//
// Made and used on one connection thread; removes its mirror when destroyed.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kelvane {

class DiscNames {
 public:
  /// Longest Joliet name the image tool writes (UCS-2 characters).
  static constexpr size_t kMaxJoliet = 103;

  struct Change {
    enum class Kind { kShortened, kReplaced, kRenamed, kLatin1 };
    Kind kind;
    std::string path;     // the Rock Ridge path in the track (UTF-8)
    std::string shownAs;  // the Joliet path (kLatin1: the path as read)
  };

  /// Scans dataTrack. joliet: the disc gets Joliet names. When a mirror is
  /// needed it is made in workDir/tree (workDir is emptied first and made
  /// if missing). Throws Exception when the mirror cannot be made.
  DiscNames(const std::string& dataTrack, const std::string& workDir, bool joliet);
  ~DiscNames();
  DiscNames(const DiscNames&) = delete;
  DiscNames& operator=(const DiscNames&) = delete;

  /// The directory the image tool starts in: the mirror, or dataTrack.
  const std::string& root() const { return root_; }
  /// The tree to compare the written disc with (its Rock Ridge names): the
  /// data track, or for a track with Latin-1 names a mirror of it without
  /// the Joliet names.
  const std::string& verifyRoot() const { return verifyRoot_; }
  /// Files of patterns for "-hide-list" and "-hide-joliet-list"; empty
  /// when there is no mirror.
  const std::string& hideList() const { return hideList_; }
  const std::string& hideJolietList() const { return hideJolietList_; }
  /// Every name that shows differently on the disc, in the track's order.
  const std::vector<Change>& changes() const { return changes_; }

  /// One line for the user: "Joliet name shortened: <path> -> <Joliet
  /// path>" (or "changed", "made unique"), "name read as Latin-1: <path>",
  /// with each name passed through show.
  static std::string describe(const Change& change,
                              const std::function<std::string(const std::string&)>& show);

  /// The Joliet form the image tool makes of a name by itself: its
  /// characters, with "*", "/", ":", ";", "?", "\" and control characters
  /// as "_". Empty when the tool cannot make it as it should (a character
  /// outside the Basic Multilingual Plane, or more than kMaxJoliet).
  static std::u16string toolJolietName(const std::string& utf8);

 private:
  struct Node;
  void scan(Node& dir, int depth);
  void plan(Node& dir, const std::string& rrPath, const std::string& jolietPath);
  void build(const Node& dir, const std::string& mirror, const std::string& rrWalk,
             const std::string& jolietWalk, bool withJoliet);

  std::string workDir_;
  std::string root_;
  std::string verifyRoot_;
  std::string hideList_;
  std::string hideJolietList_;
  std::vector<Change> changes_;
  std::string hidden_;  // the patterns, one a line
  std::string hiddenJoliet_;
  bool joliet_;
  bool needsMirror_ = false;
  bool latin1_ = false;  // some name was read as Latin-1
};

}  // namespace kelvane
