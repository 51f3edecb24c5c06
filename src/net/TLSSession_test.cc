#include "net/TLSSession.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/Exception.h"
#include "base/PrintWriter.h"
#include "net/InputStream.h"
#include "net/Socket.h"
#include "net/TLSContext.h"
#include "testing/TempDir.h"
#include "testing/TestCertificate.h"

namespace kelvane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class TLSSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    cert_ = new testing::TestCertificate(testing::TestCertificate::make(dir_->path()));
    other_ = new testing::TestCertificate(testing::TestCertificate::make(dir_->path(), "other", "localhost"));
  }
  static void TearDownTestSuite() {
    delete other_;
    delete cert_;
    delete dir_;
  }

  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_ = std::make_unique<Socket>(UniqueFd(fds[0]));
    server_->setDrainWait(milliseconds(0));
    client_.reset(fds[1]);
  }

  std::shared_ptr<const TLSContext> serverContext() const {
    TLSContext::Key key = TLSContext::readKey(cert_->keyFile);
    return TLSContext::forServer(cert_->certificateFile, key.get());
  }

  // Encrypts the server socket the way the daemon does: whatever the first
  // wait already read is handed to the session.
  void acceptOnServer(milliseconds within) {
    InputStream& in = server_->getInputStream();
    ASSERT_TRUE(in.available(2000));
    auto session = TLSSession::accept(server_->getDescriptor(), serverContext(), in.takeBuffered());
    TLSSession* running = session.get();
    server_->setChannel(std::move(session));
    running->handshake(Clock::now() + within);
  }

  // The client side on a thread of its own: connects as host with caFile
  // trusted and runs work on the session; returns its failure text if any.
  std::future<std::string> client(const std::string& host, const std::string& caFile,
                                  std::function<void(TLSSession&)> work) {
    return std::async(std::launch::async, [this, host, caFile, work] {
      try {
        auto session = TLSSession::connect(client_.get(), TLSContext::forClient(caFile), host);
        session->handshake(Clock::now() + milliseconds(5000));
        work(*session);
        session->close();
        return std::string();
      } catch (const Exception& e) {
        return e.message();
      }
    });
  }

  static testing::TempDir* dir_;
  static testing::TestCertificate* cert_;
  static testing::TestCertificate* other_;
  std::unique_ptr<Socket> server_;
  UniqueFd client_;
};

testing::TempDir* TLSSessionTest::dir_ = nullptr;
testing::TestCertificate* TLSSessionTest::cert_ = nullptr;
testing::TestCertificate* TLSSessionTest::other_ = nullptr;

// Sends all of text through the session, waiting as the server's writers do.
void transmitAll(TLSSession& s, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    long n = s.transmit(text.data() + done, text.size() - done);
    if (n == Channel::kWouldBlock) {
      Channel::waitFor(s.descriptor(), s.waitEvents(), Clock::now() + milliseconds(5000));
      continue;
    }
    ASSERT_GT(n, 0) << s.failure();
    done += static_cast<size_t>(n);
  }
}

std::string receiveUntil(TLSSession& s, size_t size) {
  std::string got;
  char buf[65536];
  while (got.size() < size) {
    long n = s.receive(buf, sizeof buf);
    if (n == Channel::kWouldBlock) {
      if (!Channel::waitFor(s.descriptor(), s.waitEvents(), Clock::now() + milliseconds(5000))) break;
      continue;
    }
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST_F(TLSSessionTest, StreamsCarryLinesAndBulkBytesBothWays) {
  std::string upload(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i * 7 + i / 4096);
  std::string answer;
  auto done = client("localhost", cert_->certificateFile, [&](TLSSession& s) {
    transmitAll(s, "putFileStart a\n" + upload);
    answer = receiveUntil(s, 2 * 1024 * 1024 + 9);
  });
  acceptOnServer(milliseconds(5000));

  InputStream& in = server_->getInputStream();
  std::string line;
  for (int c; (c = in.read()) != '\n';) {
    ASSERT_GE(c, 0);
    line += static_cast<char>(c);
  }
  EXPECT_EQ(line, "putFileStart a");
  std::string got(upload.size(), '\0');
  size_t have = 0;
  while (have < got.size()) {
    long n = in.read(got.data() + have, got.size() - have);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  EXPECT_TRUE(got == upload);

  server_->sendAll("OK stored\n");
  PrintWriter out = PrintWriter::through(server_->channel(), server_->getDescriptor());
  out.print(std::string(2 * 1024 * 1024 - 1, 'p'));
  EXPECT_EQ(done.get(), "");
  EXPECT_EQ(answer.substr(0, 10), "OK stored\n");
  EXPECT_EQ(answer.size(), 2u * 1024 * 1024 + 9);
}

TEST_F(TLSSessionTest, AvailableCountsOnlyDecodedDataAndKeepsItsBound) {
  std::promise<void> spoke;
  std::promise<void> finish;
  auto done = client("localhost", cert_->certificateFile, [&](TLSSession& s) {
    spoke.get_future().wait();
    transmitAll(s, "x");
    finish.get_future().wait();
  });
  acceptOnServer(milliseconds(5000));
  InputStream& in = server_->getInputStream();
  // The peer's session messages after the handshake are no input.
  auto start = Clock::now();
  EXPECT_FALSE(in.available(300));
  EXPECT_GE(Clock::now() - start, milliseconds(250));
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
  spoke.set_value();
  EXPECT_TRUE(in.available(5000));
  EXPECT_EQ(in.peek(), 'x');
  EXPECT_EQ(in.read(), 'x');
  finish.set_value();
  EXPECT_EQ(done.get(), "");
  EXPECT_EQ(in.read(), -1);  // the close note ends the data
}

TEST_F(TLSSessionTest, WriterGivesUpOnAPeerThatTakesNothing) {
  std::promise<void> finish;
  auto done = client("localhost", cert_->certificateFile, [&](TLSSession&) { finish.get_future().wait(); });
  acceptOnServer(milliseconds(5000));
  PrintWriter out = PrintWriter::through(server_->channel(), server_->getDescriptor(), milliseconds(300));
  auto start = Clock::now();
  try {
    out.print(std::string(64 * 1024 * 1024, 'x'));  // far more than the socket buffers hold
    ADD_FAILURE() << "the write did not wait";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "timeout");
  }
  EXPECT_LT(Clock::now() - start, milliseconds(3000));
  finish.set_value();
  done.get();
}

TEST_F(TLSSessionTest, BrokenHandshakesEndAtTheDeadline) {
  const std::string hello = testing::clientHelloBytes();
  ASSERT_GT(hello.size(), 100u);
  ASSERT_EQ(hello[0], 22);
  struct Case {
    const char* name;
    std::string bytes;
    bool promptly;  // the session sees the fault at once instead of waiting
  };
  const Case cases[] = {
      {"cut in the middle", hello.substr(0, hello.size() / 2), false},
      {"silent after the hello", hello, false},
      {"garbage after the hello", hello + std::string(64, '\x17'), true},
      {"garbage for a hello", std::string("\x16\x03\x01\x00\x05garbagegarbage", 19), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_EQ(::send(client_.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    auto start = Clock::now();
    try {
      acceptOnServer(milliseconds(400));
      ADD_FAILURE() << "the handshake succeeded";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message().rfind("TLS handshake", 0), 0u) << e.message();
    }
    auto took = Clock::now() - start;
    EXPECT_LT(took, milliseconds(1500));
    if (!c.promptly) {
      EXPECT_GE(took, milliseconds(350));
    }
    // Nothing more comes through a failed session.
    char b;
    EXPECT_EQ(server_->channel()->receive(&b, 1), 0);
  }
}

TEST_F(TLSSessionTest, ClientChecksTheAuthorityAndTheName) {
  struct Case {
    const char* host;
    bool trustOther;
    const char* failure;  // start of the client's failure, "" when it succeeds
  };
  const Case cases[] = {
      {"localhost", false, ""},
      {"127.0.0.1", false, ""},
      {"example.org", false, "certificate not trusted: "},
      {"127.0.0.2", false, "certificate not trusted: "},
      {"localhost", true, "certificate not trusted: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + std::string(c.trustOther ? " (other authority)" : ""));
    SetUp();
    bool worked = false;
    auto done = client(c.host, c.trustOther ? other_->certificateFile : cert_->certificateFile,
                       [&](TLSSession&) { worked = true; });
    try {
      acceptOnServer(milliseconds(5000));
    } catch (const Exception&) {
      // The client's refusal ends the server's handshake too.
    }
    std::string failure = done.get();
    if (*c.failure == '\0') {
      EXPECT_EQ(failure, "");
      EXPECT_TRUE(worked);
    } else {
      EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << failure;
      EXPECT_FALSE(worked);
    }
  }
}

}  // namespace
}  // namespace kelvane
