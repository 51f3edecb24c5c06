#include "client/Greeting.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/Format.h"
#include "base/SharedMutex.h"
#include "base/UniqueFile.h"
#include "base/Version.h"
#include "client/UserPlace.h"
#include "config/Config.h"

namespace kelvane {
namespace {

// Longest line of the greeting file that one INFO line carries.
constexpr size_t kMaxGreetingLine = 1023;

}  // namespace

Greeting Greeting::of(const Config& config) {
  // While a configuration error stands, a status page's re-check may be
  // rewriting the configuration: the greeting is read under the reload
  // lock, and a front end sends it after the lock is gone (a slow client
  // must not hold it).
  ReaderLock reading(config.reloadMutex());
  Greeting g;
  auto hint = [&](std::string text) { g.lines.push_back({"HINT", std::move(text)}); };
  g.lines.push_back({"INFO", std::string(kProductName) + " " + kVersion});
  if (config.anonymousUse) hint("anonymousUse");
  if (config.active(Items::audioCDSupport)) hint("audioCDSupport");
  if (config.active(Items::cdrdao)) hint("cdrdao");
  if (config.copySupport && !config.readers.empty()) hint("copySupport");
  hint(strprintf("defaultSpeed %d", config.defaultSpeed));
  if (config.active(Items::DVDSupport)) hint("DVDplusRWSupport");
  if (config.maxCopies > 1) hint(strprintf("maxCopies %d", config.maxCopies));
  hint(strprintf("maxSpeed %d", config.maxSpeed));
  if (config.MP3decoding) hint("mp3");
  if (config.active(Items::overburnSupport)) hint("overburnSupport");
  if (config.verify) hint("verify");

  if (UniqueFile greeting = openFile(config.greetingFile(), "re")) {
    char piece[kMaxGreetingLine + 1];
    while (fgets(piece, sizeof piece, greeting.get())) {
      piece[strcspn(piece, "\n")] = '\0';
      g.lines.push_back({"INFO", std::string(piece)});
    }
  }
  g.configurationError = config.firstError().has_value();
  g.port = config.active(Items::portNo);
  g.maxOpenConnections = config.maxOpenConnections;
  g.anonymousUse = config.anonymousUse;
  g.loginTimeout = config.loginTimeout;
  return g;
}

std::optional<Refusal> Greeting::admit(UserPlace& place, bool takePlace) const {
  if (configurationError) {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    return Refusal::configurationError(host, port);
  }
  // Without room no client is greeted, whenever it would count.
  if (std::optional<int> full = place.claim(maxOpenConnections, takePlace))
    return Refusal::maximumUsers(*full);
  return std::nullopt;
}

}  // namespace kelvane
