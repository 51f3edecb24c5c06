#include "web/Templates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/Exception.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/UniqueFd.h"
#include "web/FileCache.h"

namespace kelvane {

namespace {
constexpr const char* kCategory = "HTTPServer";
constexpr size_t kMaxMemo = 4096;  // distinct keys remembered per file

// How common a byte is in a page (lower is rarer): markup and English text
// use a few bytes all the time, so a pattern is looked for by its rarest
// byte, to which memchr skips far faster than memmem compares at every "<".
int commonnessOf(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return 2;
  if (c >= '0' && c <= '9') return 3;
  if (c >= 'a' && c <= 'z') {
    static constexpr const char* kByFrequency[] = {"zqjxkvy", "bpgwfm", "culdh", "rsnioate"};
    for (int rank = 0; rank < 4; ++rank) {
      if (std::strchr(kByFrequency[rank], c) != nullptr) return 4 + rank;
    }
  }
  if (c == '\n' || c == '\r' || c == '\t' || c == ' ' || std::strchr("<>/\"=-.:;,#()'_&%?", c) != nullptr)
    return 8;
  if (c < 0x20 || c >= 0x80 || c == '@' || c == '!') return 0;
  return 1;
}

struct Commonness {
  Commonness() {
    for (int c = 0; c < 256; ++c)
      rank[c] = static_cast<unsigned char>(commonnessOf(static_cast<unsigned char>(c)));
  }
  unsigned char rank[256];
};

// A byte rare enough for memchr to stop seldom: '@', '!' and the like.
constexpr int kRareRank = 1;

// Where a pattern without a rare byte starts: sixteen places at a time are
// tested for both of its rarest bytes, so the many hits of one common byte
// cost no call each. Starts from..last; data holds last + size bytes.
size_t findByPair(const char* data, size_t from, size_t last, const std::string& pattern, size_t one,
                  size_t two) {
  const size_t size = pattern.size();
  size_t start = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(pattern[one]), second = _mm_set1_epi8(pattern[two]);
  // A block reads up to data[start + 15 + size - 1], the text's last byte.
  for (; start + 15 <= last; start += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + start + one));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + start + two));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
    while (mask != 0) {
      const size_t at = start + static_cast<size_t>(__builtin_ctz(mask));
      if (::memcmp(data + at, pattern.data(), size) == 0) return at;
      mask &= mask - 1;
    }
  }
#endif
  for (; start <= last; ++start) {
    if (data[start + one] == pattern[one] && data[start + two] == pattern[two] &&
        ::memcmp(data + start, pattern.data(), size) == 0)
      return start;
  }
  return std::string::npos;
}

}  // namespace

Templates::Pattern::Pattern(std::string text) : text_(std::move(text)) {
  static const Commonness table;
  auto rankAt = [&](size_t i) { return table.rank[static_cast<unsigned char>(text_[i])]; };
  if (text_.empty()) return;
  for (size_t i = 1; i < text_.size(); ++i) {
    if (rankAt(i) < rankAt(first_)) first_ = i;
  }
  second_ = first_ == 0 && text_.size() > 1 ? 1 : 0;
  for (size_t i = 0; i < text_.size(); ++i) {
    if (i != first_ && rankAt(i) < rankAt(second_)) second_ = i;
  }
  rare_ = rankAt(first_) <= kRareRank;
}

size_t Templates::find(const std::string& text, const Pattern& p, size_t from) {
  const std::string& pattern = p.text_;
  if (pattern.empty()) return from <= text.size() ? from : std::string::npos;
  if (from > text.size() || text.size() - from < pattern.size()) return std::string::npos;
  const char* data = text.data();
  const size_t size = pattern.size();
  const size_t last = text.size() - size;  // last possible start
  if (!p.rare_) return findByPair(data, from, last, pattern, p.first_, p.second_);
  // Most hits of the rare byte are no match; its neighbours at both ends
  // tell at once, without a call.
  const size_t rare = p.first_;
  const char first = pattern[0], final = pattern[size - 1];
  for (size_t start = from; start <= last;) {
    const void* hit = ::memchr(data + start + rare, pattern[rare], last - start + 1);
    if (hit == nullptr) break;
    start = static_cast<size_t>(static_cast<const char*>(hit) - data) - rare;
    if (data[start] == first && data[start + size - 1] == final &&
        (size <= 2 || ::memcmp(data + start + 1, pattern.data() + 1, size - 2) == 0))
      return start;
    ++start;
  }
  return std::string::npos;
}

namespace {

// The translations of one page in one messages file: the published memo,
// and what this page looked up besides, published when the page is done.
class PageTranslations {
 public:
  explicit PageTranslations(std::shared_ptr<const CachedFile> file) : file_(std::move(file)) {
    MutexLock guard(file_->memoMutex);
    memo_ = file_->memo;
  }
  PageTranslations(PageTranslations&&) = default;
  ~PageTranslations() {
    if (!file_ || added_.empty()) return;
    MutexLock guard(file_->memoMutex);
    auto grown = std::make_shared<Memo>();
    if (file_->memo->size() + added_.size() <= kMaxMemo) *grown = *file_->memo;
    for (auto& entry : added_) grown->insert(std::move(entry));
    file_->memo = std::move(grown);
  }

  const std::optional<std::string>& find(std::string_view key) {
    auto it = memo_->find(key);
    if (it != memo_->end()) return it->second;
    auto mine = added_.find(key);
    if (mine == added_.end()) {
      std::string owned(key);
      std::optional<std::string> text = Templates::lookup(file_->content, owned);
      mine = added_.emplace(std::move(owned), std::move(text)).first;
    }
    return mine->second;
  }

 private:
  std::shared_ptr<const CachedFile> file_;
  std::shared_ptr<const Memo> memo_;
  Memo added_;
};

}  // namespace

Templates::Templates(std::string root, FileCache& cache, Filter allowed)
    : root_(std::move(root)), cache_(cache), allowed_(std::move(allowed)) {}

std::string Templates::replace(std::string text, const Pattern& p, const std::string& replacement) {
  const std::string& pattern = p.text();
  Log& log = Log::get();
  const bool debug = log.debugOn(kCategory);
  if (debug) log.debugRaw(kCategory, strprintf("replace %zu", text.size()));
  if (pattern.empty()) return text;
  // The page goes through this some twenty times per request.
  size_t from = 0;
  for (;;) {
    const size_t at = find(text, p, from);
    if (at == std::string::npos) break;
    text.replace(at, pattern.size(), replacement);
    from = at + replacement.size();
    if (debug) log.debugRaw(kCategory, strprintf("replace2 %zu", text.size()));
  }
  return text;
}

std::optional<std::string> Templates::readFile(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from hanging the open; only regular files count.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string content;
  char piece[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(piece, static_cast<size_t>(n));
  }
  return content;
}

bool Templates::isDirectory(const std::string& path) const {
  if (cache_.knownFile(path)) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> Templates::readDocument(const std::string& path) const {
  std::shared_ptr<const CachedFile> file = cache_.read(path);
  if (!file || (allowed_ && !allowed_(path))) return std::nullopt;
  return file->content;
}

std::string Templates::readLocalized(const AcceptLanguage& languages, const std::string& path) const {
  // The extension is the last "." of the file name, not of a directory.
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = path.size();
  const std::string stem = path.substr(0, dot);
  const std::string extension = path.substr(dot);

  for (const AcceptLanguage::Entry& e : languages.entries()) {
    if (auto content = readDocument(stem + "_" + e.suffix() + extension)) return *content;
    // English is the plain file.
    if (e.language == "en" && e.country.empty()) {
      if (auto content = readDocument(path)) return *content;
    }
  }
  if (auto content = readDocument(path)) return *content;
  throw Exception("Cannot open " + path);
}

std::pair<std::string, std::string> Templates::chooseLanguage(AcceptLanguage& languages) const {
  if (!languages.chosen()) {
    for (const AcceptLanguage::Entry& e : languages.entries()) {
      struct stat st;
      std::string file = root_ + "/Tessaly/i18n/Messages_" + e.suffix() + ".properties";
      if (::stat(file.c_str(), &st) == 0) {
        languages.choose(e.language, e.country);
        break;
      }
    }
  }
  return {languages.chosenLanguage(), languages.chosenCountry()};
}

std::string Templates::pageLanguage(const AcceptLanguage& languages) const {
  // As translate() looks for the texts.
  for (const AcceptLanguage::Entry& e : languages.entries())
    if (cache_.read(root_ + "/messages_" + e.suffix())) return e.language;
  return "en";
}

std::optional<std::string> Templates::lookup(const std::string& messages, const std::string& key) {
  size_t line = 0;
  while (line < messages.size()) {
    size_t end = messages.find('\n', line);
    if (end == std::string::npos) end = messages.size();
    if (messages.compare(line, key.size(), key) == 0 && line + key.size() <= end) {
      size_t p = line + key.size();
      while (p < end && (messages[p] == ' ' || messages[p] == '\t')) ++p;
      if (p < end && messages[p] == '=') {
        ++p;
        while (p < end && (messages[p] == ' ' || messages[p] == '\t')) ++p;
        std::string text;
        for (;;) {
          size_t stop = messages.find('\n', p);
          if (stop == std::string::npos) stop = messages.size();
          size_t last = stop;
          if (last > p && messages[last - 1] == '\r') --last;  // CR LF files
          if (stop < messages.size() && last > p && messages[last - 1] == '\\') {
            text.append(messages, p, last - 1 - p);  // continued on the next line
            p = stop + 1;
            continue;
          }
          text.append(messages, p, last - p);
          return text;
        }
      }
    }
    line = end + 1;
  }
  return std::nullopt;
}

std::string Templates::translate(const AcceptLanguage& languages, std::string text) const {
  std::vector<PageTranslations> messageFiles;
  for (const AcceptLanguage::Entry& e : languages.entries()) {
    if (auto m = cache_.read(root_ + "/messages_" + e.suffix())) messageFiles.emplace_back(std::move(m));
  }
  if (auto m = cache_.read(root_ + "/messages")) messageFiles.emplace_back(std::move(m));

  // out is finished; rest from pos is still to be scanned. A translation
  // (or a key left as it is) is scanned again for markers, like the text
  // after it; one without a "<" cannot start a marker, so it goes straight
  // to out instead of being copied back in front of the rest.
  static const Pattern kOpen("<i18n>"), kClose("</i18n>");
  std::string out;
  out.reserve(text.size());
  std::string rest = std::move(text);
  size_t pos = 0;
  for (int i = 0; i < kMaxMarkers; ++i) {
    size_t start = find(rest, kOpen, pos);
    if (start == std::string::npos) break;
    out.append(rest, pos, start - pos);
    pos = start + kOpen.text().size();  // an unclosed marker loses its opening
    size_t stop = find(rest, kClose, pos);
    if (stop == std::string::npos) break;
    const std::string_view key(rest.data() + pos, stop - pos);
    const std::optional<std::string>* found = nullptr;
    for (PageTranslations& messages : messageFiles) {
      const std::optional<std::string>& text = messages.find(key);
      if (text) {
        found = &text;
        break;
      }
    }
    pos = stop + kClose.text().size();
    const std::string_view value = found ? std::string_view(**found) : key;
    if (value.find('<') == std::string_view::npos) {
      out += value;
    } else {
      std::string again(value);
      again.append(rest, pos, std::string::npos);
      rest = std::move(again);
      pos = 0;
    }
  }
  out.append(rest, pos, std::string::npos);
  return out;
}

std::string Templates::markInline(std::string text, const std::string& nonce) {
  if (nonce.empty()) return text;
  for (const char* tag : {"<script", "<style", "<SCRIPT", "<STYLE"}) {
    const std::string marked = std::string(tag) + " nonce=\"" + nonce + "\"";
    const size_t length = strlen(tag);
    size_t at = text.find(tag);
    while (at != std::string::npos) {
      // "<styles>" or "<scripting": no tag of ours.
      const char next = at + length < text.size() ? text[at + length] : '>';
      if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') {
        text.replace(at, length, marked);
        at = text.find(tag, at + marked.size());
      } else {
        at = text.find(tag, at + length);
      }
    }
  }
  return text;
}

}  // namespace kelvane
