/*
 * Holds the daemon's settings: fills in defaults, reads the configuration file over them and
 * answers typed queries by name. A setting is either a ConfigItem in the sorted items_ list or a
 * value that its ConfigKey row stores itself, and setValue picks between the two for every line
 * read. The constructor sets the defaults before readFile runs, because an item's type comes from
 * its default. Parse errors travel as Exceptions; readFile goes on past a bad line and throws the
 * first error at the end. Reports, reloading and tool preparation are handed to ConfigReport and
 * ConfigCheck.
 */
#include "config/Config.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/FileText.h"
#include "base/Format.h"
#include "base/Log.h"
#include "config/ConfigCheck.h"
#include "config/ConfigKeys.h"
#include "config/ConfigReport.h"

namespace kelvane {
namespace {

constexpr const char* kDefaultConfigFile = "/etc/Kelvane/config";
// The old reader took the file in fgets pieces of a 1024-byte buffer; longer
// lines count as several lines, which the line numbers of errors show.
constexpr size_t kMaxPiece = 1023;
constexpr size_t kMaxItems = 100;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string withoutTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Trailing slashes are dropped because stat fails on a regular file's name that ends in one.
bool exists(const std::string& path) {
  struct stat st;
  return stat(withoutTrailingSlashes(path).c_str(), &st) == 0;
}

// Reads one decimal number the way sscanf's "%d" does: leading white space,
// an optional sign, digits. Returns false when no digit follows.
bool scanInt(const std::string& text, size_t& pos, int& out) {
  // Works on a copy of the position: pos and out change only on success. The range test after each
  // digit also keeps v far from overflowing.
  size_t p = pos;
  while (p < text.size() && isspace(static_cast<unsigned char>(text[p]))) ++p;
  bool negative = false;
  if (p < text.size() && (text[p] == '-' || text[p] == '+')) negative = text[p++] == '-';
  size_t digits = p;
  long long v = 0;
  while (p < text.size() && isdigit(static_cast<unsigned char>(text[p]))) {
    v = v * 10 + (text[p++] - '0');
    if (v > INT_MAX) return false;  // no address has such numbers
  }
  if (p == digits) return false;
  out = static_cast<int>(negative ? -v : v);
  pos = p;
  return true;
}

}  // namespace

std::string Config::daemonConfigFile() {
  const char* env = getenv("KelvaneConfig");
  return env ? env : kDefaultConfigFile;
}

// "/etc/Kelvane/config" gives the directory "/etc/Kelvane/" with its slash, so file names are
// simply appended; a name without a slash gives an empty directory part. The other three paths are
// built from configDir_, which therefore has to be initialised before them.
Config::Config(std::string configFile)
    : configFile_(configFile),
      configDir_(
          configFile.rfind('/') == std::string::npos ? "" : configFile.substr(0, configFile.rfind('/') + 1)),
      accountsFile_(configDir_.str() + "accounts"),
      greetingFile_(configDir_.str() + "greeting"),
      waitForCDFile_(configDir_.str() + "waitForCD") {
  for (const ConfigKey& key : ConfigKeys::all()) {
    if (const auto* i = std::get_if<ConfigKey::Item>(&key.storage)) {
      ConfigItem item;
      item.name = key.name;
      item.defaultValue = item.configuredValue = item.activeValue = i->defaultValue;
      addItem(std::move(item));
    } else {
      key.setDefault(*this);
    }
  }

  // An installation without the default account runs as id 0 until the file
  // names an existing user and group.
  try {
    groupId = groupIdOf(groupName);
  } catch (const Exception&) {
    groupId = 0;
    groupName = groupNameOf(0);
  }
  try {
    userId = userIdOf(userName);
  } catch (const Exception&) {
    userId = 0;
    userName = userNameOf(0);
  }

  // An error in the file does not stop construction. It is kept in firstError_, and the object
  // holds the defaults plus whatever lines were accepted.
  try {
    readFile();
  } catch (const Exception& e) {
    firstError_ = e;
  }
}

// Inserts before the first greater name, which keeps items_ in the order that findItem's binary
// search needs. An insertion can shift later items, so an index or reference obtained earlier must
// not be used afterwards.
void Config::addItem(ConfigItem item) {
  if (findItem(item.name) >= 0) throw Exception(item.name + " already exists");
  if (items_.size() >= kMaxItems) throw Exception("too many configuration items");
  auto pos =
      std::find_if(items_.begin(), items_.end(), [&](const ConfigItem& i) { return i.name > item.name; });
  items_.insert(pos, std::move(item));
}

int Config::findItem(const std::string& name) const {
  auto pos = std::lower_bound(items_.begin(), items_.end(), name,
                              [](const ConfigItem& i, const std::string& n) { return i.name < n; });
  if (pos == items_.end() || pos->name != name) return -1;
  return static_cast<int>(pos - items_.begin());
}

ConfigItem& Config::item(const std::string& name) {
  int i = findItem(name);
  if (i < 0) throw Exception(name + " does not exist");
  return items_[i];
}

namespace {

// The member pointer chooses between the default, configured and active value. With get_if, asking
// for the wrong type ends in an Exception naming the operation, not in std::bad_variant_access.
template <typename T>
const T& typedValue(const std::vector<ConfigItem>& items, int index, const std::string& name,
                    const ConfigValue ConfigItem::*which, const char* operation) {
  if (index < 0) throw Exception(name + " does not exist");
  const T* v = std::get_if<T>(&(items[index].*which));
  if (v == nullptr) throw Exception(std::string("invalid item in ") + operation);
  return *v;
}

}  // namespace

std::string Config::getActiveValue(const std::string& name) const {
  return typedValue<std::string>(items_, findItem(name), name, &ConfigItem::activeValue, "getActiveValue");
}

bool Config::getActiveBoolean(const std::string& name) const {
  return typedValue<bool>(items_, findItem(name), name, &ConfigItem::activeValue, "getActiveBoolean");
}

int Config::getActiveInt(const std::string& name) const {
  return typedValue<int>(items_, findItem(name), name, &ConfigItem::activeValue, "getActiveInt");
}

std::string Config::getDefaultValue(const std::string& name) const {
  return typedValue<std::string>(items_, findItem(name), name, &ConfigItem::defaultValue, "getDefaultValue");
}

std::string Config::getConfigValue(const std::string& name) const {
  return typedValue<std::string>(items_, findItem(name), name, &ConfigItem::configuredValue,
                                 "getConfigValue");
}

// Tells whether the latest reading set the item. A line whose value was refused leaves it unset as
// well.
bool Config::isUnset(const std::string& name) const {
  int i = findItem(name);
  if (i < 0) throw Exception(name + " does not exist");
  return items_[i].unset;
}

// Missing files are written first, so a new installation has something to read. A bad line does
// not end the reading: the lines after it still take effect, and the exception is thrown only once
// the log settings are applied.
void Config::readFile() {
  std::optional<Exception> error;
  try {
    if (!exists(configFile_.str())) writeConfigFile();
    if (!exists(greetingFile_.str())) writeGreeting();
    if (!exists(waitForCDFile_.str())) writeReservationMessage();

    std::optional<std::string> text = readFileText(configFile_.str());
    if (!text) throw Exception("can't open configFile " + configFile_.str());
    const std::string& content = *text;

    // Clearing the line numbers lets setValue tell a duplicate within this reading from a value of
    // the previous one. The values themselves are not reset here, so an item missing from the file
    // keeps what it had.
    for (auto& i : items_) {
      i.unset = true;
      i.line = -1;
    }
    writers.clear();
    readers.clear();

    int number = 0;
    size_t pos = 0;
    while (pos < content.size()) {
      size_t newline = content.find('\n', pos);
      size_t end = newline == std::string::npos ? content.size() : newline + 1;
      // A line of 1500 characters and its line end makes pieces of 1023 and 478 bytes. The second
      // is split into key and value on its own and raises the line number by one.
      end = std::min(end, pos + kMaxPiece);
      std::string piece = content.substr(pos, end - pos);
      pos = end;
      ++number;
      // The old reader saw each piece as a C string.
      if (size_t nul = piece.find('\0'); nul != std::string::npos) piece.resize(nul);
      auto [key, value] = splitLine(piece);
      // Comments and blank lines come back as two empty strings. A line such as "=x" has an empty
      // key but a value, so it still goes to setValue.
      if (key.empty() && value.empty()) continue;
      try {
        setValue(number, key, value);
      } catch (const Exception& e) {
        // Only the first bad line is logged and reported; later ones are skipped without a
        // message.
        if (error) continue;
        error = Exception(strprintf("error in %s: line %d: \"", configFile_.str().c_str(), number) + key +
                          "=" + value + "\": " + e.message());
        Log::get().log(1, error->message());
      }
    }
  } catch (const Exception& e) {
    error = e;
  }

  // Done after an error too, so that the log follows the settings that were read.
  Log::get().setLevel(logLevel);
  Log::get().setDebug(debug);
  Log::get().setLogDir(logDir);

  if (error) {
    firstError_ = *error;
    throw *error;
  }
}

// "  logLevel = 3 \n" gives "logLevel" and "3". Any run of blanks and "=" separates the two, so a
// value cannot begin with "=", though it may contain one, as well as inner blanks. A "#" starts a
// comment only in the first column.
std::pair<std::string, std::string> Config::splitLine(const std::string& line) {
  std::pair<std::string, std::string> kv;
  if (!line.empty() && line[0] == '#') return kv;
  size_t p = 0;
  while (p < line.size() && isBlank(line[p])) ++p;
  size_t keyStart = p;
  while (p < line.size() && !isBlank(line[p]) && line[p] != '=' && line[p] != '\n') ++p;
  kv.first = line.substr(keyStart, p - keyStart);
  while (p < line.size() && (isBlank(line[p]) || line[p] == '=')) ++p;
  size_t valueEnd = line.find('\n', p);
  if (valueEnd == std::string::npos) valueEnd = line.size();
  while (valueEnd > p && isBlank(line[valueEnd - 1])) --valueEnd;
  kv.second = line.substr(p, valueEnd - p);
  return kv;
}

// The words are case-sensitive: "On" is refused, and so is an empty text.
bool Config::parseBoolean(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && isBlank(text[b])) ++b;
  while (e > b && isBlank(text[e - 1])) --e;
  std::string word = text.substr(b, e - b);
  if (word == "1" || word == "on" || word == "true") return true;
  if (word == "0" || word == "off" || word == "false") return false;
  throw Exception("invalid boolean");
}

// Blanks are dropped wherever they stand, so "accounts , pam" is accepted. The order matters:
// "pam,accounts" is refused.
Config::Authentication Config::parseAuthentication(const std::string& text) {
  std::string word;
  for (char c : text)
    if (!isBlank(c)) word += c;
  if (word == "accounts") return Authentication::kAccounts;
  if (word == "pam") return Authentication::kPam;
  if (word == "accounts,pam") return Authentication::kAccountsThenPam;
  throw Exception("invalid authentication (accounts, pam or accounts,pam)");
}

const char* Config::authenticationText(Authentication authentication) {
  switch (authentication) {
    case Authentication::kAccounts:
      return "accounts";
    case Authentication::kPam:
      return "pam";
    case Authentication::kAccountsThenPam:
      return "accounts,pam";
  }
  return "accounts";
}

// Accepts leading spaces and a minus sign, but no plus sign and nothing after the digits. The
// limit is one higher for negative numbers, so "-2147483648" passes while "2147483648" is refused.
// A text without digits, such as an empty one, gives 0.
int Config::parseItemInteger(const std::string& text) {
  size_t p = 0;
  while (p < text.size() && text[p] == ' ') ++p;
  bool negative = p < text.size() && text[p] == '-';
  if (negative) ++p;
  long long v = 0;
  for (; p < text.size(); ++p) {
    if (!isdigit(static_cast<unsigned char>(text[p]))) throw Exception("invalid integer <" + text + ">");
    v = v * 10 + (text[p] - '0');
    // Beyond 32 bits the old value silently wrapped; refuse it instead.
    if (v > static_cast<long long>(INT_MAX) + (negative ? 1 : 0))
      throw Exception("invalid integer <" + text + ">");
  }
  return static_cast<int>(negative ? -v : v);
}

// Unlike parseItemInteger, it takes what strtol takes, including a plus sign, and clamps large
// numbers: "99999999999" becomes INT_MAX.
int Config::parsePlainInteger(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  long v = strtol(begin, &end, 10);
  if (*end != '\0') throw Exception("invalid integer value");
  return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
}

// Calls add once per triple, rewritten without blanks: "1, 0,0;2,3,0" gives "1,0,0" and "2,3,0".
// Triples before a faulty one have already been added when the exception comes. "auto" adds
// nothing, while an empty value or a ";" at the end is invalid.
void Config::parseDeviceList(const std::string& value, const std::function<void(const std::string&)>& add) {
  if (value == "auto") return;
  size_t pos = 0;
  for (;;) {
    int n[3];
    for (int k = 0; k < 3; ++k) {
      if (k > 0) {
        if (pos >= value.size() || value[pos] != ',') throw Exception("invalid value");
        ++pos;
      }
      if (!scanInt(value, pos, n[k])) throw Exception("invalid value");
    }
    add(strprintf("%d,%d,%d", n[0], n[1], n[2]));
    // Whatever stands between the third number and the next ";" is skipped.
    size_t semicolon = value.find(';', pos);
    if (semicolon == std::string::npos) return;
    pos = semicolon + 1;
  }
}

uid_t Config::userIdOf(const std::string& name) {
  struct passwd pw, *result = nullptr;
  char buffer[4096];
  // An unknown name is no error to getpwnam_r: it returns 0 and leaves result null, so both have
  // to be tested.
  if (getpwnam_r(name.c_str(), &pw, buffer, sizeof buffer, &result) != 0 || result == nullptr)
    throw Exception("unknown user: " + name);
  return pw.pw_uid;
}

gid_t Config::groupIdOf(const std::string& name) {
  struct group gr, *result = nullptr;
  char buffer[16384];
  if (getgrnam_r(name.c_str(), &gr, buffer, sizeof buffer, &result) != 0 || result == nullptr)
    throw Exception("unknown group: " + name);
  return gr.gr_gid;
}

std::string Config::userNameOf(uid_t id) {
  struct passwd pw, *result = nullptr;
  char buffer[4096];
  if (getpwuid_r(id, &pw, buffer, sizeof buffer, &result) != 0 || result == nullptr)
    return std::to_string(static_cast<int>(id));
  // pw_name points into the local buffer; returning a std::string copies it before the buffer
  // goes.
  return pw.pw_name;
}

std::string Config::groupNameOf(gid_t id) {
  struct group gr, *result = nullptr;
  char buffer[16384];
  if (getgrgid_r(id, &gr, buffer, sizeof buffer, &result) != 0 || result == nullptr)
    return std::to_string(static_cast<int>(id));
  return gr.gr_name;
}

// Items are tried first, then the ConfigKey rows. The check for a second setting here covers items
// only; a row's read is called for each line that names it.
void Config::setValue(int line, const std::string& key, const std::string& value) {
  if (int index = findItem(key); index >= 0) {
    ConfigItem& it = items_[index];
    if (it.line != -1) throw Exception(strprintf("%s already set in line %d", key.c_str(), it.line));
    ConfigValue v;
    // The type the item already holds decides how the text is parsed. Parsing goes into v first,
    // so a refused value leaves the item as it was.
    if (std::holds_alternative<bool>(it.activeValue))
      v = parseBoolean(value);
    else if (std::holds_alternative<int>(it.activeValue))
      v = parseItemInteger(value);
    else
      v = value;
    it.configuredValue = v;
    it.activeValue = v;
    it.unset = false;
    it.line = line;
    return;
  }

  const ConfigKey* row = ConfigKeys::find(key);
  if (row == nullptr) throw Exception("unknown symbol");
  row->read(*this, value);
}

std::string Config::configReport() const { return ConfigReport(*this).html(); }

void Config::writeConfigFile() const { ConfigReport(*this).writeConfigFile(); }

void Config::writeGreeting() const { ConfigReport(*this).writeGreeting(); }

void Config::writeReservationMessage() const { ConfigReport(*this).writeReservationMessage(); }

void Config::reload() { ConfigCheck(*this).reload(); }

void Config::prepareTool(ItemKey<std::string> key, bool simulation) {
  ConfigCheck(*this).prepareTool(key, simulation);
}

}  // namespace kelvane
