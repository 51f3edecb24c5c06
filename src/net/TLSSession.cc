#include "net/TLSSession.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/Exception.h"
#include "base/Format.h"

namespace kelvane {

// The descriptor and the bytes of the first message that the first-byte
// decision has already read: the library reads those first.
struct TLSSession::Wire {
  int fd;
  std::string prefix;
  size_t prefixTaken = 0;
};

namespace {

int wireRead(BIO* bio, char* out, int len) {
  auto* wire = static_cast<TLSSession::Wire*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  if (wire->prefixTaken < wire->prefix.size()) {
    size_t n = std::min(static_cast<size_t>(len), wire->prefix.size() - wire->prefixTaken);
    memcpy(out, wire->prefix.data() + wire->prefixTaken, n);
    wire->prefixTaken += n;
    return static_cast<int>(n);
  }
  ssize_t n;
  do {
    // MSG_DONTWAIT: the descriptor's own flags are shared with the rest of
    // the connection and stay as they are.
    n = ::recv(wire->fd, out, static_cast<size_t>(len), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    BIO_set_retry_read(bio);
    return -1;
  }
  return static_cast<int>(n);
}

int wireWrite(BIO* bio, const char* in, int len) {
  auto* wire = static_cast<TLSSession::Wire*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (len <= 0) return 0;
  ssize_t n;
  do {
    // MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE.
    n = ::send(wire->fd, in, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    BIO_set_retry_write(bio);
    return -1;
  }
  return static_cast<int>(n);
}

long wireControl(BIO*, int cmd, long, void*) {
  // Every write goes out at once: there is nothing to flush.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int wireCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int wireDestroy(BIO*) { return 1; }

const BIO_METHOD* wireMethod() {
  static BIO_METHOD* method = [] {  // never destroyed: sessions of detached threads use it
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "connection");
    BIO_meth_set_read(m, wireRead);
    BIO_meth_set_write(m, wireWrite);
    BIO_meth_set_ctrl(m, wireControl);
    BIO_meth_set_create(m, wireCreate);
    BIO_meth_set_destroy(m, wireDestroy);
    return m;
  }();
  return method;
}

bool isAddress(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

TLSSession::TLSSession(int fd, std::shared_ptr<const TLSContext> context, std::string prefix)
    : fd_(fd), context_(std::move(context)), wire_(new Wire{fd, std::move(prefix)}) {
  ERR_clear_error();
  ssl_ = SSL_new(context_->get());
  BIO* bio = ssl_ != nullptr ? BIO_new(wireMethod()) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl_);
    throw Exception("TLS: " + TLSContext::libraryError());
  }
  BIO_set_data(bio, wire_.get());
  SSL_set_bio(ssl_, bio, bio);  // the session owns the BIO (one reference for both ends)
}

TLSSession::~TLSSession() { SSL_free(ssl_); }

std::unique_ptr<TLSSession> TLSSession::accept(int fd, std::shared_ptr<const TLSContext> context,
                                               std::string prefix) {
  std::unique_ptr<TLSSession> session(new TLSSession(fd, std::move(context), std::move(prefix)));
  SSL_set_accept_state(session->ssl_);
  return session;
}

std::unique_ptr<TLSSession> TLSSession::connect(int fd, std::shared_ptr<const TLSContext> context,
                                                const std::string& host) {
  std::unique_ptr<TLSSession> session(new TLSSession(fd, std::move(context), std::string()));
  SSL* ssl = session->ssl_;
  SSL_set_connect_state(ssl);
  bool named;
  if (isAddress(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    // The name also goes out as the server name (SNI), as every client sends it.
    named = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!named) throw Exception("TLS: cannot check the certificate for " + host);
  return session;
}

long TLSSession::outcome(int r) {
  int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ) {
    events_ = POLLIN;
    return kWouldBlock;
  }
  if (err == SSL_ERROR_WANT_WRITE) {
    events_ = POLLOUT;
    return kWouldBlock;
  }
  if (err == SSL_ERROR_ZERO_RETURN) {
    failure_ = "the peer closed the session";
  } else {
    failed_ = true;
    int saved = errno;
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      failure_ = r == 0 || saved == 0 ? "the peer closed the connection" : errorText(saved);
    else
      failure_ = TLSContext::libraryError();
  }
  ERR_clear_error();
  return 0;
}

void TLSSession::handshake(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) return;
    if (outcome(r) != kWouldBlock) {
      failed_ = true;
      long verify = SSL_get_verify_result(ssl_);
      if (!context_->isServer() && verify != X509_V_OK)
        throw Exception(std::string("certificate not trusted: ") + X509_verify_cert_error_string(verify));
      throw Exception("TLS handshake failed: " + failure_);
    }
    if (!Channel::waitFor(fd_, events_, deadline)) {
      failed_ = true;
      failure_ = "timed out";
      throw Exception("TLS handshake timed out");
    }
  }
}

std::string TLSSession::description() const {
  return std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_);
}

long TLSSession::receive(char* dst, size_t len) {
  if (failed_ || closed_) return 0;
  ERR_clear_error();
  int r = SSL_read(ssl_, dst, static_cast<int>(std::min<size_t>(len, INT_MAX)));
  return r > 0 ? r : outcome(r);
}

long TLSSession::transmit(const char* src, size_t len) {
  if (failed_ || closed_) return 0;
  ERR_clear_error();
  int r = SSL_write(ssl_, src, static_cast<int>(std::min<size_t>(len, INT_MAX)));
  return r > 0 ? r : outcome(r);
}

bool TLSSession::hasPending() const {
  return wire_->prefixTaken < wire_->prefix.size() || SSL_has_pending(ssl_) == 1;
}

void TLSSession::close() {
  if (closed_) return;
  closed_ = true;
  // One try at the close note: a peer that takes nothing more gets no wait.
  if (!failed_ && SSL_is_init_finished(ssl_)) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
}

}  // namespace kelvane
