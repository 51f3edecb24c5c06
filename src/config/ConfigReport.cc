#include "config/ConfigReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/FileText.h"
#include "base/Format.h"
#include "base/UniqueFd.h"
#include "config/Config.h"
#include "config/ConfigKeys.h"

namespace kelvane {
namespace {

class Writer {
 public:
  Writer(std::string& out, bool html) : out_(out), html_(html) {}

  void title() {
    if (html_)
      out_ +=
          "<html>\n<head><title>Configuration of Kelvane</title></head><body>\n\n"
          "<h1># Configuration of Kelvane</h1>\n\n";
    else
      out_ += "# Configuration of Kelvane\n# See config.html for details\n\n";
  }
  void section(const char* header) {
    if (html_)
      out_ += std::string("<h2>") + header + "</h2>\n";
    else
      out_ += std::string("\n") + header + "\n\n";
  }
  void line(const std::string& key, const std::string& value) {
    out_ += key + (html_ ? " = " : "=") + value + (html_ ? "<br>\n" : "\n");
  }
  /// A comment line: read back as nothing, shown to people.
  void comment(const std::string& text) {
    if (!html_) {
      out_ += "# " + text + "\n";
      return;
    }
    std::string safe;
    for (char ch : text) {
      if (ch == '<')
        safe += "&lt;";
      else if (ch == '>')
        safe += "&gt;";
      else if (ch == '&')
        safe += "&amp;";
      else
        safe += ch;
    }
    out_ += "# " + safe + "<br>\n";
  }
  void end() {
    if (html_) out_ += "</body>\n</html>\n";
  }

 private:
  std::string& out_;
  bool html_;
};

void createMessageFile(const std::string& path, const std::string& text) {
  // Written only when missing, by root at the start: a directory the
  // daemon's user may write can hold a link in its place, and O_EXCL
  // follows none (nor replaces a file that appeared meanwhile).
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) throw Exception("can't create " + path);
  if (!writeAll(fd.get(), text)) throw Exception("can't create " + path);
}

}  // namespace

std::string ConfigReport::build(bool html) const {
  const Config& c = config_;
  std::string out;
  Writer w(out, html);
  w.title();
  ConfigSection section = ConfigSection::none;
  for (const ConfigKey& key : ConfigKeys::all()) {
    std::optional<std::string> value = key.shownValue(c);
    switch (key.shown) {
      case ConfigShown::never:
        continue;
      case ConfigShown::fileOnly:
        if (html) continue;
        break;
      case ConfigShown::withDVDSupport:
        if (!c.active(Items::DVDSupport)) continue;
        break;
      case ConfigShown::value:
        break;
      case ConfigShown::example:
        value.reset();
        break;
      case ConfigShown::exampleIfEmpty:
        if (value && value->empty()) value.reset();
        break;
    }
    if (key.section != section) {
      section = key.section;
      w.section(ConfigKeys::sectionHeader(section));
    }
    if (const auto* special = std::get_if<ConfigKey::Special>(&key.storage); special && special->notes) {
      for (const std::string& note : special->notes(c)) w.comment(note);
    }
    if (value)
      w.line(key.name, *value);
    else
      w.line(std::string("#") + key.name, key.example);
  }
  w.end();
  return out;
}

std::string ConfigReport::plain() const { return build(false); }

std::string ConfigReport::html() const { return build(true); }

void ConfigReport::writeConfigFile() const {
  const std::string& path = config_.configFile();
  // O_EXCL: an administrator's file that appeared meanwhile is never replaced.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) throw Exception("can't create configFile " + path);
  // open() applies the file mask to its mode: under 077 the file would end up as 0600 without this
  // step.
  fchmod(fd.get(), 0644);  // whatever the file mask of the moment
  if (!writeAll(fd.get(), plain())) throw Exception("can't create configFile " + path);
}

void ConfigReport::writeGreeting() const {
  const std::string& path = config_.greetingFile();
  createMessageFile(path, "Welcome to Kelvane.\n\nThis is the contents of " + path + ".\n");
}

void ConfigReport::writeReservationMessage() const {
  const std::string& path = config_.waitForCDFile();
  // An instruction for someone who has never burnt a disc: which writer,
  // what to put in, how long they have and what happens then.
  createMessageFile(path,
                    "Please put a blank CD-R(W) into CD-writer No. $writerNo ($writerType) within "
                    "$reservedMinutes minutes.\n"
                    "It is written and then ejected; take it out when the writer opens.\n");
}

}  // namespace kelvane
