/*
 * Collects the parts of an answer and writes them out. The setters store complete header lines,
 * each with its line end, so that header() can join them in a fixed order and a part never set
 * adds nothing. send() writes that header with the body and then copies the attached file, while
 * sendHeader() stops after the header. The static makers build whole error and redirect answers
 * from the same setters.
 */
#include "web/HTTPResponse.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/Exception.h"
#include "base/Version.h"

namespace kelvane {

namespace {
// The size is compared first: for a text shorter than the ending the subtraction would wrap round,
// and compare() would throw for a start beyond the text.
bool endsWith(const std::string& text, const char* end) {
  std::string_view e(end);
  return text.size() >= e.size() && text.compare(text.size() - e.size(), e.size(), e) == 0;
}
}  // namespace

// Sets the text that header() and errorPage() both use, so it has to run before a page is made
// from it.
void HTTPResponse::setStatus(int code) {
  status_ = code;
  switch (code) {
    case 200:
      statusText_ = "OK";
      break;
    case 201:
      statusText_ = "Created";
      break;
    case 202:
      statusText_ = "Accepted";
      break;
    case 301:
      statusText_ = "Moved Permanently";
      break;
    case 400:
      statusText_ = "Bad Request";
      break;
    case 401:
      statusText_ = "Unauthorized";
      break;
    case 403:
      statusText_ = "Forbidden";
      break;
    case 404:
      statusText_ = "Not Found";
      break;
    case 405:
      statusText_ = "Method Not Allowed";
      break;
    case 408:
      statusText_ = "Request Timeout";
      break;
    case 409:
      statusText_ = "Conflict";
      break;
    case 411:
      statusText_ = "Length Required";
      break;
    case 413:
      statusText_ = "Content Too Large";
      break;
    case 421:
      statusText_ = "Misdirected Request";
      break;
    case 429:
      statusText_ = "Too Many Requests";
      break;
    case 431:
      statusText_ = "Request Header Fields Too Large";
      break;
    case 500:
      statusText_ = "Internal Server Error";
      break;
    case 501:
      statusText_ = "Not Implemented";
      break;
    case 503:
      statusText_ = "Service Unavailable";
      break;
    // A code not listed keeps the text set before it: 418 on a new response gives "418 OK".
    default:
      break;
  }
}

void HTTPResponse::setLocation(const std::string& address) {
  locationLine_ = "Location: " + address + "\r\n";
}

// Lines are appended, not replaced, so the same name can be sent several times, as Set-Cookie
// needs.
void HTTPResponse::addHeader(const std::string& name, const std::string& value) {
  extraLines_ += name + ": " + value + "\r\n";
}

void HTTPResponse::setContent(std::string text, const std::string& type) {
  body_ = std::move(text);
  // Measured on body_, since text has been moved from. The size counts bytes, not characters, as
  // Content-Length requires.
  lengthLine_ = "Content-Length: " + std::to_string(body_.size()) + "\r\n";
  typeLine_ = "Content-Type: " + type + "\r\n";
}

void HTTPResponse::setFile(const std::string& path) {
  // O_NONBLOCK: a FIFO in the document root must not hang the open; only
  // regular files are sent.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  // Opening a directory for reading succeeds, so the type has to be checked too. The check asks
  // the open descriptor, not the path, and so describes the very file that will be sent. The
  // exception comes before a member is changed, and fd closes itself.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw Exception("Cannot open " + path);
  // F_SETFL replaces the whole set of status flags, so the present ones are read first and only
  // O_NONBLOCK is taken out.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  file_ = std::move(fd);
  lengthLine_ = "Content-Length: " + std::to_string(st.st_size) + "\r\n";
  typeLine_ = std::string("Content-Type: ") + contentType(path) + "\r\n";
}

const char* HTTPResponse::contentType(const std::string& path) {
  if (endsWith(path, ".html")) return "text/html";
  if (endsWith(path, ".ico")) return "image/x-icon";
  if (endsWith(path, ".jar")) return "application/x-jar";
  if (endsWith(path, ".jnlp")) return "application/x-java-jnlp-file";
  if (endsWith(path, ".png")) return "image/png";
  if (endsWith(path, ".gif")) return "image/gif";
  if (endsWith(path, ".java") || endsWith(path, ".txt")) return "text/plain";
  // With nosniff a browser runs or applies a file only under its own type.
  if (endsWith(path, ".js")) return "text/javascript";
  if (endsWith(path, ".css")) return "text/css";
  if (endsWith(path, ".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// The version and the Connection line both depend on keepAlive_ and must agree, because the client
// decides from them whether to wait for the end of the connection.
std::string HTTPResponse::header() const {
  std::string header = std::string(keepAlive_ ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(status_) + " " +
                       statusText_ + "\r\n";
  header += locationLine_;
  header += std::string("Server: ") + kProductName + "/" + kVersion + "\r\n";
  header += keepAlive_ ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  // Images may come from anywhere (logoURL names one); what runs or styles
  // a page only from here, or inline where the page itself put it.
  const std::string own = nonce_.empty() ? "'self'" : "'self' 'nonce-" + nonce_ + "'";
  // With the nonce "abc123" both lists read 'self' 'nonce-abc123'. The nonce has to be the one
  // written into the page's own tags, or the browser ignores those scripts and styles.
  header += "Content-Security-Policy: default-src 'self'; img-src * data:; script-src " + own +
            "; style-src " + own + "; base-uri 'self'; frame-ancestors 'self'\r\n";
  header += "X-Content-Type-Options: nosniff\r\n";
  header += "Referrer-Policy: same-origin\r\n";
  // The age is in seconds: 365 days of 86400.
  if (strictTransport_) header += "Strict-Transport-Security: max-age=31536000\r\n";
  header += extraLines_;
  header += lengthLine_;
  header += typeLine_;
  // The empty line ends the header, so nothing may be added after it but the body.
  header += "\r\n";
  return header;
}

// Leaves bytesSent_ alone, so an answer to HEAD still announces the full length but counts no
// bytes.
void HTTPResponse::sendHeader(PrintWriter& out) {
  out.print(header());
  out.flush();
}

void HTTPResponse::send(PrintWriter& out) {
  // Header and body in one write: on a page answer every extra send is one
  // more segment for both ends of the connection to handle.
  std::string head = header();
  head += body_;
  out.print(head);
  // The header is not counted. The assignment also starts the count afresh for each call.
  bytesSent_ = static_cast<int64_t>(body_.size());
  // Reading goes on from the descriptor's position and nothing rewinds it, so a second send()
  // needs another setFile().
  if (file_) {
    char piece[kPieceSize];
    for (;;) {
      ssize_t n = ::read(file_.get(), piece, sizeof piece);
      // A read interrupted by a signal is not the end of the file, so it is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.write(piece, 0, static_cast<size_t>(n));
      // A read may return less than a full piece, so the real number is added: 10000 bytes
      // typically come as 4096, 4096 and 1808.
      bytesSent_ += n;
    }
  }
  out.flush();
}

std::string HTTPResponse::errorPage() const {
  std::string code = std::to_string(status_);
  return "<html>\n<head><title>" + statusText_ + "</title></head>\n<body><h1>Error " + code + ": " +
         statusText_ + "</h1></body>\n</html>\n";
}

HTTPResponse HTTPResponse::notFound() {
  HTTPResponse r;
  r.setStatus(404);
  r.setContent(r.errorPage(), "text/html");
  return r;
}

HTTPResponse HTTPResponse::notImplemented() {
  HTTPResponse r;
  r.setStatus(501);
  r.setContent(r.errorPage(), "text/html");
  return r;
}

// The page serves clients that do not follow the Location line by themselves.
HTTPResponse HTTPResponse::redirect(const std::string& address) {
  HTTPResponse r;
  r.setStatus(301);
  r.setLocation(address);
  r.setContent(r.errorPage(), "text/html");
  return r;
}

}  // namespace kelvane
