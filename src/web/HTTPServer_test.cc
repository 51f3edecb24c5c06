/*
 * Runs real requests through the server over local socket pairs and compares the raw bytes that
 * come back with what is expected. Most tests share a fixture that builds a configuration
 * directory with public pages, private files and links to them, then sends a request from the test
 * thread while the server answers on a second thread. The answer is split into status, header and
 * body after that thread is joined. Page counters, registered producers and caches live in a
 * shared services object, so requests within one test can affect later ones. Other tests check the
 * URI filter alone, the installed pages and a request that stalls.
 */
#include "web/HTTPServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Version.h"
#include "config/Config.h"
#include "net/Socket.h"
#include "testing/TempDir.h"

namespace kelvane {
namespace {

using testing::TempDir;
using testing::writeFile;

// text as a regular expression that matches it literally.
std::string quote(const std::string& text) {
  // The class holds the characters with a meaning in a regular expression. In the replacement "$&"
  // stands for the matched character and the backslash before it is literal, so "a.b" becomes
  // "a\.b".
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// What one exchange left behind. When no empty line ends a header, as after a malformed request or
// a "KLVP" hand-over, status stays 0 and header and body stay empty, while raw still holds
// whatever arrived.
struct Reply {
  std::string raw;
  int status = 0;
  std::string header;  // status line and header lines
  std::string body;
  std::string error;  // exception that left run()
  bool handedOver = false;
};

// Gives a test its own configuration directory and a way to send requests to it. A test may add,
// replace or remove files between requests, but a changed "config" file takes effect in the tests
// by making config_ anew.
class HTTPServerTest : public ::testing::Test {
 protected:
  // Builds the directory so that a wrongly served private file gives itself away: several of the
  // closed files contain the word "secret", which the status test looks for in the bodies it gets.
  void SetUp() override {
    // The root is one level below the temporary directory, which leaves room for files that really
    // lie outside it, such as outside.txt.
    root_ = dir_.path() + "/conf";
    mkdir(root_.c_str(), 0700);
    mkdir(file("log").c_str(), 0700);
    writeFile(file("greeting"), "hello\n");
    writeFile(file("waitForCD"), "wait\n");
    writeFile(file("accounts"), "secret\n");
    // Port 12411 comes back in the expected @PORT@ texts and refresh URLs. The log and export
    // directories are placed inside the root on purpose, so that they have to be refused by rule
    // and not merely by location.
    writeFile(file("config"), "portNo = 12411\nlogDir = " + file("log") +
                                  "\nspoolDir = " + dir_.file("spool") + "\nhomeDir = " + dir_.file("home") +
                                  "\nexportDir = " + file("export") + "\n");
    writeFile(file("log/log"), "");
    writeFile(file("log/sessions"), "history\n");
    mkdir(file("export").c_str(), 0700);
    writeFile(file("export/list.txt"), "exported\n");
    // "titles" stands before "title" to catch a lookup that matches a key by its beginning. The
    // value of "long" goes on after a backslash at the line's end and must come out as "one two".
    writeFile(file("messages"), "titles= Wrong\ntitle = Status\nlong = one \\\ntwo\n");
    // Has no "long", so a German page must take that text from the plain messages file.
    writeFile(file("messages_de"), "title = Zustand\n");
    // Replaces a page's <head> tag. Its <style> is there so that tests can see the nonce being
    // added.
    writeFile(file("head"), "<head><style>h1{}</style>");
    writeFile(file("header"), "<body><div>HEADER</div>");
    writeFile(file("footer"), "<div>FOOTER</div></body>");
    // The section markers stand directly next to each other, which lets a test compare the filled
    // sections as one unbroken string.
    writeFile(file("status.html"),
              "<html><head></head><body>No @STATUSNO@ <i18n>title</i18n> <!-- status -->"
              "<!-- CDROMs --><!-- connects --><!-- sessions --><!-- store --><!-- statistics -->"
              "<!-- writers --></body></html>");
    writeFile(file("status_de.html"), "<html>deutsch <i18n>title</i18n> <i18n>long</i18n></html>");
    writeFile(file("config.html"), "<html><!-- config --></html>");
    writeFile(file("about.html"), "<html>about file</html>");
    writeFile(file("plain.html"), "<html>plain @PRODUCT@</html>");
    writeFile(file("applet.jar"), "jar @PRODUCT@");
    writeFile(file("start.jnlp"), "<jnlp codebase=\"http://@SERVER@:@PORT@/\"/>");
    mkdir(file("sub").c_str(), 0700);
    writeFile(file("sub/index.html"), "<html>sub index</html>");
    mkdir(file("Tessaly").c_str(), 0700);
    mkdir(file("Tessaly/4netscape").c_str(), 0700);
    // Two answers for one URI: swing.html is sent in place of this page as long as no swing.jar
    // lies beside it.
    writeFile(file("Tessaly/4netscape.html"), "with swing");
    writeFile(file("Tessaly/4netscape/swing.html"), "get swing");
    writeFile(dir_.file("outside.txt"), "outside\n");
    // Three ways to reach a closed file under a harmless name: a symbolic link out of the root, a
    // symbolic link to the accounts and a hard link to them. The hard link has no target path to
    // look at, so comparing resolved paths would not find it.
    symlink(dir_.file("outside.txt").c_str(), file("outside.txt").c_str());
    symlink(file("accounts").c_str(), file("link.txt").c_str());
    link(file("accounts").c_str(), file("hard.txt").c_str());
    // A pipe without a writer would block a plain open for reading, so the server must refuse it
    // and not hang.
    mkfifo(file("fifo").c_str(), 0600);
    // Private directories inside the root under other names: every file in
    // them stays closed.
    writeFile(file("log/notes.txt"), "secret log\n");
    symlink(file("export").c_str(), file("pub").c_str());
    mkdir(file("export/deep").c_str(), 0700);
    writeFile(file("export/deep/page.html"), "<html>secret export</html>");
    // Comes last because the configuration is read from the file written above.
    config_ = std::make_unique<Config>(file("config"));
  }

  std::string file(const std::string& name) const { return root_ + "/" + name; }

  // Sends the request bytes as they are and returns when the server has closed its end. The server
  // thread writes error and handedOver while this thread fills raw; the two are read by the tests
  // after the join, so no lock is needed.
  Reply exchange(const std::string& request) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    UniqueFd client(fds[1]);
    Reply reply;
    // Held by pointer so that the socket can move into the server thread, which then decides when
    // it is closed.
    auto socket = std::make_unique<Socket>(UniqueFd(fds[0]));
    socket->setDrainWait(std::chrono::milliseconds(2000));
    std::thread server([&, s = std::move(socket)]() mutable {
      try {
        HTTPServer(
            *s, [&](Socket&) { reply.handedOver = true; }, web())
            .run();
      } catch (const Exception& e) {
        reply.error = e.message();
      }
      // Closes the server's end after a normal return and after an exception alike. The read loop
      // below ends on that close; without it the test would wait for ever.
      s.reset();
    });
    // The whole request is written before anything is read, which works because the requests are
    // small enough for the socket's buffer.
    EXPECT_EQ(write(client.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Tells the server that no more input follows, while the answer can still be read on the same
    // descriptor.
    shutdown(client.get(), SHUT_WR);
    char buf[8192];
    ssize_t n;
    while ((n = read(client.get(), buf, sizeof buf)) > 0) reply.raw.append(buf, n);
    server.join();
    // The first empty line separates header and body. The header keeps the line end of its last
    // line (end + 2), so a test can search for a full "Name: value\r\n" wherever the line stands;
    // the body starts after all four characters.
    size_t end = reply.raw.find("\r\n\r\n");
    if (end != std::string::npos) {
      reply.header = reply.raw.substr(0, end + 2);
      reply.body = reply.raw.substr(end + 4);
      sscanf(reply.raw.c_str(), "HTTP/1.0 %d", &reply.status);
    }
    return reply;
  }

  // Extra headers must each bring their own "\r\n"; the one added here is the empty line that ends
  // the request.
  Reply get(const std::string& uri, const std::string& headers = "") {
    return exchange("GET " + uri + " HTTP/1.0\r\n" + headers + "\r\n");
  }

  // Members are destroyed from the last to the first: the services go before the configuration
  // they refer to, and the directory goes last.
  TempDir dir_;
  std::string root_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<PageServices> web_;
  // The page server's shared state, made again for a new configuration.
  PageServices& web() {
    // Compares addresses, not contents. A test that replaces config_ gets new services at the next
    // call, with the counters started again and without the producers registered before, so
    // producers have to be registered after the replacement.
    if (!web_ || &web_->config != config_.get()) web_ = std::make_unique<PageServices>(*config_);
    return *web_;
  }
};

// The requests share one services object and run in table order. The first two rows depend on it:
// "/" is status page number 1 and "/index.html" number 2, so a status page put before them would
// change both texts. No Host header is sent, which is why @SERVER@ stays in the ".jnlp" answer.
TEST_F(HTTPServerTest, AnswersEachURIWithItsStatus) {
  struct Case {
    const char* uri;
    int status;
    const char* bodyPart;  // nullptr: not checked
  } cases[] = {
      {"/", 200, "No 1 Status"},
      {"/index.html", 200, "No 2 Status"},
      {"/status.html", 200, "<div>HEADER</div>"},
      {"/config.html", 200, "Configuration of Kelvane"},
      {"/about.html", 200, "about file"},
      {"/sub", 200, "sub index"},
      {"/sub/", 200, "sub index"},
      {"/applet.jar", 200, "jar @PRODUCT@"},
      {"/start.jnlp", 200, "<jnlp codebase=\"http://@SERVER@:12411/\"/>"},
      {"/plain.html", 200, "plain Kelvane"},
      {"/missing.html", 404, "Error 404: Not Found"},
      {"/missing.png", 404, nullptr},
      {"/config", 404, nullptr},
      {"/configs.html", 404, nullptr},
      {"/config.html/x", 404, nullptr},
      {"/accounts", 404, nullptr},
      {"/accounts.new", 404, nullptr},
      {"/ACCOUNTS", 404, nullptr},
      {"/%61ccounts", 404, nullptr},
      {"//accounts", 404, nullptr},
      {"/./accounts", 404, nullptr},
      {"/sub/../accounts", 404, nullptr},
      {"/sub/%2e%2e/accounts", 404, nullptr},
      {"/sub/%252e%252e/accounts", 404, nullptr},
      {"/../outside.txt", 404, nullptr},
      {"/export/list.txt", 404, nullptr},
      {"/messages", 404, nullptr},
      {"/messages_de", 404, nullptr},
      {"/greeting", 404, nullptr},
      {"/waitForCD", 404, nullptr},
      {"/log/sessions", 404, nullptr},
      {"/link.txt", 404, nullptr},     // symbolic link to the accounts
      {"/hard.txt", 404, nullptr},     // hard link to the accounts
      {"/outside.txt", 404, nullptr},  // link out of the root
      {"/fifo", 404, nullptr},
      {"/log/notes.txt", 404, nullptr},
      {"/pub/list.txt", 404, nullptr},
      {"/pub/deep/page.html", 404, nullptr},
      {"/pub", 404, nullptr},
      {"status.html", 404, nullptr},
      {"/Tessaly/4netscape.html", 200, "get swing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    Reply r = get(c.uri);
    EXPECT_EQ(r.status, c.status) << r.raw;
    // A refused URI is answered with a 404; it must not leave run as an exception.
    EXPECT_EQ(r.error, "");
    if (c.bodyPart) {
      EXPECT_NE(r.body.find(c.bodyPart), std::string::npos) << r.body;
    }
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
  // With the jar in place the same URI now gives the page itself and no longer swing.html. The
  // server has to notice the new file although it answered this URI before.
  writeFile(file("Tessaly/4netscape/swing.jar"), "jar");
  EXPECT_EQ(get("/Tessaly/4netscape.html").body, "with swing");
}

// Covers the requests that are not a plain GET: an unknown method is answered, "KLVP" goes to the
// protocol handler with nothing written first, and a method in small letters still counts.
TEST_F(HTTPServerTest, OtherMethods) {
  Reply post = exchange("POST /status.html HTTP/1.0\r\n\r\n");
  EXPECT_EQ(post.status, 501);
  EXPECT_NE(post.body.find("Error 501: Not Implemented"), std::string::npos);
  EXPECT_FALSE(post.handedOver);

  Reply klvp = exchange("KLVP\r\n");
  EXPECT_TRUE(klvp.handedOver);
  EXPECT_EQ(klvp.raw, "");

  Reply lower = exchange("get /plain.html HTTP/1.0\r\n\r\n");
  EXPECT_EQ(lower.status, 200);

  // The comma ends the URI for the parser, and its exception passes through run into the reply's
  // error.
  Reply bad = exchange("GET /a,b HTTP/1.0\r\n\r\n");
  EXPECT_EQ(bad.raw, "");  // nothing is sent after a malformed request
  EXPECT_EQ(bad.error, "EOL expected");
}

TEST_F(HTTPServerTest, HeadSendsTheSameHeaderWithoutBody) {
  for (const char* uri : {"/plain.html", "/applet.jar", "/missing.html"}) {
    SCOPED_TRACE(uri);
    Reply got = get(uri);
    Reply head = exchange(std::string("HEAD ") + uri + " HTTP/1.0\r\n\r\n");
    // Each answer has a nonce of its own.
    const std::regex nonce("nonce-[0-9a-f]{32}");
    // The nonces are replaced by a fixed text first, so that the remaining header lines,
    // Content-Length among them, can be compared exactly.
    EXPECT_EQ(std::regex_replace(head.header, nonce, "nonce-N"),
              std::regex_replace(got.header, nonce, "nonce-N"));
    EXPECT_EQ(head.body, std::string(got.status == 404 ? got.body : ""));
  }
  Reply page = get("/plain.html");
  EXPECT_NE(page.header.find("Content-Length: " + std::to_string(page.body.size()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(page.header.find("Content-Type: text/html\r\n"), std::string::npos);
  EXPECT_NE(get("/applet.jar").header.find("Content-Type: application/x-jar\r\n"), std::string::npos);
  EXPECT_NE(get("/start.jnlp").header.find("Content-Type: application/x-java-jnlp-file\r\n"),
            std::string::npos);
}

// Without the applet's files a page's lang is the language its texts come
// in: the first accepted one with a messages file, else English; never empty.
TEST_F(HTTPServerTest, APageSaysTheLanguageOfItsTexts) {
  // Shows the language and a translated text side by side, so a page that names one language and
  // speaks another fails.
  writeFile(file("lang.html"), "<html lang=\"@LANGUAGE@\"><i18n>title</i18n></html>");
  const struct {
    const char* accepted;
    const char* language;
  } cases[] = {
      {"de, en;q=0.5", "de"}, {"fr, de;q=0.8", "de"},  // no French texts: the German ones
      {"en, de;q=0.8", "de"},                          // English has no file of its own: German comes first
      {"fr", "en"},           {"", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accepted);
    Reply r = get("/lang.html", std::string("Accept-Language: ") + c.accepted + "\r\n");
    ASSERT_EQ(r.status, 200);
    // The German word comes from messages_de, the English one from the plain messages file that
    // serves when no accepted language has its own.
    const std::string text = std::string(c.language) == "de" ? "Zustand" : "Status";
    EXPECT_NE(r.body.find(std::string("<html lang=\"") + c.language + "\">" + text + "</html>"),
              std::string::npos)
        << r.body;
  }
}

// Fills one page that holds the placeholders in a row between brackets and compares the row as a
// whole, so a wrong order or a missing separator shows up too.
TEST_F(HTTPServerTest, FillsThePlaceholders) {
  writeFile(file("fill.html"),
            "<head><title>x</title></head><body>[@SERVER@|@PORT@|@PRODUCT@|@VERSION@|@AUTHOR@|"
            "@AUTHORHOME@|@PROJECTHOME@|@CONFIGDIR@|@LOCALES@|@LANGUAGE@_@COUNTRY@|<!-- logo -->|"
            "<yyyy/>-<mm/>-<dd/>|<time/>|<!-- StringBufferNo -->]</body>");
  // Replaces the fixture's configuration to get another port and a logo. The new Config object
  // makes web() build new services for the requests below.
  writeFile(file("config"), "portNo = 4711\nlogoURL = /logo.png\nlogDir = " + file("log") + "\n");
  config_ = std::make_unique<Config>(file("config"));
  mkdir(file("Tessaly/i18n").c_str(), 0700);
  // With these files present the language placeholder is expected to give "en" with an empty
  // country, hence "en_" in the row, although German is accepted first as "de_AT".
  writeFile(file("Tessaly/i18n/Messages_de.properties"), "");
  writeFile(file("Tessaly/i18n/Messages_en.properties"), "");
  Reply r = get("/fill.html", "Host: example.org:4711\r\nAccept-Language: de-at, en;q=0.5, fr;q=0.8\r\n");
  ASSERT_EQ(r.status, 200);
  // The fixed part is quoted, the date and time are matched by digits. The locales are sorted by
  // weight: de-at without one counts as 1, then fr with 0.8, then en with 0.5, which gives "de_AT,
  // fr, en".
  std::string expected =
      quote(std::string("[example.org|4711|Kelvane|") + kVersion + "|" + kAuthor + "|" + kAuthorHome + "|" +
            kProjectHome + "|" + root_ + "/|de_AT, fr, en|en_|<img align=\"right\" src=\"/logo.png\">|") +
      "\\d{4}-\\d\\d-\\d\\d\\|\\d\\d:\\d\\d:\\d\\d\\|0\\]";
  EXPECT_TRUE(std::regex_search(r.body, std::regex(expected))) << r.body << "\n" << expected;
  // The head file has taken the place of the page's <head> tag, and the page's own <title> follows
  // it.
  EXPECT_TRUE(
      std::regex_search(r.body, std::regex("<head><style nonce=\"[0-9a-f]{32}\">h1\\{\\}</style><title>")))
      << r.body;
  EXPECT_NE(r.body.find("<body><div>HEADER</div>[example.org"), std::string::npos);
  EXPECT_NE(r.body.find("0]<div>FOOTER</div></body>"), std::string::npos);

  // Outside text is escaped where it is inserted; without Host the
  // placeholder stays.
  EXPECT_NE(get("/fill.html", "Host: a\"<b\r\n").body.find("[a&quot;&lt;b|"), std::string::npos);
  EXPECT_NE(get("/fill.html").body.find("[@SERVER@|"), std::string::npos);

  // A page that declares utf-8 gets its Latin-1 o-umlaut converted.
  writeFile(file("utf.html"), "charset=utf-8 K\xf6ln");
  // The same byte without a declared character set must pass unchanged: F6 stays F6 here, while
  // the page above gets C3 B6.
  writeFile(file("latin.html"), "K\xf6ln");
  EXPECT_EQ(get("/utf.html").body, "charset=utf-8 K\xc3\xb6ln");
  EXPECT_EQ(get("/latin.html").body, "K\xf6ln");
}

// A part's file is missed only by a page with the tag it replaces: plain.html has no <head> and is
// still sent, while status.html fails as a whole and becomes a 404.
TEST_F(HTTPServerTest, PagePartsAreNeededOnlyWhenUsed) {
  unlink(file("head").c_str());
  EXPECT_EQ(get("/plain.html").status, 200);  // no <head>
  EXPECT_EQ(get("/status.html").status, 404);
  // Puts the head back so that the missing footer alone explains the next 404.
  writeFile(file("head"), "<head>");
  unlink(file("footer").c_str());
  EXPECT_EQ(get("/status.html").status, 404);
}

// The refresh URL is built from the Host header, the configured port and the requested path, so
// "example.org" without a port still gives example.org:12411.
TEST_F(HTTPServerTest, IntervalAddsARefreshTag) {
  Reply r = get("/status.html?interval=30", "Host: example.org\r\n");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<head>\n<meta http-equiv=\"Refresh\" content=\"30; "
                        "url=http://example.org:12411/status.html?interval=30\"><style nonce="),
            std::string::npos)
      << r.body;
  EXPECT_NE(get("/status.html?interval=5").body.find("url=http://@SERVER@:12411/status.html?interval=5\""),
            std::string::npos);
  // An interval that is not a number is treated like none: the page comes without the tag.
  EXPECT_EQ(get("/status.html?interval=x").body.find("Refresh"), std::string::npos);
  EXPECT_EQ(get("/status.html").body.find("Refresh"), std::string::npos);
}

// Two choices are made for a request: which file (status_de.html or the plain one) and which
// texts. With "fr, de;q=0.5" there is no French variant, so the German one is taken; with "en, de"
// the plain page wins over the German file.
TEST_F(HTTPServerTest, ChoosesTheVariantAndTranslation) {
  struct Case {
    const char* languages;
    const char* body;
  } cases[] = {
      {"de", "<html>deutsch Zustand one two</html>"},
      {"fr, de;q=0.5", "<html>deutsch Zustand one two</html>"},
      {"en, de", "No "},
      {"", "No "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.languages);
    Reply r = get("/status.html", std::string("Accept-Language: ") + c.languages + "\r\n");
    EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
  }
  // The plain page in English: "title" is not taken from the "titles" line.
  EXPECT_NE(get("/status.html", "Accept-Language: en\r\n").body.find("Status"), std::string::npos);
  EXPECT_EQ(get("/status.html", "Accept-Language: en\r\n").body.find("Wrong"), std::string::npos);
}

TEST_F(HTTPServerTest, StatusPageTakesTheRegisteredSections) {
  // The producer gives the fragments in any order; they are filled in the
  // page's own order (a fragment that holds a later marker has it filled
  // too), and one producer call serves the whole page.
  int calls = 0;
  web().pages.registerStatusSections([&calls](const HTTPRequest&) {
    ++calls;
    PageRegistry::SectionTexts texts;
    // Inserting at the front turns the order round: "writers" ends up first and "CDROMs" last, the
    // opposite of the page's order.
    for (const char* marker : HTTPServer::kStatusMarkers) {
      std::string m = marker;
      // Cuts the name out of the marker: 5 characters go in front and 4 at the end. "<!-- store
      // -->" has 14, so 5 characters from position 5 give "store".
      texts.emplace(texts.begin(), m, "[" + m.substr(5, m.size() - 9) + "]");
    }
    // front is "writers" and back is "CDROMs" after the reversed filling. The CDROMs text brings
    // in a second writers marker, and the writers text brings in a marker that the page itself
    // does not have.
    texts.front().second = "[writers]<!-- extra -->";
    texts.back().second = "[CDROMs]<!-- writers -->";
    texts.emplace_back("<!-- extra -->", "[extra]");
    return texts;
  });
  std::string error;
  // Returns the variable by reference to the test's own string, so setting error later switches
  // the page over without registering again. Empty means that there is no error.
  web().pages.registerConfigurationError([&](const HTTPRequest&) { return error; });
  web().pages.registerAboutPage(
      [](const HTTPRequest& r) { return "<html>about for " + r.host() + "</html>"; });

  // Trace: CDROMs is filled first and leaves a writers marker behind it. When writers is filled
  // later, both places get "[writers]" with the extra marker, which is filled last; so
  // "[writers][extra]" appears twice.
  Reply r = get("/status.html");
  EXPECT_NE(r.body.find("[CDROMs][writers][extra][connects][sessions][store][statistics][writers][extra]"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("<!-- status -->"), std::string::npos);
  EXPECT_EQ(calls, 1);

  error = "<h2>Server Configuration Error</h2>";
  r = get("/status.html");
  // The error text takes the place of the status marker, and the section markers after it stay
  // unfilled.
  EXPECT_NE(r.body.find("<h2>Server Configuration Error</h2><!-- CDROMs -->"), std::string::npos) << r.body;
  EXPECT_EQ(calls, 1) << "no section is built while the error stands";

  EXPECT_NE(get("/about.html", "Host: h\r\n").body.find("about for h"), std::string::npos);
  unlink(file("about.html").c_str());
  EXPECT_EQ(get("/about.html").status, 404);  // the file must exist all the same
}

// Points the process-wide log at the fixture's directory, makes a few requests and reads the file
// back. The order of the requests matters, as a line counts as complete once a later one has been
// written.
TEST_F(HTTPServerTest, WritesTheAccessLog) {
  Log::get().setLogDir(file("log"));
  Log::get().setLevel(1);
  Log::get().open(false);
  Reply page = get("/plain.html");
  get("/plain.html");  // the second line tells the last one is complete
  exchange("HEAD /plain.html HTTP/1.0\r\n\r\n");
  get("/status.html?interval=7");
  get("/missing.html");  // not logged
  // Turns the log away from the temporary directory before the file is read, so that later log
  // lines do not go to a directory that is about to be removed.
  Log::get().setLogDir("/nonexistent");
  Log::get().reopen();
  std::string log = testing::readFile(file("log/log"));
  std::string size = std::to_string(page.body.size());
  // The lines are regular expressions. They show that a HEAD is logged with size 0 and that the
  // query is left out: "?interval=7" was asked for, but the logged URI ends at ".html".
  for (const std::string& line :
       {"unknown - - \\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] \"GET /plain.html HTTP/1.0\" 200 " +
            size + "\n",
        std::string("\"HEAD /plain.html HTTP/1.0\" 200 0\n"),
        std::string("\"GET /status.html HTTP/1.0\" 200 ")}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(std::regex_search(log, std::regex(line))) << log;
  }
  EXPECT_EQ(log.find("missing"), std::string::npos);
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// Calls the filter directly, without files or a connection. The rows come in pairs of near misses:
// "/config.html" is allowed but "/config.html.bak" is not, and "/.hidden" is allowed but "/x/.."
// is not. Escapes are undone more than once: "%2561" becomes "%61" and then "a", so
// "/%2561ccounts" is refused as well.
TEST(HTTPServerURITest, RefusesEverySpellingOfThePrivateNames) {
  struct Case {
    const char* uri;
    bool forbidden;
  } cases[] = {
      {"/status.html", false},
      {"/config.html", false},
      {"/CONFIG.HTML", false},  // the same page on a case-insensitive disk
      {"/Tessaly/i18n/Messages_de.properties", false},
      {"/a.b/c.html", false},
      {"/.hidden", false},
      {"/accounts", true},
      {"/ACCOUNTS", true},
      {"/%61ccounts", true},
      {"/%2561ccounts", true},
      {"/.//accounts", true},
      {"/Config", true},
      {"/config.html.bak", true},
      {"/Export/x", true},
      {"/MESSAGES_de", true},
      {"/x/..", true},
      {"/%2e%2e/x", true},
      {"/%252e%252e/x", true},
      {"/sub\\..\\x", true},
      {"relative.html", true},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(HTTPServer::isForbiddenURI(c.uri), c.forbidden);
  }
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// The web root we ship, served as it is installed: every page comes out
// complete, with no marker or placeholder left over, in every language.
TEST(HTTPServerShippedPagesTest, PagesAreFilledCompletely) {
  // Works on a copy, since the test adds its own files to the root.
  TempDir dir;
  std::filesystem::copy(KELVANE_SOURCE_DIR "/web", dir.path(), std::filesystem::copy_options::recursive);
  writeFile(dir.file("greeting"), "hello\n");
  writeFile(dir.file("waitForCD"), "wait\n");
  writeFile(dir.file("config"), "logDir = " + dir.path() + "\n");
  // Declared before the services, which refer to it, and therefore destroyed after them.
  Config config(dir.file("config"));
  PageServices web(config);
  for (const char* uri : {"/status.html", "/about.html", "/config.html"}) {
    for (const char* language : {"en", "de", "fr"}) {
      SCOPED_TRACE(std::string(uri) + " " + language);
      int fds[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      UniqueFd client(fds[1]);
      std::string request =
          std::string("GET ") + uri + " HTTP/1.0\r\nHost: h\r\nAccept-Language: " + language + "\r\n\r\n";
      ASSERT_EQ(write(client.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
      shutdown(client.get(), SHUT_WR);
      // The socket is made inside the thread and closed when the thread's function ends, which
      // lets the read loop below finish. No protocol handler is given because no "KLVP" request is
      // sent.
      std::thread server([&, fd = fds[0]] {
        Socket socket{UniqueFd(fd)};
        socket.setDrainWait(std::chrono::milliseconds(1000));
        HTTPServer(socket, nullptr, web).run();
      });
      std::string reply;
      char buf[8192];
      ssize_t n;
      while ((n = read(client.get(), buf, sizeof buf)) > 0) reply.append(buf, n);
      server.join();
      // Searching backwards from position 0 can match at the very start alone, so this is a test
      // of the beginning.
      EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply.substr(0, 200);
      EXPECT_EQ(reply.find("<i18n>"), std::string::npos);
      std::smatch left;
      // A leftover placeholder is recognised by its form, capital letters between two "@", so new
      // placeholder names are covered without a list here.
      EXPECT_FALSE(std::regex_search(reply, left, std::regex("@[A-Z]+@"))) << left.str();
    }
  }
}

// A browser that starts a request and then stays silent must not hold its
// connection thread for ever: after the request wait the connection ends,
// unanswered, like any other cut-short request.
TEST_F(HTTPServerTest, RequestThatStopsHalfWayEndsAfterTheRequestWait) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd client(fds[1]);
  std::string error;
  std::thread server([&, fd = fds[0]] {
    Socket socket{UniqueFd(fd)};
    socket.setDrainWait(std::chrono::milliseconds(100));
    HTTPServer http(socket, nullptr, web());
    // Shortened from the usual 60 seconds to keep the test fast, yet far below the ten seconds
    // that the client waits.
    http.setRequestWait(std::chrono::milliseconds(200));
    try {
      http.run();
    } catch (const Exception& e) {
      error = e.message();
    }
  });
  // The empty line that ends a request is missing, and the sending side is left open: the server
  // sees silence and not an end of input.
  const std::string partial = "GET /status.html HTTP/1.0\r\nHost: x\r\n";
  ASSERT_EQ(write(client.get(), partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  // Bounded: if the server keeps waiting, our close after ten seconds ends it.
  std::string raw;
  bool ended = false;
  // 100 rounds of at most 100 ms make the ten seconds. A round without data just counts; a read of
  // 0 or an error means that the server has closed.
  for (int i = 0; i < 100 && !ended; ++i) {
    pollfd p{client.get(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(client.get(), buf, sizeof buf);
    if (n <= 0)
      ended = true;
    else
      raw.append(buf, n);
  }
  // Gives a server that is still reading an end of input, so that the join returns and the test
  // fails with a message where it would otherwise hang.
  if (!ended) shutdown(client.get(), SHUT_WR);
  server.join();
  EXPECT_TRUE(ended) << "the server waited for the rest of the request";
  EXPECT_EQ(raw, "");
  // The end of the wait appears as the parser's own complaint about the unfinished header lines.
  EXPECT_EQ(error, ": expected");
}

TEST_F(HTTPServerTest, OnlyThePagesOwnInlineScriptsGetTheNonce) {
  // A section that inserts a script (a name that escaped escaping) must not
  // be allowed to run it; the page's and head's own tags are.
  web().pages.registerStatusSections([](const HTTPRequest&) {
    return PageRegistry::SectionTexts{{"<!-- sessions -->", "<script>alert(1)</script>"}};
  });
  writeFile(file("status.html"),
            "<html><head></head><body><script src=\"/s.js\"></script><!-- sessions --></body></html>");
  Reply r = get("/status.html");
  ASSERT_EQ(r.status, 200);
  std::smatch m;
  // Takes the nonce from the header, because the tags in the body must carry exactly that value
  // for the browser to accept them.
  ASSERT_TRUE(std::regex_search(r.header, m, std::regex("script-src 'self' 'nonce-([0-9a-f]{32})'")))
      << r.header;
  const std::string nonce = m[1];
  EXPECT_NE(r.body.find("<style nonce=\"" + nonce + "\">"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<script nonce=\"" + nonce + "\" src=\"/s.js\">"), std::string::npos) << r.body;
  // The inserted script comes out unchanged and without a nonce. That holds as long as the tags
  // are marked before the sections are filled in; the other way round the inserted script would be
  // allowed to run.
  EXPECT_NE(r.body.find("<script>alert(1)</script>"), std::string::npos) << r.body;
  EXPECT_EQ(get("/status.html").header.find("nonce-" + nonce), std::string::npos);  // fresh each time
  // A file that is no template gets no nonce at all.
  EXPECT_NE(get("/applet.jar").header.find("script-src 'self'; style-src 'self';"), std::string::npos);
}

}  // namespace
}  // namespace kelvane
