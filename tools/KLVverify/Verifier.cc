#include "KLVverify/Verifier.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/Format.h"
#include "base/Sha256Stream.h"
#include "base/UniqueFd.h"

namespace kelvane::klvverify {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr long long kVolumeDescriptors = 16 * Verifier::kSector;  // byte offset of the first

std::string errnoText(int err) { return strerror(err); }

/// Reads exactly size bytes at offset unless the end comes first; the count
/// read, or -1 with errno set.
ssize_t preadFull(int fd, char* buffer, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t readFull(int fd, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, buffer + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

long long deviceSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (S_ISBLK(st.st_mode)) {
    unsigned long long bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) == 0) return static_cast<long long>(bytes);
    return -1;
  }
  return st.st_size;
}

/// The start of the last session of the CD in a drive (sectors), 0 when the
/// drive does not tell (a DVD, an image file).
long long lastSessionStart(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
  struct cdrom_multisession ms {};
  ms.addr_format = CDROM_LBA;
  if (ioctl(fd, CDROMMULTISESSION, &ms) != 0 || !ms.xa_flag) return 0;
  return ms.addr.lba;
}

void limitSpeed(int fd, int speed) {
  struct stat st;
  if (speed > 0 && fstat(fd, &st) == 0 && S_ISBLK(st.st_mode))
    (void)ioctl(fd, CDROM_SELECT_SPEED, speed);  // a drive that cannot is read as it is
}

/// Sectors of the ISO 9660 file system whose volume descriptors begin at
/// sector start + 16 (the primary volume descriptor's volume space size),
/// or -1 when there is none.
long long volumeSectors(int fd, long long start) {
  char pvd[Verifier::kSector];
  if (preadFull(fd, pvd, sizeof pvd, static_cast<off_t>(start * Verifier::kSector + kVolumeDescriptors)) !=
      static_cast<ssize_t>(sizeof pvd))
    return -1;
  if (pvd[0] != 1 || memcmp(pvd + 1, "CD001", 5) != 0) return -1;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pvd) + 80;  // little-endian copy
  return static_cast<long long>(p[0]) | (static_cast<long long>(p[1]) << 8) |
         (static_cast<long long>(p[2]) << 16) | (static_cast<long long>(p[3]) << 24);
}

// ---- The disc as libarchive reads it ----

/// The disc from sector 0 on, except that the volume descriptors are those of
/// the last session: a later session's file system records absolute sector
/// numbers, so it is read like a file system that begins at sector 0.
struct DiscStream {
  int fd = -1;
  long long pos = 0;
  std::string descriptors;  // the last session's volume descriptors, in place of sector 16 on
  long long size = -1;
  char buffer[kChunk];
  long long errorAt = -1;  // byte offset of a failed read
  int errorNumber = 0;

  void setLastSession(long long sessionStart) {
    if (sessionStart < 0) sessionStart = 0;
    const long long from = sessionStart * Verifier::kSector + kVolumeDescriptors;
    const unsigned long long discSectors =
        size > 0 ? static_cast<unsigned long long>(size) / Verifier::kSector : 0;
    char vd[Verifier::kSector];
    for (int i = 0; i < 16; ++i) {
      if (preadFull(fd, vd, sizeof vd, static_cast<off_t>(from + i * Verifier::kSector)) !=
          static_cast<ssize_t>(sizeof vd))
        break;
      const unsigned char type = static_cast<unsigned char>(vd[0]);
      if ((type == 1 || type == 2) && memcmp(vd + 1, "CD001", 5) == 0) {
        // The image tool counts a later session's volume from the session's
        // start (and a file system grown in place keeps that count); the
        // reader wants the volume to reach the last sector it records.
        auto* p = reinterpret_cast<unsigned char*>(vd) + 80;
        unsigned long long v = static_cast<unsigned long long>(p[0]) | (p[1] << 8) | (p[2] << 16) |
                               (static_cast<unsigned long long>(p[3]) << 24);
        v = std::max(v + static_cast<unsigned long long>(sessionStart), std::min(discSectors, 0xffffffffULL));
        for (int b = 0; b < 4; ++b) {
          p[b] = static_cast<unsigned char>(v >> (8 * b));
          p[7 - b] = static_cast<unsigned char>(v >> (8 * b));
        }
      }
      descriptors.append(vd, sizeof vd);
      if (type == 255) break;  // set terminator
    }
  }

  static la_ssize_t read(struct archive* a, void* data, const void** out) {
    auto* s = static_cast<DiscStream*>(data);
    const long long remapEnd = kVolumeDescriptors + static_cast<long long>(s->descriptors.size());
    if (s->pos >= kVolumeDescriptors && s->pos < remapEnd) {
      size_t n = static_cast<size_t>(remapEnd - s->pos);
      *out = s->descriptors.data() + (s->pos - kVolumeDescriptors);
      s->pos += static_cast<long long>(n);
      return static_cast<la_ssize_t>(n);
    }
    size_t want = kChunk;
    if (s->pos < kVolumeDescriptors)
      want = static_cast<size_t>(std::min<long long>(want, kVolumeDescriptors - s->pos));
    ssize_t n = preadFull(s->fd, s->buffer, want, static_cast<off_t>(s->pos));
    if (n < 0) {
      s->errorAt = s->pos;
      s->errorNumber = errno;
      archive_set_error(a, errno, "read error");
      return -1;
    }
    s->pos += n;
    *out = s->buffer;
    return n;
  }

  static la_int64_t skip(struct archive*, void* data, la_int64_t request) {
    auto* s = static_cast<DiscStream*>(data);
    s->pos += request;
    return request;
  }

  static la_int64_t seek(struct archive*, void* data, la_int64_t offset, int whence) {
    auto* s = static_cast<DiscStream*>(data);
    switch (whence) {
      case SEEK_SET:
        s->pos = offset;
        break;
      case SEEK_CUR:
        s->pos += offset;
        break;
      case SEEK_END:
        if (s->size < 0) return ARCHIVE_FATAL;
        s->pos = s->size + offset;
        break;
    }
    return s->pos;
  }
};

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

/// Opens the disc's file system; null (and the reason in *why) when it has none.
ArchivePtr openDisc(DiscStream* stream, std::string* why) {
  ArchivePtr a(archive_read_new());
  archive_read_support_format_iso9660(a.get());
  archive_read_set_callback_data(a.get(), stream);
  archive_read_set_read_callback(a.get(), &DiscStream::read);
  archive_read_set_skip_callback(a.get(), &DiscStream::skip);
  archive_read_set_seek_callback(a.get(), &DiscStream::seek);
  if (archive_read_open1(a.get()) != ARCHIVE_OK) {
    const char* text = archive_error_string(a.get());
    *why = text ? text : "unreadable";
    return nullptr;
  }
  return a;
}

/// "./a/b/" -> "a/b"; the root becomes "".
std::string normalise(std::string path) {
  while (path.starts_with("./")) path.erase(0, 2);
  if (path == ".") path.clear();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

/// A path as a plain ISO 9660 name table shows it (no Rock Ridge or Joliet
/// names): upper case, and characters outside A-Z, 0-9, "_", "." and "/"
/// as "_". Used only to find files that have no exact match.
std::string isoKey(const std::string& path) {
  std::string key = path;
  for (char& c : key) {
    unsigned char u = static_cast<unsigned char>(c);
    if (isalnum(u) && u < 128)
      c = static_cast<char>(toupper(u));
    else if (c != '/' && c != '.' && c != '_')
      c = '_';
  }
  return key;
}

struct SourceEntry {
  std::string relative;  // "" for the root
  std::string path;
  bool directory = false;
  long long size = 0;
  bool found = false;
};

}  // namespace

bool Verifier::parseArgs(int argc, char** argv, Options* options, std::string* source, std::string* device,
                         std::string* error) {
  int i = 1;
  if (i < argc && strncmp(argv[i], "maxSpeed=", 9) == 0) {
    char* end = nullptr;
    long speed = strtol(argv[i] + 9, &end, 10);
    if (end == argv[i] + 9 || *end != '\0' || speed < 0 || speed > 1000) {
      *error = std::string("invalid ") + argv[i];
      return false;
    }
    options->maxSpeed = static_cast<int>(speed);
    ++i;
  }
  if (i < argc && strcmp(argv[i], "sha256") == 0 && argc - i == 3) {
    options->digests = true;
    ++i;
  }
  if (argc - i != 2) {
    *error = "usage: KLVverify [maxSpeed=N] [sha256] source device";
    return false;
  }
  *source = argv[i];
  *device = argv[i + 1];
  return true;
}

bool Verifier::error(const std::string& text) {
  if (errors_ >= kMaxErrors) return false;
  ++errors_;
  out_("error: " + text);
  return errors_ < kMaxErrors;
}

void Verifier::progress(long long bytes) {
  compared_ += bytes;
  long long mb = compared_ / (1024 * 1024);
  if (mb > reportedMB_) {
    reportedMB_ = mb;
    out_(strprintf("%lld MB compared", mb));
  }
}

int Verifier::summary() {
  if (errors_ == 0) {
    out_(strprintf("verified: %lld KB compared, no differences", compared_ / 1024));
    return 0;
  }
  if (errors_ >= kMaxErrors)
    out_(strprintf("verify failed: more than %d differences or read errors", kMaxErrors - 1));
  else
    out_(strprintf("verify failed: %d differences or read errors", errors_));
  return 1;
}

int Verifier::run(const std::string& source, const std::string& device, const Options& options) {
  UniqueFd disc(open(device.c_str(), O_RDONLY | O_CLOEXEC));
  if (!disc) {
    out_("cannot open " + device + ": " + errnoText(errno));
    return 2;
  }
  return runOn(source, std::move(disc), UniqueFd(), options);
}

int Verifier::runOn(const std::string& source, UniqueFd disc, UniqueFd sourceDevice, const Options& options) {
  limitSpeed(disc.get(), options.maxSpeed);
  struct stat st;
  if (sourceDevice ? fstat(sourceDevice.get(), &st) != 0 : stat(source.c_str(), &st) != 0) {
    out_("cannot read " + source + ": " + errnoText(errno));
    return 2;
  }
  if (S_ISDIR(st.st_mode)) {
    long long start = options.sessionStart >= 0 ? options.sessionStart : lastSessionStart(disc.get());
    return compareTree(source, disc.get(), start, options.digests);
  }
  UniqueFd src =
      sourceDevice ? std::move(sourceDevice) : UniqueFd(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) {
    out_("cannot open " + source + ": " + errnoText(errno));
    return 2;
  }
  limitSpeed(src.get(), options.maxSpeed);
  if (S_ISREG(st.st_mode) && !options.sourceIsDisc)
    return compareBytes(src.get(), 0, st.st_size, disc.get(), source);

  // A master disc: its data track, as long as its file system says.
  long long sectors = volumeSectors(src.get(), options.sourceSessionStart);
  if (sectors < 0) {
    out_("no ISO 9660 file system on " + source);
    return 2;
  }
  return compareBytes(src.get(), options.sourceSessionStart * kSector, sectors * kSector, disc.get(), source);
}

int Verifier::compareBytes(int sourceFd, long long sourceOffset, long long length, int discFd,
                           const std::string& what) {
  std::vector<char> a(kChunk), b(kChunk);
  long long runStart = -1;  // first sector of the run of differing sectors
  auto endRun = [&](long long endSector) {
    if (runStart < 0) return true;
    bool more = endSector - runStart == 1
                    ? error(strprintf("sector %lld differs", runStart))
                    : error(strprintf("sectors %lld to %lld differ", runStart, endSector - 1));
    runStart = -1;
    return more;
  };
  for (long long offset = 0; offset < length;) {
    size_t want = static_cast<size_t>(std::min<long long>(kChunk, length - offset));
    ssize_t got = preadFull(sourceFd, a.data(), want, static_cast<off_t>(sourceOffset + offset));
    if (got != static_cast<ssize_t>(want)) {
      endRun(offset / kSector);
      if (got < 0)
        error(strprintf("cannot read %s at sector %lld: ", what.c_str(), (sourceOffset + offset) / kSector) +
              errnoText(errno));
      else
        error(what + " ended early");
      return summary();
    }
    ssize_t disc = preadFull(discFd, b.data(), want, static_cast<off_t>(offset));
    if (disc < 0) {
      // Go on behind the unreadable sector: the rest may still compare.
      int err = errno;
      if (!endRun(offset / kSector) ||
          !error(strprintf("read error at sector %lld: ", offset / kSector) + errnoText(err)))
        return summary();
      offset = (offset / kSector + 1) * kSector;
      continue;
    }
    if (disc < got) {
      endRun(offset / kSector);
      error(strprintf("the disc ends at byte %lld, the source has %lld bytes", offset + disc, length));
      return summary();
    }
    for (size_t s = 0; s < want; s += kSector) {
      size_t n = std::min<size_t>(kSector, want - s);
      long long sector = (offset + static_cast<long long>(s)) / kSector;
      if (memcmp(a.data() + s, b.data() + s, n) != 0) {
        if (runStart < 0) runStart = sector;
      } else if (!endRun(sector)) {
        return summary();
      }
    }
    offset += static_cast<long long>(want);
    progress(static_cast<long long>(want));
  }
  endRun((length + kSector - 1) / kSector);
  return summary();
}

int Verifier::compareTree(const std::string& source, int discFd, long long sessionStart, bool digests) {
  // Every directory and file under the source, following links; a link back
  // into a directory being walked is not followed again.
  std::vector<SourceEntry> entries;
  std::vector<std::pair<dev_t, ino_t>> ancestors;
  // A directory reached twice (through a link) is stored once on the disc
  // and listed under one of its names only: the others are aliases.
  std::map<std::pair<dev_t, ino_t>, std::string> walked;
  std::map<std::string, std::string> aliases;  // alias path -> walked path
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                         const std::string& rel) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) {
      error("cannot read the source directory " + dir + ": " + errnoText(errno));
      return;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d.get())) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    for (const std::string& name : names) {
      std::string path = dir + "/" + name;
      std::string relative = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      if (stat(path.c_str(), &st) != 0) {
        error(relative + ": cannot read the source: " + errnoText(errno));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
        bool loop = false;
        for (const auto& a : ancestors) loop = loop || a == id;
        if (loop) continue;
        auto [seen, fresh] = walked.emplace(id, relative);
        if (!fresh) {
          aliases[relative] = seen->second;
          continue;
        }
        entries.push_back({relative, path, true, 0, false});
        ancestors.push_back(id);
        walk(path, relative);
        ancestors.pop_back();
      } else if (S_ISREG(st.st_mode)) {
        entries.push_back({relative, path, false, st.st_size, false});
      }
    }
  };
  struct stat root;
  if (stat(source.c_str(), &root) == 0) {
    ancestors.push_back({root.st_dev, root.st_ino});
    walked.emplace(ancestors.back(), "");
  }
  walk(source, "");

  // The walked path of a disc path that goes through an alias.
  auto unalias = [&](std::string path) {
    for (int round = 0; round < 64 && !aliases.empty(); ++round) {
      bool changed = false;
      for (size_t end = path.size(); end != std::string::npos && end > 0; end = path.rfind('/', end - 1)) {
        auto alias = aliases.find(path.substr(0, end));
        if (alias == aliases.end()) continue;
        std::string rest = path.substr(end);
        path = alias->second.empty() ? rest.substr(rest.empty() ? 0 : 1) : alias->second + rest;
        changed = true;
        break;
      }
      if (!changed) break;
    }
    return path;
  };

  std::map<std::string, size_t> byPath, byIsoKey;
  std::set<std::string> ambiguous;
  for (size_t i = 0; i < entries.size(); ++i) {
    byPath[entries[i].relative] = i;
    std::string key = isoKey(entries[i].relative);
    if (!byIsoKey.emplace(key, i).second) ambiguous.insert(key);
  }
  for (const std::string& key : ambiguous) byIsoKey.erase(key);

  DiscStream stream;
  stream.fd = discFd;
  stream.size = deviceSize(discFd);
  stream.setLastSession(sessionStart);
  std::string why;
  ArchivePtr a = openDisc(&stream, &why);
  if (!a) {
    if (stream.errorAt >= 0)
      error(strprintf("read error at sector %lld: ", stream.errorAt / kSector) +
            errnoText(stream.errorNumber));
    else
      error("no ISO 9660 file system on the disc (" + why + ")");
    return summary();
  }

  // Compares the data of the current entry with a source file; false when
  // the disc could no longer be read.
  if (digests) {
    // The disc's own name for the receipt: the primary volume descriptor's
    // volume identifier, blanks at its end dropped.
    char pvd[kSector];
    if (preadFull(discFd, pvd, sizeof pvd, static_cast<off_t>(sessionStart * kSector + kVolumeDescriptors)) ==
            static_cast<ssize_t>(sizeof pvd) &&
        pvd[0] == 1 && memcmp(pvd + 1, "CD001", 5) == 0) {
      std::string id(pvd + 40, 32);
      while (!id.empty() && (id.back() == ' ' || id.back() == '\0')) id.pop_back();
      for (char& c : id)
        if (static_cast<unsigned char>(c) < 32) c = '_';
      out_("volume ID " + id);
    }
  }
  // The digests of the files read so far, by disc path, for the files the
  // disc stores once under two names.
  std::map<std::string, std::string> digestOf;
  auto tellDigest = [&](const std::string& relative, const std::string& digest) {
    std::string shown;
    for (char c : relative) shown += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
    out_("sha256 " + digest + " " + shown);
  };
  auto compareData = [&](struct archive* ar, const DiscStream& in, const SourceEntry& src,
                         const std::string& discPath) -> bool {
    UniqueFd fd(open(src.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      error(src.relative + ": cannot read the source: " + errnoText(errno));
      return true;
    }
    std::vector<char> mine(kChunk);
    long long offset = 0;
    bool reported = false;
    // The digest sees every byte of the disc's file, also after a difference.
    std::optional<Sha256Stream> digest;
    if (digests) digest.emplace();
    const std::vector<char> zeros(digests ? kChunk : 0);
    auto digestTo = [&](long long end) {
      while (digest && digest->size() < end) {
        size_t n = static_cast<size_t>(std::min<long long>(kChunk, end - digest->size()));
        digest->update(zeros.data(), n);
      }
    };
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t at = 0;
      int r = archive_read_data_block(ar, &block, &size, &at);
      if (r == ARCHIVE_EOF) {
        if (digest) {
          digestTo(src.size);
          std::string text = digest->finish();
          digestOf[discPath] = text;
          tellDigest(src.relative, text);
        }
        break;
      }
      if (r < ARCHIVE_WARN) {
        if (in.errorAt >= 0)
          error(src.relative + strprintf(": read error at sector %lld: ", in.errorAt / kSector) +
                errnoText(in.errorNumber));
        else
          error(src.relative + ": " + (archive_error_string(ar) ?: "unreadable"));
        return false;
      }
      if (digest) {
        digestTo(at);
        digest->update(block, size);
      }
      if (reported) continue;
      const char* data = static_cast<const char*>(block);
      // Sparse holes come as gaps between blocks: they read as zeros.
      while (offset < at && !reported) {
        size_t n = static_cast<size_t>(std::min<long long>(kChunk, at - offset));
        ssize_t got = readFull(fd.get(), mine.data(), n);
        for (ssize_t i = 0; i < got && !reported; ++i)
          if (mine[static_cast<size_t>(i)] != 0) reported = true;
        if (got != static_cast<ssize_t>(n)) reported = true;
        if (reported) error(src.relative + strprintf(": differs at byte %lld", offset));
        offset += static_cast<long long>(n);
      }
      for (size_t done = 0; done < size && !reported;) {
        size_t n = std::min(kChunk, size - done);
        ssize_t got = readFull(fd.get(), mine.data(), n);
        size_t same = 0;
        while (same < static_cast<size_t>(std::max<ssize_t>(got, 0)) && mine[same] == data[done + same])
          ++same;
        if (same < n) {
          error(src.relative + strprintf(": differs at byte %lld", offset + static_cast<long long>(same)));
          reported = true;
        }
        done += n;
        offset += static_cast<long long>(n);
      }
      progress(static_cast<long long>(size));
    }
    return true;
  };

  // Two source files that the disc stores once; false at the error limit.
  auto sameContents = [&](const SourceEntry& first, const SourceEntry& second) -> bool {
    UniqueFd x(open(first.path.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd y(open(second.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!x || !y) return error(second.relative + ": cannot read the source: " + errnoText(errno));
    std::vector<char> p(kChunk), q(kChunk);
    for (long long offset = 0;;) {
      ssize_t n = readFull(x.get(), p.data(), kChunk);
      ssize_t m = readFull(y.get(), q.data(), kChunk);
      if (n < 0 || m < 0) return error(second.relative + ": cannot read the source: " + errnoText(errno));
      ssize_t same = 0;
      while (same < std::min(n, m) && p[static_cast<size_t>(same)] == q[static_cast<size_t>(same)]) ++same;
      if (same < n || same < m)
        return error(second.relative + strprintf(": differs at byte %lld", offset + same));
      if (n == 0) return true;
      offset += n;
      progress(n);
    }
  };

  // Files whose data the disc shares with an earlier entry ("hard links").
  std::map<std::string, bool> matchedOnDisc;              // disc path -> its data equals its source
  std::map<std::string, std::vector<size_t>> laterLinks;  // disc path -> sources to compare
  bool readable = true;
  struct archive_entry* e = nullptr;
  for (;;) {
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      if (stream.errorAt >= 0)
        error(strprintf("read error at sector %lld: ", stream.errorAt / kSector) +
              errnoText(stream.errorNumber));
      else
        error(std::string("unreadable file system: ") + (archive_error_string(a.get()) ?: "?"));
      readable = false;
      break;
    }
    std::string path = normalise(archive_entry_pathname(e) ? archive_entry_pathname(e) : "");
    path = unalias(path);
    auto it = byPath.find(path);
    if (it == byPath.end() || entries[it->second].found) {
      it = byIsoKey.find(isoKey(path));
      if (it == byIsoKey.end() || entries[it->second].found) continue;
    }
    SourceEntry& src = entries[it->second];
    src.found = true;
    const bool isDir = archive_entry_filetype(e) == AE_IFDIR;
    if (src.directory) {
      if (!isDir && !error(src.relative + ": is no directory on the disc")) break;
      continue;
    }
    if (isDir || (archive_entry_filetype(e) != AE_IFREG && !archive_entry_hardlink(e))) {
      if (!error(src.relative + ": is no file on the disc")) break;
      continue;
    }
    if (const char* target = archive_entry_hardlink(e)) {
      std::string t = unalias(normalise(target));
      auto m = matchedOnDisc.find(t);
      auto other = byPath.find(t);
      if (m != matchedOnDisc.end() && m->second && other != byPath.end()) {
        // Same data as a file already found equal to its source: compare
        // the two sources.
        if (!sameContents(entries[other->second], src)) break;
        auto known = digestOf.find(t);
        if (known != digestOf.end()) tellDigest(src.relative, known->second);
      } else {
        laterLinks[t].push_back(it->second);
      }
      continue;
    }
    if (archive_entry_size_is_set(e) && archive_entry_size(e) != src.size) {
      if (!error(src.relative + strprintf(": %lld bytes on the disc, %lld in the source",
                                          static_cast<long long>(archive_entry_size(e)), src.size)))
        break;
      matchedOnDisc[path] = false;
      continue;
    }
    int before = errors_;
    if (!compareData(a.get(), stream, src, path)) {
      readable = false;
      break;
    }
    matchedOnDisc[path] = errors_ == before;
    if (errors_ >= kMaxErrors) break;
  }

  // Links whose data belongs to a file that was not compared (or differed):
  // the data is read again, once per linked source.
  for (;;) {
    bool pending = false;
    for (const auto& [target, sources] : laterLinks) pending = pending || !sources.empty();
    if (!pending || !readable || errors_ >= kMaxErrors) break;
    DiscStream again;
    again.fd = discFd;
    again.size = stream.size;
    again.setLastSession(sessionStart);
    ArchivePtr b = openDisc(&again, &why);
    bool any = false;
    for (int r = b ? archive_read_next_header(b.get(), &e) : ARCHIVE_EOF;
         readable && (r == ARCHIVE_OK || r == ARCHIVE_WARN); r = archive_read_next_header(b.get(), &e)) {
      auto links = laterLinks.find(unalias(normalise(archive_entry_pathname(e) ?: "")));
      if (links == laterLinks.end() || links->second.empty()) continue;
      size_t index = links->second.back();
      links->second.pop_back();
      any = true;
      readable = compareData(b.get(), again, entries[index], entries[index].relative);
    }
    if (!any) {
      for (auto& [target, sources] : laterLinks)
        for (size_t index : sources) error(entries[index].relative + ": its data was not found on the disc");
      break;
    }
  }

  if (readable && errors_ < kMaxErrors) {
    for (const SourceEntry& src : entries) {
      if (src.found) continue;
      if (!error(src.relative +
                 (src.directory ? ": directory missing on the disc" : ": missing on the disc")))
        break;
    }
  }
  return summary();
}

}  // namespace kelvane::klvverify
