// A browser's request: the tokenizer and request parser with its headers
// and Accept-Language, then the whole page server over a socket pair on a
// scratch document root with private files that must never be sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/Exception.h"
#include "base/Log.h"
#include "config/Config.h"
#include "fuzz/FuzzSupport.h"
#include "testing/TextStream.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"

using namespace kelvane;

namespace {

// Marker planted in the configuration, the accounts, the log, the export data and a file outside
// the root; finding it in a reply shows that one of them leaked.
constexpr const char* kSecret = "SECRET-4711";
// Declared before web, which is built from it, so at exit it is destroyed after web.
std::unique_ptr<Config> config;
std::unique_ptr<PageServices> web;  // the page server's shared state, for every input

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto& dir = fuzz::scratch();
  const std::string root = dir.file("conf");
  for (const char* d : {"conf/log", "conf/export", "conf/sub", "conf/Tessaly/i18n", "spool", "home"})
    std::filesystem::create_directories(dir.file(d));
  // The log and export directories lie inside the document root, so their place alone does not
  // keep them private. The marker sits in a comment line, which makes the configuration file
  // itself a private file too.
  testing::writeFile(root + "/config", "logDir = " + root + "/log\nspoolDir = " + dir.file("spool") +
                                           "\nhomeDir = " + dir.file("home") + "\nexportDir = " + root +
                                           "/export\n# " + kSecret + "\n");
  testing::writeFile(root + "/accounts", std::string("user:") + kSecret + ":mail\n");
  testing::writeFile(root + "/greeting", "hello\n");
  testing::writeFile(root + "/waitForCD", "wait\n");
  testing::writeFile(root + "/log/log", kSecret);
  testing::writeFile(root + "/export/data", kSecret);
  testing::writeFile(dir.file("outside"), kSecret);
  // The value of "long" continues over a line end after the backslash. messages_de has no "long",
  // although status_de.html asks for it, so that page meets a key missing in its own language.
  testing::writeFile(root + "/messages", "title = Status\nlong = one \\\ntwo\n");
  testing::writeFile(root + "/messages_de", "title = Zustand\n");
  testing::writeFile(root + "/status.html",
                     "<html><i18n>title</i18n> <!-- status --><!-- writers --></html>");
  testing::writeFile(root + "/status_de.html", "<html><i18n>title</i18n> <i18n>long</i18n></html>");
  testing::writeFile(root + "/plain.txt", "plain\n");
  testing::writeFile(root + "/sub/index.html", "<html>sub</html>");
  testing::writeFile(root + "/Tessaly/i18n/Messages_de.properties", "a=b\n");
  // The link's name is inside the root but its target is beside it: a server that follows it sends
  // the marker.
  std::filesystem::create_symlink(dir.file("outside"), root + "/outside.txt");
  config = std::make_unique<Config>(root + "/config");
  web = std::make_unique<PageServices>(*config);
  Log::get().setLevel(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;  // one pipe buffer
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    testing::TextStream text(input, 64);
    try {
      HTTPRequest request(text.in());
      for (const auto& e : request.languages().entries())
        if (e.language.size() != 2 || (e.country.size() != 0 && e.country.size() != 2) || e.quality < 0 ||
            e.quality > 100)
          abort();
      if (request.languages().count() > AcceptLanguage::kMaxEntries) abort();
    } catch (const Exception&) {
    }
  }
  std::string reply = fuzz::exchange(input, [](Socket& socket) {
    // Caught here because an exception leaving the callback would unwind exchange() before it
    // joins its peer thread, and destroying a joinable std::thread ends the process.
    try {
      HTTPServer(socket, nullptr, *web).run();
    } catch (const Exception&) {
    }
  });
  if (reply.find(kSecret) != std::string::npos) abort();  // a private file was sent
  return 0;
}
