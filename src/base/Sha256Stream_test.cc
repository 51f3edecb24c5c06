#include "base/Sha256Stream.h"

#include <gtest/gtest.h>

#include <string>

#include "base/Sha256.h"

namespace kelvane {
namespace {

// The digest in pieces equals the digest of the whole, checked against the
// known digests and against the tree's own one-shot implementation.
TEST(Sha256StreamTest, DigestInPiecesIsTheDigestOfTheWhole) {
  std::string long_text;
  for (int i = 0; i < 200000; ++i) long_text += static_cast<char>(i * 31 + i / 7);
  struct Case {
    std::string data;
    const char* known;  // nullptr: compared with sha256Hex only
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {long_text, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.size());
    for (size_t piece : {size_t{1}, size_t{63}, size_t{4096}, c.data.size() + 1}) {
      Sha256Stream digest;
      for (size_t at = 0; at < c.data.size(); at += piece)
        digest.update(c.data.data() + at, std::min(piece, c.data.size() - at));
      EXPECT_EQ(digest.size(), static_cast<long long>(c.data.size()));
      std::string text = digest.finish();
      if (c.known) {
        EXPECT_EQ(text, c.known);
      }
      EXPECT_EQ(text, sha256Hex(c.data));
      // finish() starts again from nothing.
      EXPECT_EQ(digest.size(), 0);
      EXPECT_EQ(digest.finish(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    }
  }
}

}  // namespace
}  // namespace kelvane
