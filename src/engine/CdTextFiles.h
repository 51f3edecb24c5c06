// CdTextFiles: what cdrecord reads the CD-TEXT of an audio write from: with
// "-useinfo -text" it takes each track's text from the ".inf" file beside
// the track's file (same name, suffix ".inf"). The session directory cannot
// hold them (its track iteration would take them for tracks), so they go
// into a directory of their own, each with a link of the track's name to
// the track file, and cdrecord is given the links. Made by the writing step
// on its thread for the length of one write; the destructor removes the
// directory and everything in it.
#pragma once

#include <string>
#include <vector>

#include "engine/CdText.h"

namespace kelvane {

class CdTextFiles {
 public:
  /// Makes dir (replacing what an earlier write left there) with a link and
  /// an ".inf" file for each of tracks (audio files in disc order), the text
  /// in its disc form. Throws Exception naming the file that cannot be made.
  CdTextFiles(std::string dir, const std::vector<std::string>& tracks, const CdText& text);
  ~CdTextFiles();
  CdTextFiles(const CdTextFiles&) = delete;
  CdTextFiles& operator=(const CdTextFiles&) = delete;

  /// The path cdrecord gets for track: its link in dir.
  static std::string linkPath(const std::string& dir, const std::string& track);
  /// The ".inf" text of track index (0 for the first) of disc, a text
  /// already in its disc form, for a track of pcmBytes bytes of CD audio
  /// starting startSector sectors after the first.
  static std::string infText(const CdText& disc, size_t index, long long pcmBytes, long long startSector);

 private:
  std::string dir_;
};

}  // namespace kelvane
