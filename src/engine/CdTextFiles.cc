/*
 * Lays out a directory of links and ".inf" files for one audio write and removes it afterwards.
 * The constructor converts the text once, then walks the tracks in disc order, carrying the start
 * sector from one to the next, and infText formats each file. linkPath only computes a name, so it
 * needs no existing directory.
 */
#include "engine/CdTextFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/Exception.h"
#include "base/FileText.h"
#include "base/Format.h"
#include "base/UniqueFd.h"

namespace kelvane {
namespace {

constexpr long long kSectorBytes = 2352;  // one CD audio sector: 1/75 s
constexpr long long kWavHeaderBytes = 44;

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "a.b.wav" gives "a.b"; a name whose only dot comes first, such as ".wav", stays whole.
std::string withoutSuffix(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

/// A value as the ".inf" files quote it. The reader takes what stands
/// between the first and the last quote, so a quote inside stays.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

long long pcmBytesOf(const std::string& track) {
  struct stat st;
  // A missing or too short file counts as no audio instead of failing.
  if (::stat(track.c_str(), &st) != 0 || st.st_size < kWavHeaderBytes) return 0;
  return static_cast<long long>(st.st_size) - kWavHeaderBytes;
}

}  // namespace

CdTextFiles::CdTextFiles(std::string dir, const std::vector<std::string>& tracks, const CdText& text)
    : dir_(std::move(dir)) {
  std::error_code ec;
  // The error is dropped because a directory that is still there makes mkdir fail below.
  std::filesystem::remove_all(dir_, ec);
  if (::mkdir(dir_.c_str(), 0700) != 0) throw Exception::fromErrno("cannot make " + dir_);
  const CdText disc = text.onDisc();
  long long start = 0;
  for (size_t i = 0; i < tracks.size(); ++i) {
    const std::string link = linkPath(dir_, tracks[i]);
    // The target is stored as given, so a relative track path would be resolved from dir_.
    if (::symlink(tracks[i].c_str(), link.c_str()) != 0) throw Exception::fromErrno("cannot link " + link);
    const std::string inf = dir_ + "/" + withoutSuffix(baseName(tracks[i])) + ".inf";
    // With O_EXCL, two tracks differing only in suffix end in an exception, not in one overwriting
    // the other's text.
    UniqueFd fd(::open(inf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    const long long bytes = pcmBytesOf(tracks[i]);
    if (!fd || !writeAll(fd.get(), infText(disc, i, bytes, start)))
      throw Exception::fromErrno("cannot write " + inf);
    // Rounds up to whole sectors: 7064 bytes are 3 sectors and 8 bytes, so the next track starts 4
    // later.
    start += (bytes + kSectorBytes - 1) / kSectorBytes;
  }
}

CdTextFiles::~CdTextFiles() {
  std::error_code ec;
  // The error_code form, since a destructor must not throw.
  std::filesystem::remove_all(dir_, ec);
}

std::string CdTextFiles::linkPath(const std::string& dir, const std::string& track) {
  return dir + "/" + baseName(track);
}

std::string CdTextFiles::infText(const CdText& disc, size_t index, long long pcmBytes,
                                 long long startSector) {
  // The text may name fewer tracks than there are files; the rest get empty fields.
  const CdTextTrack track = index < disc.tracks.size() ? disc.tracks[index] : CdTextTrack{};
  std::string s =
      strprintf("# CD-TEXT and layout of track %zu, written by Kelvane for cdrecord -useinfo\n", index + 1);
  s += "Albumperformer=\t" + quoted(disc.albumPerformer) + "\n";
  s += "Performer=\t" + quoted(track.performer) + "\n";
  s += "Albumtitle=\t" + quoted(disc.albumTitle) + "\n";
  s += "Tracktitle=\t" + quoted(track.title) + "\n";
  s += strprintf("Tracknumber=\t%zu\n", index + 1);
  s += strprintf("Trackstart=\t%lld\n", startSector);
  s += "# track length in sectors (1/75 seconds each), rest samples\n";
  // Four bytes make one 16-bit stereo sample: 7064 bytes give "3, 2".
  s += strprintf("Tracklength=\t%lld, %lld\n", pcmBytes / kSectorBytes, pcmBytes % kSectorBytes / 4);
  s += "Pre-emphasis=\tno\nChannels=\t2\nCopy_permitted=\tno\nEndianess=\tlittle\n";
  s += "# index list\nIndex=\t\t0\nIndex0=\t\t-1\n";
  return s;
}

}  // namespace kelvane
