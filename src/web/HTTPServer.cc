#include "web/HTTPServer.h"

#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cctype>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/PathWatch.h"
#include "base/PrintWriter.h"
#include "base/SharedMutex.h"
#include "base/Version.h"
#include "config/Config.h"
#include "net/Socket.h"
#include "web/ServableFiles.h"
#include "web/Templates.h"

namespace kelvane {

namespace {

bool startsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A fresh nonce for one page's inline scripts and styles: 128 random bits
// from the kernel (a plain server never starts the TLS library for it).
std::string newNonce() {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    return std::string();  // then no inline at all
  std::string text;
  for (unsigned char b : bytes) text += strprintf("%02x", b);
  return text;
}

// The URI as the file system would see it after every harmless respelling:
// escapes decoded (repeatedly, so that "%252e" counts too), "//" and "/./"
// collapsed, letters in lower case (for case-insensitive file systems).
std::string canonicalURI(std::string uri) {
  for (int round = 0; round < 3; ++round) {
    std::string decoded;
    for (size_t i = 0; i < uri.size(); ++i) {
      if (uri[i] == '%' && i + 2 < uri.size() && hexDigitValue(uri[i + 1]) >= 0 &&
          hexDigitValue(uri[i + 2]) >= 0) {
        decoded += static_cast<char>(hexDigitValue(uri[i + 1]) * 16 + hexDigitValue(uri[i + 2]));
        i += 2;
      } else {
        decoded += uri[i];
      }
    }
    if (decoded == uri) break;
    uri = std::move(decoded);
  }
  std::string out;
  for (size_t i = 0; i < uri.size(); ++i) {
    char c = uri[i];
    if (c == '\\') c = '/';
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    if (c == '.' && !out.empty() && out.back() == '/' &&
        (i + 1 == uri.size() || uri[i + 1] == '/' || uri[i + 1] == '\\'))
      continue;  // a "./" segment
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool forbiddenSpelling(const std::string& uri) {
  return uri.find("..") != std::string::npos || !startsWith(uri, "/") || startsWith(uri, "/accounts") ||
         startsWith(uri, "/export") || startsWith(uri, "/messages") ||
         (startsWith(uri, "/config") && uri != "/config.html");
}

// Characters of outside text (the Host header) that could end an attribute
// or open an element where it is inserted.
std::string escapeHTML(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string rootOf(const Config& config) {
  std::string root = config.configDir();
  while (!root.empty() && root.back() == '/') root.pop_back();
  if (root.empty() && config.configDir().empty()) root = ".";
  return root;
}

// The fixed markers of a page, each looked for by its rarest bytes
// worked out once.
struct PageMarkers {
  const Templates::Pattern statusNo{"@STATUSNO@"};
  const Templates::Pattern status{"<!-- status -->"};
  const std::vector<Templates::Pattern> sections{std::begin(HTTPServer::kStatusMarkers),
                                                 std::end(HTTPServer::kStatusMarkers)};
  const Templates::Pattern config{"<!-- config -->"};
  const Templates::Pattern configDir{"@CONFIGDIR@"};
  const Templates::Pattern head{"<head>"};
  const Templates::Pattern body{"<body>"};
  const Templates::Pattern bodyEnd{"</body>"};
  const Templates::Pattern author{"@AUTHOR@"};
  const Templates::Pattern authorHome{"@AUTHORHOME@"};
  const Templates::Pattern logo{"<!-- logo -->"};
  const Templates::Pattern language{"@LANGUAGE@"};
  const Templates::Pattern country{"@COUNTRY@"};
  const Templates::Pattern locales{"@LOCALES@"};
  const Templates::Pattern server{"@SERVER@"};
  const Templates::Pattern port{"@PORT@"};
  const Templates::Pattern product{"@PRODUCT@"};
  const Templates::Pattern projectHome{"@PROJECTHOME@"};
  const Templates::Pattern bufferExisting{"<!-- StringBufferExisting -->"};
  const Templates::Pattern bufferNo{"<!-- StringBufferNo -->"};
  const Templates::Pattern version{"@VERSION@"};
  const Templates::Pattern i18n{"<i18n>"};
  const Templates::Pattern day{"<dd/>"};
  const Templates::Pattern year{"<yyyy/>"};
  const Templates::Pattern month{"<mm/>"};
  const Templates::Pattern time{"<time/>"};
  const Templates::Pattern utf8{"utf-8"};
  const Templates::Pattern latin1O{"\xf6"};
};

const PageMarkers& pageMarkers() {
  static const PageMarkers* markers = new PageMarkers;  // never destroyed: detached threads may serve at exit
  return *markers;
}

}  // namespace

HTTPServer::HTTPServer(Socket& socket, std::function<void(Socket&)> protocolHandler, PageServices& services,
                       ApiHandler apiHandler)
    : socket_(socket),
      protocolHandler_(std::move(protocolHandler)),
      apiHandler_(std::move(apiHandler)),
      services_(services),
      config_(services.config),
      root_(rootOf(services.config)) {}

bool HTTPServer::isForbiddenURI(const std::string& uri) {
  return forbiddenSpelling(uri) || forbiddenSpelling(canonicalURI(uri));
}

bool HTTPServer::isServable(const std::string& path) const {
  if (!places_) places_ = ServableFiles::placesOf(config_, root_);
  return services_.servableFiles.isServable(*places_, path);
}

void HTTPServer::run() {
  Log& log = Log::get();
  // Verbose lines are built only when they are written (every request
  // comes here).
  const bool verbose = log.level() > 3;
  if (verbose) log.verbose(strprintf("HTTPServer::run() start %d", socket_.getDescriptor()));
  // A peer that starts a request and then stays silent must not hold this
  // thread for ever. For "KLVP" the deadline stays set: the protocol handler
  // skips the rest of the request within it, then sets its own.
  InputStream& in = socket_.getInputStream();
  for (bool first = true;; first = false) {
    if (!first && !in.available(kKeepAliveWaitMs)) return;  // a kept connection fell silent
    in.setDeadline(std::chrono::steady_clock::now() + requestWait_);
    std::optional<HTTPRequest> request;
    try {
      request.emplace(in);
    } catch (const Exception&) {
      if (first) throw;
      return;  // the peer closed a kept connection (or broke its next request)
    }
    // A "KLVP" request's rest is read within the same deadline.
    if (strcasecmp(request->method().c_str(), "KLVP") != 0) in.clearDeadline();
    if (apiHandler_ && request->isApi()) {
      if (!apiHandler_(*request, socket_)) return;
      continue;
    }
    servePage(*request);
    return;
  }
}

void HTTPServer::servePage(HTTPRequest& request) {
  Log& log = Log::get();
  const bool verbose = log.level() > 3;
  PrintWriter out = PrintWriter::through(socket_.channel(), socket_.getDescriptor());
  out.setClosedAfter(true);  // the connection ends with this answer
  auto answer = [&](HTTPResponse response, bool headOnly) {
    response.setStrictTransport(strictTransport_);
    if (headOnly)
      response.sendHeader(out);
    else
      response.send(out);
    return response;
  };
  InputStream& in = socket_.getInputStream();
  const bool klvp = strcasecmp(request.method().c_str(), "KLVP") == 0;

  if (request.isGetOrHead()) {
    // What the page server looks up in the file system is looked at once
    // for the whole request: whether anything changed since the last one.
    PathWatch::Moment moment(services_.pathWatch);
    // A browser whose request ended with its headers has nothing more to
    // send: the close need not wait for its own (which would hold the
    // connection a round trip longer). Anything else is drained as usual.
    if (!request.announcesBody() && in.buffered() == 0) socket_.setDrainWait(std::chrono::milliseconds(0));
    if (verbose)
      log.verbose(socket_.getPeerName() + " <" + request.method() + "> <" + request.uri() + "> <" +
                  request.protocol() + ">");
    struct stat st;
    if (request.uri() == "/Tessaly/4netscape.html" &&
        ::stat((root_ + "/Tessaly/4netscape/swing.jar").c_str(), &st) != 0)
      request.setURI("/Tessaly/4netscape/swing.html");
    if (request.uri() == "/" || request.uri() == "/index.html") request.setURI("/status.html");

    if (isForbiddenURI(request.uri())) {
      answer(HTTPResponse::notFound(), false);
    } else {
      bool built = false;
      HTTPResponse response;
      try {
        response = buildPage(request);
        built = true;
      } catch (const Exception&) {
        // Nothing to send for this URI: the answer is the not-found page.
      }
      if (!built) {
        answer(HTTPResponse::notFound(), false);
      } else {
        response = answer(std::move(response), request.isHead());
        accessLog(request, response);
        log.verbose("HTTPServer::run() OK");
      }
    }
  } else if (klvp) {
    if (protocolHandler_) protocolHandler_(socket_);
  } else {
    answer(HTTPResponse::notImplemented(), false);
  }

  log.verbose("HTTPServer::run() end");
  out.close();
}

HTTPResponse HTTPServer::buildPage(HTTPRequest& request) {
  // Machine-readable status ("/status.json", "/metrics"): built from memory
  // like the status page, never read from a file of the root.
  if (PageRegistry::Document document = services_.pages.document(request.uri())) return document(request);

  int interval = 0;
  static const std::string kIntervalURI = "/status.html?interval=";
  if (startsWith(request.uri(), kIntervalURI)) {
    const std::string& uri = request.uri();
    for (size_t i = uri.find('=') + 1; i < uri.size() && std::isdigit(static_cast<unsigned char>(uri[i]));
         ++i) {
      if (interval < 10000000) interval = interval * 10 + (uri[i] - '0');
    }
    request.setURI("/status.html");
  }

  std::string path = root_ + "/" + request.uri();
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (Templates(root_, services_.files).isDirectory(path)) path += "/index.html";

  HTTPResponse response;
  const bool html = endsWith(path, ".html");
  if (!html && !endsWith(path, ".jnlp")) {
    {
      // The check reads the configuration's directories, which a status
      // page's re-check may be rewriting.
      ReaderLock reading(config_.reloadMutex());
      if (!isServable(path)) throw Exception("Cannot open " + path);
    }
    response.setFile(path);
    return response;
  }
  // The status page's re-check may reload the configuration, so it runs
  // before the page takes its share of the reload lock.
  std::string error;
  if (request.uri() == "/status.html") {
    Producer configurationError = services_.pages.configurationError();
    if (configurationError) error = configurationError(request);
  }
  // Pages read the configuration, which a status page's re-check may be
  // rewriting on another connection.
  ReaderLock reading(config_.reloadMutex());
  Templates templates(root_, services_.files, [this](const std::string& p) { return isServable(p); });
  nonce_ = newNonce();
  std::string text = Templates::markInline(templates.readLocalized(request.languages(), path), nonce_);
  text = fillPage(request, std::move(text), interval, error);
  response.setInlineNonce(nonce_);
  response.setContent(std::move(text), html ? "text/html" : "application/x-java-jnlp-file");
  return response;
}

std::string HTTPServer::fillPage(HTTPRequest& request, std::string text, int interval,
                                 const std::string& error) {
  using T = Templates;
  const PageMarkers& m = pageMarkers();
  Templates templates(root_, services_.files);
  const AcceptLanguage& languages = request.languages();
  const std::string& uri = request.uri();

  Producer about;
  if (uri == "/about.html") about = services_.pages.aboutPage();
  // The replacements make the page grow some twenty times.
  text.reserve(text.size() * 2);

  if (uri == "/about.html" && about) text = Templates::markInline(about(request), nonce_);
  if (uri == "/status.html")
    text = T::replace(std::move(text), m.statusNo, std::to_string(++services_.statusPages));
  if (uri == "/config.html") text = T::replace(std::move(text), m.config, config_.configReport());
  // The directory as the configuration names it, with its last "/": pages
  // join file names to it directly.
  text = T::replace(std::move(text), m.configDir, config_.configDir());

  if (T::find(text, m.head) != std::string::npos) {
    std::string head = Templates::markInline(templates.readLocalized(languages, root_ + "/head"), nonce_);
    if (!head.empty()) text = T::replace(std::move(text), m.head, head);
    if (interval > 0) {
      std::string n = std::to_string(interval);
      text = T::replace(std::move(text), m.head,
                        "<head>\n<meta http-equiv=\"Refresh\" content=\"" + n +
                            "; url=" + (socket_.channel() ? "https" : "http") +
                            "://@SERVER@:@PORT@/status.html?interval=" + n + "\">");
    }
  }
  if (T::find(text, m.body) != std::string::npos) {
    std::string header = Templates::markInline(templates.readLocalized(languages, root_ + "/header"), nonce_);
    if (!header.empty()) text = T::replace(std::move(text), m.body, header);
    std::string footer = Templates::markInline(templates.readLocalized(languages, root_ + "/footer"), nonce_);
    if (!footer.empty()) text = T::replace(std::move(text), m.bodyEnd, footer);
  }
  text = T::replace(std::move(text), m.author, kAuthor);
  text = T::replace(std::move(text), m.authorHome, kAuthorHome);
  if (!config_.logoURL.empty())
    text = T::replace(std::move(text), m.logo,
                      "<img align=\"right\" src=\"" + escapeHTML(config_.logoURL) + "\">");
  if (T::find(text, m.language) != std::string::npos) {
    auto [language, country] = templates.chooseLanguage(request.languages());
    // Without the applet's files the page says the language its texts are
    // in (a page's lang is never empty).
    if (language.empty()) language = templates.pageLanguage(request.languages());
    text = T::replace(std::move(text), m.language, language);
    text = T::replace(std::move(text), m.country, country);
  }
  if (T::find(text, m.locales) != std::string::npos) {
    std::string locales;
    for (const AcceptLanguage::Entry& e : languages.entries()) {
      if (!locales.empty()) locales += ", ";
      locales += e.suffix();
    }
    text = T::replace(std::move(text), m.locales, locales);
  }
  if (!request.host().empty()) text = T::replace(std::move(text), m.server, escapeHTML(request.host()));
  if (T::find(text, m.port) != std::string::npos)
    text = T::replace(std::move(text), m.port, std::to_string(config_.active(Items::portNo)));
  text = T::replace(std::move(text), m.product, kProductName);
  text = T::replace(std::move(text), m.projectHome, kProjectHome);
  // We keep no count of text buffers; the markers are for debugging only.
  text = T::replace(std::move(text), m.bufferExisting, "0");
  text = T::replace(std::move(text), m.bufferNo, "0");
  text = T::replace(std::move(text), m.version, kVersion);
  // The sections carry names that clients chose ("@CONFIGDIR@" is a valid
  // user name): they go in after every placeholder has been filled, so
  // nothing in them is expanded. (Markup in them is escaped by their
  // producers, so the translation below finds none of its own.)
  if (uri == "/status.html") {
    if (!error.empty()) {
      text = T::replace(std::move(text), m.status, error);
    } else if (PageRegistry::SectionsProducer produce = services_.pages.statusSections()) {
      const PageRegistry::SectionTexts sections = produce(request);
      for (const Templates::Pattern& marker : m.sections) {
        for (const auto& [name, fragment] : sections) {
          if (name == marker.text()) text = T::replace(std::move(text), marker, fragment);
        }
      }
      for (const auto& [name, fragment] : sections) {
        bool known = false;
        for (const char* marker : kStatusMarkers) known = known || name == marker;
        if (!known) text = T::replace(std::move(text), name, fragment);
      }
    }
  }
  // Every page says its language, the one whose messages translate it: a
  // page that names none gets it from those messages ("pageLanguage").
  if (const size_t html = text.find("<html>"); html != std::string::npos && html < 512)
    text.replace(html, 6, "<html lang=\"<i18n>pageLanguage</i18n>\">");
  if (T::find(text, m.i18n) != std::string::npos) text = templates.translate(languages, std::move(text));
  // Messages that do not know their language leave the page without one.
  if (const size_t html = text.find("<html lang=\"pageLanguage\">"); html != std::string::npos && html < 512)
    text.replace(html, 26, "<html>");

  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  if (T::find(text, m.day) != std::string::npos) {
    text = T::replace(std::move(text), m.year, strprintf("%04d", tm.tm_year + 1900));
    text = T::replace(std::move(text), m.month, strprintf("%02d", tm.tm_mon + 1));
    text = T::replace(std::move(text), m.day, strprintf("%02d", tm.tm_mday));
  }
  if (T::find(text, m.time) != std::string::npos)
    text = T::replace(std::move(text), m.time, strprintf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec));
  if (T::find(text, m.utf8) != std::string::npos) text = T::replace(std::move(text), m.latin1O, "\xc3\xb6");
  return text;
}

void HTTPServer::accessLog(const HTTPRequest& request, const HTTPResponse& response) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  int64_t bytes = request.isHead() ? 0 : response.bytesSent();
  Log::get().log(1, socket_.getPeerName() +
                        strprintf(" - - [%04d-%02d-%02d %02d:%02d:%02d] \"", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec) +
                        request.method() + " " + request.uri() + " " + request.protocol() + "\" " +
                        std::to_string(response.status()) + " " + std::to_string(bytes));
}

}  // namespace kelvane
