#include "config/ConfigReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/Format.h"
#include "base/UniqueFd.h"
#include "config/Config.h"

namespace kelvane {
namespace {

// Placeholders of the commented example lines; the server never uses them.
constexpr const char* kExampleMail = "cd-admin@example.org";
constexpr const char* kExampleLogo = "http://www.example.org/images/logo.png";
constexpr const char* kExampleCertificate = "/etc/Kelvane/tls/certificate.pem";
constexpr const char* kExampleKey = "/etc/Kelvane/tls/key.pem";

class Writer {
 public:
  Writer(std::string& out, bool html) : out_(out), html_(html) {}

  void title() {
    if (html_)
      out_ += "<html>\n<head><title>Configuration of Kelvane</title></head><body>\n\n"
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
      if (ch == '<') safe += "&lt;";
      else if (ch == '>') safe += "&gt;";
      else if (ch == '&') safe += "&amp;";
      else safe += ch;
    }
    out_ += "# " + safe + "<br>\n";
  }
  void line(const std::string& key, bool value) { line(key, std::string(value ? "on" : "off")); }
  void line(const std::string& key, int value) { line(key, std::to_string(value)); }
  void line(const std::string& key, const char* value) { line(key, std::string(value)); }
  void end() {
    if (html_) out_ += "</body>\n</html>\n";
  }

 private:
  std::string& out_;
  bool html_;
};

std::string activeText(const Config& c, const std::string& name) {
  const ConfigValue& v = c.items()[c.findItem(name)].activeValue;
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "on" : "off";
  return valueText(v);
}

template <typename Device>
std::string deviceText(const std::vector<Device>& devices) {
  if (devices.empty()) return "auto";
  std::string text;
  for (const auto& d : devices) {
    if (!text.empty()) text += ";";
    text += d.device;
  }
  return text;
}

void writeAll(const std::string& path, int fd, const std::string& text, const std::string& error) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Exception(error + path);
    done += static_cast<size_t>(n);
  }
}

void createMessageFile(const std::string& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) throw Exception("can't create " + path);
  writeAll(path, fd.get(), text, "can't create ");
}

}  // namespace

std::string ConfigReport::build(bool html) const {
  const Config& c = config_;
  std::string out;
  Writer w(out, html);
  w.title();

  w.section("# 1. Features");
  w.line("audioCDSupport", activeText(c, "audioCDSupport"));
  w.line("burnProof", c.burnProof);
  w.line("cdrdao", activeText(c, "cdrdao"));
  w.line("copySupport", c.copySupport);
  w.line("imageOnTheFly", c.imageOnTheFly);
  w.line("laser", c.laser);
  w.line("MP3decoding", c.MP3decoding);
  w.line("simulation", activeText(c, "simulation"));
  w.line("verify", c.verify);

  w.section("# 2. Server");
  if (!html) {
    w.line("group", c.groupName);
    w.line("user", c.userName);
  }
  w.line("portNo", activeText(c, "portNo"));
  w.line("statusPortNo", static_cast<int>(c.statusPortNo));
  w.line("maxOpenConnections", c.maxOpenConnections);
  // TLS on portNo once both files are named (see the README's security part).
  w.line(c.TLScertificateFile.empty() ? "#TLScertificateFile" : "TLScertificateFile",
         c.TLScertificateFile.empty() ? kExampleCertificate : c.TLScertificateFile);
  w.line(c.TLSkeyFile.empty() ? "#TLSkeyFile" : "TLSkeyFile",
         c.TLSkeyFile.empty() ? kExampleKey : c.TLSkeyFile);
  w.line("TLSonly", c.TLSonly);

  w.section("# 3. Directories");
  w.line("exportDir", activeText(c, "exportDir"));
  w.line("homeDir", c.homeDir);
  w.line("logDir", c.logDir);
  w.line("spoolDir", c.spoolDir);

  w.section("# 4. Cache");
  w.line("maxMBytesInSpoolDir", c.maxMBytesInSpoolDir);
  w.line("maxMBytesPerSession", c.maxMBytesPerSession);
  // Always "auto": a computed value written back would freeze the computation.
  w.line("maxOpenSessions", "auto");
  w.line("reservedMBytes", c.reservedMBytes);

  w.section("# 5. CD-ROM(s) and CD-writer(s)");
  // The drives found, by their type texts: today's model names do not say
  // which drive is which.
  for (const auto& r : c.readers) w.comment("CD-ROM " + r.device + ": " + r.type);
  w.line("CDROMs", deviceText(c.readers));
  for (const auto& wr : c.writers) w.comment("CD-writer " + wr.device + ": " + wr.type);
  w.line("CDwriters", deviceText(c.writers));
  w.line("defaultSpeed", c.defaultSpeed);
  w.line("maxSpeed", c.maxSpeed);

  w.section("# 6. Programs");
  w.line("cdrdaoPath", activeText(c, "cdrdaoPath"));
  w.line("cdrecordPath", activeText(c, "cdrecordPath"));
  if (c.getActiveBoolean("DVDSupport")) {
    w.line("DVDplusRW_formatPath", activeText(c, "DVDplusRW_formatPath"));
    w.line("growisofsPath", activeText(c, "growisofsPath"));
  }
  w.line("mkisofsPath", activeText(c, "mkisofsPath"));
  w.line("mpg123Path", activeText(c, "mpg123Path"));
  w.line("ogg123Path", activeText(c, "ogg123Path"));
  w.line("soxPath", activeText(c, "soxPath"));

  w.section("# 7. Options");
  w.line("anonymousUse", c.anonymousUse);
  w.line("cdrecordArgs", c.cdrecordArgs);
  w.line("#debug", "Process,Server::noDisc()");
  w.line("#defaultFilesDir", "/etc/Kelvane/default_files");
  w.line("ejectOnDone", c.ejectOnDone);
  w.line("ejectOnReservation", c.ejectOnReservation);
  if (c.eMailOnError.empty())
    w.line("#eMailOnError", kExampleMail);
  else
    w.line("eMailOnError", c.eMailOnError);
  w.line("logLevel", c.logLevel);
  if (c.logoURL.empty())
    w.line("#logoURL", kExampleLogo);
  else
    w.line("logoURL", c.logoURL);
  w.line("maxCopies", c.maxCopies);
  w.line("organization", c.organization);
  w.line("removeSessions", c.removeSessions);
  w.line("showUsers", c.showUsers);
  w.line("waitForCD", c.waitForCD);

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
  fchmod(fd.get(), 0644);  // whatever the file mask of the moment
  writeAll(path, fd.get(), plain(), "can't create configFile ");
}

void ConfigReport::writeGreeting() const {
  const std::string& path = config_.greetingFile();
  createMessageFile(path, "Welcome to Kelvane.\n\nThis is the contents of " + path + ".\n");
}

void ConfigReport::writeReservationMessage() const {
  const std::string& path = config_.waitForCDFile();
  createMessageFile(path,
                    "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes "
                    "minutes.\n"
                    "Please insert a CD-R(W) and wait until it is ejected!\n"
                    "\n"
                    "This is the contents of " +
                        path + ".\n");
}

}  // namespace kelvane
