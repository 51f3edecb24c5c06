#include "server/ConnectionSecurity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/Exception.h"
#include "testing/Daemon.h"
#include "testing/TempDir.h"
#include "testing/TestCertificate.h"

namespace kelvane {
namespace {

using testing::TempDir;
using testing::TestCertificate;

// Puts the files of from where the settings name them, as a renewal does.
void installCertificate(const TestCertificate& from, const std::string& cert, const std::string& key) {
  ASSERT_EQ(rename(from.certificateFile.c_str(), cert.c_str()), 0);
  ASSERT_EQ(rename(from.keyFile.c_str(), key.c_str()), 0);
}

TEST(ConnectionSecurityTest, RenewalTakesNewFilesAndKeepsTheOldOnesOnFailure) {
  TempDir dir;
  const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  installCertificate(TestCertificate::make(dir.path(), "first", "first.example"), cert, key);
  ConnectionSecurity security;
  security.configure(cert, key, true, 12411);
  ASSERT_TRUE(security.offersTLS());
  EXPECT_TRUE(security.refusesPlain());
  std::shared_ptr<const TLSContext> first = security.context();
  EXPECT_NE(first->description().find("/CN=first.example"), std::string::npos);

  // A renewal with a new key.
  installCertificate(TestCertificate::make(dir.path(), "second", "second.example"), cert, key);
  EXPECT_NE(security.renew().find("/CN=second.example"), std::string::npos);
  EXPECT_NE(security.context(), first);
  // A session that started before keeps its context alive and unchanged.
  EXPECT_NE(first->description().find("/CN=first.example"), std::string::npos);

  // A broken certificate: the one in force stays.
  std::shared_ptr<const TLSContext> second = security.context();
  testing::writeFile(cert, "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  EXPECT_THROW(security.renew(), Exception);
  EXPECT_EQ(security.context(), second);

  // A certificate renewed for the same key, whose file the daemon can no
  // longer read: the key read at the start serves the new certificate.
  std::string out;
  ASSERT_EQ(0, testing::runCommand({"/usr/bin/openssl", "req", "-x509", "-new", "-key", key, "-days", "5",
                                    "-subj", "/CN=third.example", "-out", cert},
                                   &out))
      << out;
  ASSERT_EQ(chmod(key.c_str(), 0), 0);  // (root reads it all the same)
  EXPECT_NE(security.renew().find("/CN=third.example"), std::string::npos);

  // What the start refuses a renewal refuses: a key everybody may read (a
  // new one, or the old one made readable), or none at all.
  std::shared_ptr<const TLSContext> third = security.context();
  installCertificate(TestCertificate::make(dir.path(), "fourth", "fourth.example"), cert, key);
  for (mode_t mode : {0644, 0604, 0602}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(key.c_str(), mode), 0);
    try {
      security.renew();
      ADD_FAILURE() << "renewed";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message(), "TLSkeyFile " + key + " may be read by everybody");
    }
    EXPECT_EQ(security.context(), third);
  }
  ASSERT_EQ(unlink(key.c_str()), 0);
  EXPECT_THROW(security.renew(), Exception);
  EXPECT_EQ(security.context(), third);
}

TEST(ConnectionSecurityTest, NoFilesNoTLSAndNoRefusal) {
  ConnectionSecurity security;
  security.configure("", "", true, 12411);
  EXPECT_FALSE(security.offersTLS());
  // The switch alone must not lock everybody out (the check reports it).
  EXPECT_FALSE(security.refusesPlain());
  EXPECT_EQ(security.renew(), "");

  TempDir dir;
  ConnectionSecurity broken;
  EXPECT_THROW(broken.configure(dir.file("none.pem"), dir.file("none.key"), true, 1), Exception);
  EXPECT_FALSE(broken.offersTLS());
  EXPECT_FALSE(broken.refusesPlain());
}

}  // namespace
}  // namespace kelvane
