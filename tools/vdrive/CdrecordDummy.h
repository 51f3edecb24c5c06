// CdrecordDummy: the writing tool of the simulated drives. It answers every
// invocation the server makes of its CD writing tool (bus scan, inquiry with
// the TEST UNIT READY trace, TOC, ATIP, multisession info, eject and load,
// writing data and audio tracks, blanking, version and help) with output
// formatted like the real tool's, and records on the DriveSet what a real
// drive would have burnt. One object per process run; single-threaded.
#pragma once

#include <string>
#include <vector>

#include "vdrive/DriveSet.h"

namespace kelvane::vdrive {

class CdrecordDummy {
 public:
  /// programName labels the messages ("name: text"), as the real tool does.
  CdrecordDummy(DriveSet& drives, std::string programName);

  /// Runs one invocation (arguments without the program). Output goes to
  /// standard output, messages to standard error; the image of a track "-"
  /// comes from standard input. Returns the exit status.
  int run(const std::vector<std::string>& args);

  /// The first line of "-version".
  static std::string versionLine();

 private:
  enum class Action {
    None,
    Version,
    Help,
    Scanbus,
    Inquiry,
    Capabilities,
    Toc,
    Atip,
    Msinfo,
    Eject,
    Load,
    Write
  };
  enum class Mode { Unset, Data, Audio };

  struct TrackArg {
    std::string path;  // "-" for standard input
    bool audio = false;
    bool pad = false;      // -pad: pad data tracks by 15 sectors, audio to whole sectors
    long padBlocks = 0;    // padsize=
    long long tsize = -1;  // tsize= in bytes, -1 when not given
    bool isosize = false;
  };

  struct Options {
    Action action = Action::None;
    std::string dev;
    int scsiVerbose = 0;
    int speed = 0;
    int gracetime = -1;
    std::string blank;
    bool dummy = false;
    bool multi = false;
    bool dao = false;
    bool waiti = false;
    bool overburn = false;
    bool eject = false;
    bool useinfo = false;  // read each audio track's ".inf" file
    bool text = false;     // write CD-TEXT from them
    std::vector<TrackArg> tracks;
  };

  struct Source;
  struct SenseData;
  struct WriteRun;

  Options parse(const std::vector<std::string>& args);
  int scanbus();
  int inquiry(const Options& o);
  int capabilities(const Options& o);
  int toc(const Options& o);
  int atip(const Options& o);
  int msinfo(const Options& o);
  int trayCommand(const Options& o, bool open);
  int blank(const Options& o);
  int write(const Options& o);
  /// Opens one track's data and finds its size. Throws Exception.
  Source openSource(const TrackArg& arg);
  /// Prints the "Track NN:" and "Total size:" lines; returns the sectors of the session.
  long printTrackPlan(const std::vector<Source>& sources, int track0, bool dao);
  /// Writes one track through the fifo at the simulated speed, onto the
  /// disc image at start (or into pcm for audio); returns the bytes written.
  long long writeTrack(WriteRun& run, Source& s, int number, long start, int pcm);
  /// Writes the tracks one after the other from nwa on; returns them as the disc will hold them.
  std::vector<DiscTrack> writeTracks(WriteRun& run, std::vector<Source>& sources, const VirtualDrive& d,
                                     long nwa, int track0, bool dao);
  void help();
  void blankModes();

  /// Checks TEST UNIT READY on the drive: prints the trace (-V) or the
  /// failure, waits while the drive becomes ready, throws when no disc.
  VirtualDrive unitReady(int index, const Options& o, bool throwIfAbsent);
  void printSenseFailure(const char* command, const std::string& cdb, const SenseData& sense);
  void printInquiry(const VirtualDrive& d);
  void printDriver();
  void printDiscInfo(const VirtualDrive& d);
  void countdown(int seconds, bool dummy, bool wait);
  int requestedSpeed(const VirtualDrive& d, const Options& o) const;
  bool realtime() const { return settings_.realtime; }

  void line(const std::string& text);     // text and a line feed, at once
  void raw(const std::string& text);      // text as it is
  void message(const std::string& text);  // "program: text" on standard error

  DriveSet& drives_;
  std::string program_;
  Settings settings_;
};

}  // namespace kelvane::vdrive
