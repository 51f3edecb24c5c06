/*
 * Drives a Session through uploads, links, tracks, removal and reopening, and compares the files
 * on disk, the counters and the recorded checksums with what was sent. Bytes come from a string in
 * memory or through a socket pair, whose source counts splice calls to show which way an upload
 * took. Many sources carry "NEXT" behind the upload: finding exactly that afterwards proves that
 * the session consumed the announced length, also when it refused the data. Tests that look at
 * what closing leaves behind reset session_ first and then use paths below spool_.
 */
#include "store/Session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <thread>

#include "base/Exception.h"
#include "base/Sha256.h"
#include "base/UniqueFd.h"
#include "store/FdByteSource.h"
#include "store/Store.h"
#include "testing/StoreFixture.h"
#include "testing/StringByteSource.h"
#include "testing/Throws.h"

namespace kelvane {
namespace {

class SessionTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    makeStore();
    session_ = open(1, "u", "disc");
  }
  // Closes the session while the fixture still holds the store it works on.
  void TearDown() override { session_.reset(); }

  // Needs an open session, since the path is taken from session_ at each call.
  std::string track(const std::string& rest) const { return session_->directory() + "/" + rest; }

  std::unique_ptr<Session> session_;
};

// The term i / 251 keeps the bytes from repeating every 256: byte 0 is 0, byte 256 is 1 and byte
// 4096 is 16, so a block written at the wrong place shows up in the comparison.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

TEST_F(SessionTest, PutFileBuildsTheDataTrackWithModeTimesAndCounts) {
  std::string data = pattern(3000);
  testing::StringByteSource source(data + "NEXT");
  session_->putFile(source, "a/b/c.txt", 3000, 0640, 1234567);
  EXPECT_EQ(source.rest(), "NEXT");
  EXPECT_EQ(testing::readFile(track("track001/a/b/c.txt")), data);
  struct stat st;
  ASSERT_EQ(::stat(track("track001/a/b/c.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1234567);
  ASSERT_EQ(::stat(track("track001/a/b").c_str(), &st), 0);
  // Directories made on the way to the file get 0700, whatever mode the file itself asks for.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(session_->files(), 1);
  EXPECT_EQ(session_->tracks(), 1);
  // 3000 bytes are 2.93 KiB and count as 3.
  EXPECT_EQ(session_->sizeInKBytes(), 3);

  // The same name again replaces the file and counts again.
  testing::StringByteSource again("xy");
  session_->putFile(again, "a/b/c.txt", 2, 0600, 0);
  EXPECT_EQ(testing::readFile(track("track001/a/b/c.txt")), "xy");
  // The counter tells how many uploads there were, not how many files exist: one file is left, but
  // two were put.
  EXPECT_EQ(session_->files(), 2);
}

TEST_F(SessionTest, FileInPartsAndDirectoriesLandInOneTrack) {
  std::string big = pattern(40000);
  testing::StringByteSource source(big);
  session_->mkdir("docs/empty", 0755, 1000000);
  session_->putFileStart("docs/big.bin");
  session_->putFileContinue(source, 30000);
  session_->putFileContinue(source, 10000);
  session_->putFileEnd(0600, 2000000);
  EXPECT_EQ(testing::readFile(track("track001/docs/big.bin")), big);
  struct stat st;
  ASSERT_EQ(::stat(track("track001/docs/empty").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mtime, 1000000);
  // mkdir already opened the data track, and the upload after it goes into the same one. The
  // directory itself is not counted as a file.
  EXPECT_EQ(session_->tracks(), 1);
  EXPECT_EQ(session_->files(), 1);
  EXPECT_EQ(session_->sizeInKBytes(), 30 + 10);  // 29.3 -> 30, 9.8 -> 10

  session_->remove("docs");
  EXPECT_FALSE(exists(track("track001/docs")));
  EXPECT_EQ(session_->files(), 1);  // counters never go down
}

TEST_F(SessionTest, RefusedUploadsSkipTheirBytesExactly) {
  testing::writeFile(exportDir_ + "/shared.txt", "export");
  session_->linkFile(exportDir_ + "/shared.txt", "linked");
  ::mkdir((exportDir_ + "/tree").c_str(), 0700);
  session_->linkFile(exportDir_ + "/tree", "dirlink");
  struct Case {
    const char* what;
    std::function<void(ByteSource&)> upload;
    const char* want;
  } cases[] = {
      {"through a linked file", [&](ByteSource& s) { session_->putFile(s, "linked", 500, 0600, 0); },
       "file name contains link"},
      {"into a linked directory", [&](ByteSource& s) { session_->putFile(s, "dirlink/x", 500, 0600, 0); },
       "file name contains link"},
      {"a .. component", [&](ByteSource& s) { session_->putFile(s, "a/../../x", 500, 0600, 0); },
       "file name contains /../"},
      {"continue without a file", [&](ByteSource& s) { session_->putFileContinue(s, 500); }, "no open file"},
  };
  // The cases share one session, so each refusal must leave it usable. The last case also needs
  // the refused uploads before it to have left no file open.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::StringByteSource source(std::string(500, 'r') + "NEXT", 64);
    EXPECT_EQ(testing::thrownText([&] { c.upload(source); }), c.want);
    EXPECT_EQ(source.rest(), "NEXT");
  }
  EXPECT_EQ(testing::readFile(exportDir_ + "/shared.txt"), "export");
  EXPECT_FALSE(exists(exportDir_ + "/tree/x"));
  // Neither the two links nor the refused uploads count as files.
  EXPECT_EQ(session_->files(), 0);
}

TEST_F(SessionTest, OversizeUploadIsRefusedBeforeAnyByteIsRead) {
  session_.reset();
  makeOldSession("u-full", 800, 1000);
  config_.maxMBytesPerSession = 1;
  session_ = open(1, "u", "full", false);
  // 300000 bytes count as 293 KiB, and with the 800 KiB already there the session would hold 1093
  // KiB, over its limit of 1 MiB. The refused bytes are still taken from the source, as the check
  // for "NEXT" shows.
  testing::StringByteSource source(std::string(300000, 'b') + "NEXT");
  EXPECT_EQ(testing::thrownText([&] { session_->putFile(source, "big", 300000, 0600, 0); }),
            "session to big");
  EXPECT_EQ(source.rest(), "NEXT");
  EXPECT_EQ(testing::readFile(track("track002/big")), "");
  EXPECT_EQ(session_->sizeInKBytes(), 800);
}

TEST_F(SessionTest, EarlyEndOfInputKeepsWhatArrived) {
  testing::StringByteSource source("only this");
  session_->putFileStart("f");
  EXPECT_EQ(testing::thrownText([&] { session_->putFileContinue(source, 100); }),
            "unexpected end of inStream");
  // The failed part leaves the file open, so the upload can still be ended and keeps the 9 bytes
  // that came of the 100 announced.
  session_->putFileEnd(-1, 0);
  EXPECT_EQ(testing::readFile(track("track001/f")), "only this");
}

// The far end of a connection: sends bytes from a thread of its own (more
// than a socket buffers), then closes its end when told to.
class Peer {
 public:
  Peer() {
    int fds[2];
    // abort() is used because the fatal ASSERT macros of GoogleTest cannot be used in a
    // constructor.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    ours_.reset(fds[0]);
    theirs_.reset(fds[1]);
  }
  // The thread has to be joined before the members go: destroying a joinable std::thread ends the
  // process, and the thread still writes to theirs_.
  ~Peer() { finish(); }
  int fd() const { return ours_.get(); }
  // To be called once per Peer, as assigning to sender_ while it is joinable would end the
  // process. The thread owns its copy of the bytes, so the caller's string may go at once.
  void send(std::string bytes, bool thenClose) {
    sender_ = std::thread([this, bytes = std::move(bytes), thenClose] {
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::write(theirs_.get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      // Shutting down only the writing side gives the reader an end of input after the last byte,
      // while the descriptor stays open until the Peer goes.
      if (thenClose) ::shutdown(theirs_.get(), SHUT_WR);
    });
  }
  // Returns only when everything is written, so the reader must have taken enough for the rest to
  // fit the socket's buffer; otherwise this waits forever.
  void finish() {
    if (sender_.joinable()) sender_.join();
  }

 private:
  UniqueFd ours_, theirs_;
  std::thread sender_;
};

// A descriptor source that tells which way the bytes went.
class CountingFdSource : public FdByteSource {
 public:
  using FdByteSource::FdByteSource;
  size_t spliceSome(int pipeFd, size_t max) override {
    // Counts calls, not bytes; the tests only ask whether there were any.
    ++splices;
    return FdByteSource::spliceSome(pipeFd, max);
  }
  int splices = 0;
};

// Rounds up to whole KiB: 1 and 1024 give 1, 1025 gives 2, and 0 stays 0.
int64_t kBytesOf(int64_t n) { return n <= 0 ? 0 : (n - 1) / 1024 + 1; }

// Whatever way an upload takes (spliced from a socket in large uploads,
// read through memory otherwise, or from a source that only reads), every
// byte lands in order, the stream stays in step, and the upload counts its
// length rounded up to KiB, as whole 16 KiB blocks always counted it.
TEST_F(SessionTest, UploadsLandWholeAndCountTheSameKiBWhicheverWayTheyGo) {
  // 262143 and 262144 lie on either side of the size from which uploads from a socket are spliced;
  // the sizes just past a whole MiB leave a short remainder at the end.
  const size_t sizes[] = {0, 1, 1023, 262143, 262144, 1048577, (3u << 20) + 5};
  int n = 0;
  for (size_t size : sizes) {
    for (bool socket : {true, false}) {
      SCOPED_TRACE(::testing::Message() << size << (socket ? " from a socket" : " from memory"));
      std::string name = "f" + std::to_string(++n);
      std::string data = pattern(size);
      // All uploads go into the same session and store, so only the growth caused by each one can
      // be compared.
      int64_t sessionBefore = session_->sizeInKBytes();
      int64_t storeBefore = store_->sizeInKBytes();
      if (socket) {
        Peer peer;
        peer.send(data + "NEXT", false);
        CountingFdSource source(peer.fd());
        session_->putFile(source, name, static_cast<int64_t>(size), 0600, 0);
        // Joining the sender first makes sure that all four bytes of "NEXT" are in the socket
        // before a single read asks for them.
        peer.finish();
        char next[4];
        ASSERT_EQ(source.readSome(next, 4), 4u);
        EXPECT_EQ(std::string(next, 4), "NEXT");
        EXPECT_EQ(source.splices > 0, size >= 262144) << "large uploads go through the pipe";
      } else {
        testing::StringByteSource source(data + "NEXT", 7000);
        session_->putFile(source, name, static_cast<int64_t>(size), 0600, 0);
        EXPECT_EQ(source.rest(), "NEXT");
      }
      // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of data, as EXPECT_EQ
      // would.
      EXPECT_TRUE(testing::readFile(track("track001/" + name)) == data);
      EXPECT_EQ(session_->sizeInKBytes() - sessionBefore, kBytesOf(static_cast<int64_t>(size)));
      EXPECT_EQ(store_->sizeInKBytes() - storeBefore, kBytesOf(static_cast<int64_t>(size)));
    }
  }
}

TEST_F(SessionTest, ConnectionEndingInsideASplicedUploadKeepsAndCountsWhatArrived) {
  std::string sent = pattern(400000);
  Peer peer;
  peer.send(sent, true);
  CountingFdSource source(peer.fd());
  session_->putFileStart("cut");
  EXPECT_EQ(testing::thrownText([&] { session_->putFileContinue(source, 600000); }),
            "unexpected end of inStream");
  session_->putFileEnd(-1, 0);
  EXPECT_GT(source.splices, 0);
  EXPECT_TRUE(testing::readFile(track("track001/cut")) == sent);
  // What arrived is counted, not what was announced: 391 KiB for 400000 bytes, where 600000 would
  // have been 586.
  EXPECT_EQ(session_->sizeInKBytes(), kBytesOf(400000));
  EXPECT_EQ(store_->sizeInKBytes(), kBytesOf(400000));
}

// A track sent in parts ("putTrack continue") is appended to, also when the
// parts are spliced.
TEST_F(SessionTest, TrackInSplicedPartsIsAppendedInOrder) {
  // The second part starts at another place in the pattern, with byte 91 instead of 0, so parts in
  // the wrong order or written over each other would not compare equal. Both are long enough to be
  // spliced.
  std::string first = pattern(300000), second = pattern(500000).substr(1000);
  session_->createTrack("image", true);
  for (const std::string* part : {&first, &second}) {
    Peer peer;
    peer.send(*part, false);
    CountingFdSource source(peer.fd());
    session_->storeTrackData(source, static_cast<int64_t>(part->size()));
    EXPECT_GT(source.splices, 0);
  }
  EXPECT_TRUE(testing::readFile(track("track001.iso")) == first + second);
}

// The checksum is taken from the bytes on their way to the file: through
// memory, tee'd off the splice pipe, and across the pieces of an upload in
// parts, each checked against the digest of the data computed apart.
TEST_F(SessionTest, ChecksumOfEveryUploadIsTakenOnTheWayWhicheverWayItGoes) {
  enum class Way { kMemory, kSocket, kPieces };
  const size_t sizes[] = {0, 1, 262144, 1048577, (3u << 20) + 5};
  int n = 0;
  for (size_t size : sizes) {
    for (Way way : {Way::kMemory, Way::kSocket, Way::kPieces}) {
      SCOPED_TRACE(::testing::Message() << size << " way " << static_cast<int>(way));
      const std::string name = "d/f" + std::to_string(++n);
      // Adding n gives each file a length of its own and so a different digest; a checksum
      // recorded under the wrong name would be noticed. The smallest upload here therefore has 1
      // byte, not 0.
      const std::string data = pattern(size + static_cast<size_t>(n));
      if (way == Way::kMemory) {
        testing::StringByteSource source(data, 7000);
        session_->putFile(source, name, static_cast<int64_t>(data.size()), 0600, 0);
      } else if (way == Way::kSocket) {
        Peer peer;
        peer.send(data, false);
        CountingFdSource source(peer.fd());
        session_->putFile(source, name, static_cast<int64_t>(data.size()), 0600, 0);
        peer.finish();
        EXPECT_EQ(source.splices > 0, data.size() >= 262144);
      } else {
        // A third from memory, the rest spliced from a socket in two parts.
        const size_t a = data.size() / 3, b = (data.size() - a) / 2;
        // The digest has to carry on from one part to the next, also where the way changes. In the
        // largest case, 3145748 bytes, the parts are 1048582 bytes from memory and twice 1048583
        // from a socket.
        session_->putFileStart(name);
        testing::StringByteSource first(data.substr(0, a));
        session_->putFileContinue(first, static_cast<int64_t>(a));
        for (const std::string& part : {data.substr(a, b), data.substr(a + b)}) {
          Peer peer;
          peer.send(part, false);
          FdByteSource source(peer.fd());
          session_->putFileContinue(source, static_cast<int64_t>(part.size()));
          peer.finish();
        }
        session_->putFileEnd(0644, 0);
      }
      // Checksums are listed by the path within the session's directory, with the track's
      // directory in front.
      const FileSum* sum = session_->sums().find("track001/" + name);
      ASSERT_NE(sum, nullptr);
      EXPECT_EQ(sum->sha256, sha256Hex(data));
      EXPECT_EQ(sum->size, static_cast<long long>(data.size()));
      EXPECT_FALSE(sum->linked);
    }
  }
}

TEST_F(SessionTest, ChecksumsFollowReplacementsAndRemovalsAndOutliveTheSession) {
  auto put = [&](const std::string& name, const std::string& data) {
    testing::StringByteSource source(data);
    session_->putFile(source, name, static_cast<int64_t>(data.size()), 0600, 0);
  };
  put("a/x", "x");
  put("a/y", "y");
  // Shares its first letter with the directory "a" but does not lie in it, so removing "a" must
  // leave this entry alone.
  put("a.txt", "sibling");
  put("b", "first");
  put("b", "second");
  session_->remove("a");
  testing::StringByteSource cut("half");
  session_->putFileStart("cut");
  EXPECT_EQ(testing::thrownText([&] { session_->putFileContinue(cut, 100); }), "unexpected end of inStream");
  session_->putFileEnd(-1, 0);
  testing::StringByteSource lost("gone");
  // Unlike the upload in parts above, a file sent whole that ends early gets no entry at all, as
  // the comparison below shows.
  EXPECT_THROW(session_->putFile(lost, "lost", 100, 0600, 0), Exception);

  session_.reset();
  EXPECT_TRUE(exists(spool_ + "/u-disc/Kelvane.sums"));
  session_ = open(1, "u", "disc", false);
  std::map<std::string, std::string> seen;
  // Gathering all entries in a map lets one comparison also catch entries that should be gone,
  // such as "a/x" and "lost".
  for (const auto& [path, sum] : session_->sums().all()) seen[path] = sum.sha256;
  // The cut upload is kept with what arrived, but its checksum is not known.
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"track001/a.txt", sha256Hex("sibling")},
                                                      {"track001/b", sha256Hex("second")},
                                                      {"track001/cut", ""}}));
  EXPECT_EQ(session_->sums().find("track001/cut")->size, 4);
}

TEST_F(SessionTest, EmptySessionGetsNoChecksumFile) {
  session_.reset();
  EXPECT_TRUE(exists(spool_ + "/u-disc/Kelvane.info"));
  EXPECT_FALSE(exists(spool_ + "/u-disc/Kelvane.sums"));
}

// A linked file is summed once, when the link is made: what the user chose,
// which verification holds the disc to even if the export file changes.
TEST_F(SessionTest, LinkedFilesAndTreesAreSummedWhenLinked) {
  ::mkdir((exportDir_ + "/set").c_str(), 0700);
  ::mkdir((exportDir_ + "/set/sub").c_str(), 0700);
  testing::writeFile(exportDir_ + "/one.bin", "one");
  testing::writeFile(exportDir_ + "/set/a", "alpha");
  testing::writeFile(exportDir_ + "/set/sub/b", "beta");
  session_->linkFile(exportDir_ + "/one.bin", "l/one.bin");
  // The directory is linked as a whole, yet each file below it gets an entry of its own, at any
  // depth tried here.
  session_->linkFile(exportDir_ + "/set", "set");
  testing::writeFile(exportDir_ + "/one.bin", "changed later");
  std::map<std::string, std::string> seen;
  for (const auto& [path, sum] : session_->sums().all()) {
    EXPECT_TRUE(sum.linked) << path;
    seen[path] = sum.sha256;
  }
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"track001/l/one.bin", sha256Hex("one")},
                                                      {"track001/set/a", sha256Hex("alpha")},
                                                      {"track001/set/sub/b", sha256Hex("beta")}}));
}

TEST_F(SessionTest, TracksGetSuffixesAndDataAfterATrackOpensANewOne) {
  // One stream feeds three calls of different kinds: 4 bytes for the file, 8 for the WAV track and
  // twice 5 for the image. A call that took too much or too little would shift the content of the
  // tracks after it.
  testing::StringByteSource source("fileRIFFdata" + std::string(10, 'i'));
  session_->putFile(source, "f", 4, 0600, 0);
  session_->createTrack("wav", true);  // no converter: the bytes are kept as sent
  session_->storeTrackData(source, 8);
  session_->createTrack("iso", false);
  session_->storeTrackData(source, 5);
  session_->storeTrackData(source, 5);  // "continue" appends
  testing::StringByteSource more("g");
  // Data is not added to track001 once other tracks have followed it; it opens track004.
  session_->putFile(more, "g", 1, 0600, 0);
  EXPECT_EQ(testing::readFile(track("track001/f")), "file");
  EXPECT_EQ(testing::readFile(track("track002.wav")), "RIFFdata");
  EXPECT_EQ(testing::readFile(track("track003.iso")), std::string(10, 'i'));
  EXPECT_EQ(testing::readFile(track("track004/g")), "g");
  EXPECT_EQ(session_->tracks(), 4);
}

TEST_F(SessionTest, LinkedTrackIsALinkAndCannotBeAppendedTo) {
  testing::writeFile(exportDir_ + "/disc.iso", "ISO");
  session_->linkTrack(exportDir_ + "/disc.iso", "iso");
  char target[256] = {};
  ASSERT_GT(::readlink(track("track001.iso").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), exportDir_ + "/disc.iso");
  testing::StringByteSource source(
      "MORE"
      "NEXT");
  // The refusal protects the file the link points to, and the 4 bytes are still skipped.
  EXPECT_EQ(testing::thrownText([&] { session_->storeTrackData(source, 4); }), "cannot store track");
  EXPECT_EQ(source.rest(), "NEXT");
  EXPECT_EQ(testing::readFile(exportDir_ + "/disc.iso"), "ISO");
}

TEST_F(SessionTest, TrackIterationGoesByNumberAndAGapEndsIt) {
  ::mkdir(track("track001").c_str(), 0700);
  // These files are put on disk behind the session's back, so the iteration has to find them by
  // looking in the directory and not by its counters. "trackless" has the prefix but no number and
  // must not be taken for a track.
  testing::writeFile(track("track002.wav"), "w");
  testing::writeFile(track("track004.iso"), "i");
  testing::writeFile(track("trackless"), "x");
  std::optional<std::string> t = session_->firstTrack();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, track("track001"));
  t = session_->nextTrack();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, track("track002.wav"));
  // There is no track003, so track004.iso is not reached.
  EXPECT_FALSE(session_->nextTrack());
  // firstTrack starts over.
  t = session_->firstTrack();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, track("track001"));
}

TEST_F(SessionTest, ReopenedSessionContinuesCountsInANewDataTrack) {
  testing::StringByteSource source("abc");
  session_->putFile(source, "f", 3, 0600, 0);
  session_.reset();
  // Closing the session wrote this text; the 3 bytes count as 1 KiB.
  EXPECT_EQ(testing::readFile(spool_ + "/u-disc/Kelvane.info"), "sizeInKBytes=1\nfiles=1\ntracks=1\n");
  session_ = open(1, "u", "disc", false);
  EXPECT_EQ(session_->files(), 1);
  testing::StringByteSource more("d");
  session_->putFile(more, "g", 1, 0600, 0);
  // A reopened session leaves the old data track as it is and starts another, with the track
  // counter going on from the stored 1 to 2.
  EXPECT_TRUE(exists(track("track002/g")));
  EXPECT_EQ(session_->tracks(), 2);
}

}  // namespace
}  // namespace kelvane
