// TLS on the daemon's port, spoken by real third-party clients (openssl
// s_client, curl, Python's ssl module) against the real daemon: the
// protocol, a page and the machine-readable API over TLS, the plain path
// beside it, the refusal of plain peers when TLS is required, and peers that
// break their handshake.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "testing/Daemon.h"
#include "testing/LoopbackConnect.h"
#include "testing/ProtocolClient.h"
#include "testing/TempDir.h"
#include "testing/TestCertificate.h"
#include "testing/WebClient.h"

namespace kelvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kBin = KELVANE_BINARY_DIR;

class TLSDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { cert_ = TestCertificate::make(dir_.path()); }

  Daemon::Options tlsOptions(bool only) const {
    Daemon::Options o;
    o.config["TLScertificateFile"] = cert_.certificateFile;
    o.config["TLSkeyFile"] = cert_.keyFile;
    if (only) o.config["TLSonly"] = "on";
    return o;
  }

  // Runs a shell command line; its status and combined output.
  static int shell(const std::string& line, std::string* out) {
    return runCommand({"/bin/sh", "-c", line}, out, seconds(30));
  }

  std::string curl(int port, const std::string& uri, std::string* out) const {
    shell("curl -sS --max-time 20 --cacert " + cert_.certificateFile +
              " -D - -o /dev/null https://localhost:" + std::to_string(port) + uri,
          out);
    return *out;
  }

  TempDir dir_;
  TestCertificate cert_;
};

TEST_F(TLSDaemonTest, ThirdPartyClientsSpeakTheProtocolAPageAndTheAPIOverTLS) {
  Daemon daemon(tlsOptions(false));
  ASSERT_TRUE(daemon.waitForOutput("TLS on port")) << daemon.output();
  const std::string port = std::to_string(daemon.port());

  // The protocol: a "KLVP" line inside the session makes the server greet.
  std::string out;
  EXPECT_EQ(0, shell("printf 'KLVP\\nquit\\n' | openssl s_client -quiet -verify_return_error -CAfile " +
                         cert_.certificateFile + " -connect 127.0.0.1:" + port + " -servername localhost",
                     &out))
      << out;
  EXPECT_NE(out.find("INFO Kelvane "), std::string::npos) << out << daemon.output();
  EXPECT_NE(out.find("OK connected"), std::string::npos) << out;

  // A page and the API through curl, with every security header.
  for (const char* uri : {"/status.html", "/status.json"}) {
    SCOPED_TRACE(uri);
    curl(daemon.port(), uri, &out);
    EXPECT_EQ(out.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\nReferrer-Policy: same-origin\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\nContent-Security-Policy: default-src 'self';"), std::string::npos) << out;
    // Plain connections are still allowed: no promise to use https only.
    EXPECT_EQ(out.find("Strict-Transport-Security"), std::string::npos) << out;
  }

  // Python's ssl module: the protocol after the silent ten seconds are not
  // waited out here; the API answer and the session's version are.
  const std::string script =
      "import socket, ssl, sys\n"
      "ctx = ssl.create_default_context(cafile=sys.argv[1])\n"
      "with socket.create_connection(('127.0.0.1', int(sys.argv[2])), timeout=20) as raw:\n"
      "    with ctx.wrap_socket(raw, server_hostname='localhost') as s:\n"
      "        s.sendall(b'GET /status.json HTTP/1.0\\r\\nHost: localhost\\r\\n\\r\\n')\n"
      "        data = b''\n"
      "        while True:\n"
      "            piece = s.recv(65536)\n"
      "            if not piece: break\n"
      "            data += piece\n"
      "        print(s.version())\n"
      "        print(data.split(b'\\r\\n')[0].decode())\n"
      "        print('json' if b'\\r\\n\\r\\n{' in data else 'no json')\n";
  writeFile(dir_.file("client.py"), script);
  EXPECT_EQ(0, runCommand({"/usr/bin/python3", dir_.file("client.py"), cert_.certificateFile, port}, &out))
      << out;
  EXPECT_EQ(out, "TLSv1.3\nHTTP/1.0 200 OK\njson\n");

  // Nothing below TLS 1.2, even for a client that would take it.
  EXPECT_NE(0, shell("openssl s_client -tls1_1 -cipher DEFAULT@SECLEVEL=0 -connect 127.0.0.1:" + port +
                         " </dev/null",
                     &out));
  EXPECT_EQ(0, shell("openssl s_client -tls1_2 -verify_return_error -CAfile " + cert_.certificateFile +
                         " -connect 127.0.0.1:" + port + " -servername localhost </dev/null",
                     &out))
      << out;

  // The plain path beside it is unchanged.
  ProtocolClient plain(daemon.port());
  ASSERT_FALSE(plain.greeting().empty());
  EXPECT_EQ(plain.greeting().back(), "OK connected");
  WebAnswer page = webGet(daemon.port(), "/status.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.header.find("X-Content-Type-Options: nosniff"), std::string::npos);
}

// An upload over TLS cannot be spliced from the socket (it carries the
// session's records): it comes through the channel in large pieces, and
// must land byte for byte with the stream in step behind it.
TEST_F(TLSDaemonTest, UploadOverTLSLandsWholeAndTheStreamStaysInStep) {
  Daemon daemon(tlsOptions(false));
  ASSERT_TRUE(daemon.waitForOutput("TLS on port")) << daemon.output();
  const std::string script =
      "import glob, hashlib, os, random, socket, ssl, sys\n"
      "ctx = ssl.create_default_context(cafile=sys.argv[1])\n"
      "data = random.Random(7).randbytes(3 * 1024 * 1024 + 17)\n"
      "def reply(f):\n"
      "    while True:\n"
      "        line = f.readline().decode().rstrip()\n"
      "        if not line or line == 'OK' or line.startswith(('OK ', 'ERR')): return line\n"
      "with socket.create_connection(('127.0.0.1', int(sys.argv[2])), timeout=30) as raw:\n"
      "    with ctx.wrap_socket(raw, server_hostname='localhost') as s:\n"
      "        f = s.makefile('rb')\n"
      "        s.sendall(b'KLVP\\n')\n"
      "        print(reply(f))\n"
      "        s.sendall(b'newSession\\n')\n"
      "        print(reply(f))\n"
      "        s.sendall(b'putFile big.bin %d 644 0\\n' % len(data) + data + b'noop\\n')\n"
      "        print(reply(f))\n"
      "        print(reply(f))\n"
      "        found = glob.glob(os.path.join(sys.argv[3], '*', 'track*', 'big.bin'))\n"
      "        same = len(found) == 1 and open(found[0], 'rb').read() == data\n"
      "        print('same' if same else 'differs')\n"
      "        s.sendall(b'quit\\n')\n";
  writeFile(dir_.file("upload.py"), script);
  std::string out;
  EXPECT_EQ(0, runCommand({"/usr/bin/python3", dir_.file("upload.py"), cert_.certificateFile,
                           std::to_string(daemon.port()), daemon.spoolDir()},
                          &out, seconds(60)))
      << out;
  EXPECT_EQ(out, "OK connected\nOK\nOK file stored\nOK\nsame\n") << daemon.output();
}

TEST_F(TLSDaemonTest, PlainPeersAreRefusedWhenTLSIsRequired) {
  Daemon::Options options = tlsOptions(true);
  const int statusPort = Daemon::freePort();
  options.config["statusPortNo"] = std::to_string(statusPort);
  Daemon daemon(options);
  ASSERT_TRUE(daemon.waitForOutput("plain connections refused")) << daemon.output();
  const std::string port = std::to_string(daemon.port());

  // A silent protocol client learns it after the usual ten seconds.
  auto silent = std::async(std::launch::async, [&] {
    ProtocolClient client(daemon.port(), ProtocolClient::Mode::Silent);
    return client.greeting();
  });

  ProtocolClient klvp(daemon.port());
  EXPECT_EQ(klvp.greeting(), std::vector<std::string>{"ERR this server needs TLS"});

  WebAnswer page = webGet(daemon.port(), "/status.html?interval=5", "Host: localhost\r\n");
  EXPECT_EQ(page.status, 301) << page.header;
  EXPECT_NE(page.header.find("Location: https://localhost:" + port + "/status.html?interval=5\r\n"),
            std::string::npos)
      << page.header;
  EXPECT_NE(page.header.find("X-Content-Type-Options: nosniff"), std::string::npos);

  WebAnswer redirect = webGet(statusPort, "/", "Host: localhost\r\n");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_NE(redirect.header.find("Location: https://localhost:" + port), std::string::npos)
      << redirect.header;

  std::string out;
  curl(daemon.port(), "/status.html", &out);
  EXPECT_EQ(out.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("\r\nStrict-Transport-Security: max-age=31536000\r\n"), std::string::npos) << out;

  // kelvane-burn: without --tls it says how to retry; with --tls but without
  // the private authority it refuses before anything is sent.
  const std::string burn = kBin + "/kelvane-burn --port " + port;
  int status = shell(burn + " sessions", &out);
  EXPECT_EQ(status, 4) << out;
  EXPECT_NE(out.find("retry with --tls"), std::string::npos) << out;
  status = shell("KELVANE_PASSWORD=secret " + burn + " --tls --user anna sessions", &out);
  EXPECT_EQ(status, 3) << out;
  EXPECT_NE(out.find("certificate not trusted"), std::string::npos) << out;
  EXPECT_NE(out.find("--ca FILE"), std::string::npos) << out;
  EXPECT_EQ(daemon.output().find("anna"), std::string::npos) << "a name went out unverified";

  std::vector<std::string> greeting = silent.get();
  EXPECT_EQ(greeting, std::vector<std::string>{"ERR this server needs TLS"});
}

// Reads until the server closes the connection (or deadline); the time it
// took from start.
Clock::duration timeUntilClosed(int fd, Clock::time_point start, Clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Clock::now() - start;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return Clock::now() - start;
  }
}

TEST_F(TLSDaemonTest, BrokenHandshakesHoldAConnectionNoLongerThanTheFirstByteWait) {
  Daemon daemon(tlsOptions(false));
  ASSERT_TRUE(daemon.waitForOutput("TLS on port")) << daemon.output();
  const std::string hello = clientHelloBytes();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"silent after the hello", hello},
      {"garbage after the hello", hello + std::string(200, '\x01')},
      {"hello cut in the middle", hello.substr(0, hello.size() / 2)},
      {"only the record type", std::string(1, '\x16')},
  };
  std::vector<std::future<Clock::duration>> closed;
  for (const Case& c : cases) {
    closed.push_back(std::async(std::launch::async, [&daemon, &c] {
      UniqueFd fd = connectToLoopback(daemon.port());
      auto start = Clock::now();
      send(fd.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
      return timeUntilClosed(fd.get(), start, start + seconds(30));
    }));
  }
  for (size_t i = 0; i < closed.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto took = closed[i].get();
    // The first-byte wait is ten seconds; the handshake shares it.
    EXPECT_LT(took, seconds(12)) << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
  }
  // None of them left a thread stuck: the server still serves.
  std::string out;
  EXPECT_EQ(0,
            runCommand({"/bin/sh", "-c",
                        "printf 'KLVP\\nquit\\n' | openssl s_client -quiet -CAfile " + cert_.certificateFile +
                            " -connect 127.0.0.1:" + std::to_string(daemon.port())},
                       &out))
      << out;
  EXPECT_NE(out.find("OK connected"), std::string::npos) << out;
  EXPECT_NE(daemon.output().find("TLS: 127.0.0.1: TLS handshake"), std::string::npos) << daemon.output();
}

// A renewal on SIGHUP is held to what the start demands: a new certificate
// whose key everybody may read is refused and logged, and new connections
// keep getting the certificate in force; mended, the same files are taken.
TEST_F(TLSDaemonTest, RenewalRefusesAKeyEverybodyMayRead) {
  const std::string cert = dir_.file("installed.pem"), key = dir_.file("installed.key");
  ASSERT_EQ(::rename(cert_.certificateFile.c_str(), cert.c_str()), 0);
  ASSERT_EQ(::rename(cert_.keyFile.c_str(), key.c_str()), 0);
  Daemon::Options o;
  o.config["TLScertificateFile"] = cert;
  o.config["TLSkeyFile"] = key;
  Daemon daemon(o);
  ASSERT_TRUE(daemon.waitForOutput("TLS on port ")) << daemon.output();
  // Which certificate the server shows: curl trusts only the one given.
  const std::string shown = dir_.file("shown.pem");
  auto trusts = [&](const std::string& authority) {
    std::string out;
    return shell("curl -sS --max-time 20 --cacert " + authority +
                     " -o /dev/null https://localhost:" + std::to_string(daemon.port()) + "/status.html",
                 &out) == 0;
  };
  std::string copied;
  ASSERT_EQ(0, shell("cp " + cert + " " + shown, &copied)) << copied;
  ASSERT_TRUE(trusts(shown));

  TestCertificate renewed = TestCertificate::make(dir_.path(), "renewed", "localhost");
  ASSERT_EQ(::rename(renewed.certificateFile.c_str(), cert.c_str()), 0);
  ASSERT_EQ(::rename(renewed.keyFile.c_str(), key.c_str()), 0);
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  ::kill(daemon.pid(), SIGHUP);
  ASSERT_TRUE(daemon.waitForOutput("TLS certificate not renewed, the old one stays: TLSkeyFile " + key +
                                   " may be read by everybody"))
      << daemon.output();
  EXPECT_EQ(daemon.output().find("TLS certificate renewed: "), std::string::npos);
  EXPECT_TRUE(trusts(shown)) << "the refused certificate is in force";
  EXPECT_FALSE(trusts(cert));

  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  ::kill(daemon.pid(), SIGHUP);
  ASSERT_TRUE(daemon.waitForOutput("TLS certificate renewed: ")) << daemon.output();
  EXPECT_TRUE(trusts(cert));
  EXPECT_FALSE(trusts(shown));
}

// Handshakes cost the server far more than the peer: one address gets so
// many a minute, others and plain connections are not held up by it.
TEST_F(TLSDaemonTest, OneAddressGetsOnlySoManyHandshakesAMinute) {
  Daemon::Options options = tlsOptions(false);
  options.config["maxTLSHandshakesPerMinute"] = "4";
  Daemon daemon(options);
  ASSERT_TRUE(daemon.waitForOutput("TLS on port")) << daemon.output();
  auto handshake = [&](const std::string& from) {
    std::string out;
    return shell("curl -sS --max-time 20 --interface " + from + " --cacert " + cert_.certificateFile +
                     " -o /dev/null -w '%{http_code}' https://localhost:" + std::to_string(daemon.port()) +
                     "/status.json",
                 &out) == 0 &&
           out == "200";
  };
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(handshake("127.0.0.1")) << "handshake " << i;
  EXPECT_FALSE(handshake("127.0.0.1"));
  EXPECT_FALSE(handshake("127.0.0.1"));
  EXPECT_TRUE(daemon.waitForOutput("too many TLS handshakes from 127.0.0.1"));
  EXPECT_TRUE(handshake("127.0.0.2"));
  EXPECT_EQ(webGet(daemon.port(), "/status.json").status, 200);
}

}  // namespace
}  // namespace kelvane::testing
