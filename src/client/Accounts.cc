#include "client/Accounts.h"

#include <crypt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/Exception.h"
#include "base/FileText.h"
#include "base/Format.h"
#include "base/Refusal.h"
#include "base/UniqueFile.h"

namespace kelvane {
namespace {

// Lines are read in pieces of at most 1023 bytes, as the file was always read.
constexpr int kPieceSize = 1024;

// The first field of a piece: the text up to its first ":".
std::string firstField(const char* piece) {
  const char* colon = strchr(piece, ':');
  return colon ? std::string(piece, colon) : std::string(piece);
}

// Splits "%[^:]:%[^:]:%[^:\n]"; false when the piece has not three fields.
bool splitRecord(const char* piece, std::string& name, std::string& hash, std::string& eMail) {
  const char* p = piece;
  const char* end = strchr(p, ':');
  if (!end || end == p) return false;
  name.assign(p, end);
  p = end + 1;
  end = strchr(p, ':');
  if (!end || end == p) return false;
  hash.assign(p, end);
  p = end + 1;
  size_t len = strcspn(p, ":\n");
  if (len == 0) return false;
  eMail.assign(p, len);
  return true;
}

std::string record(const std::string& name, const std::string& hash, const std::string& eMail) {
  return Accounts::field(name) + ":" + Accounts::field(hash) + ":" + Accounts::field(eMail) + "\n";
}

std::string cryptText(const std::string& password, const char* setting) {
  crypt_data data;
  memset(&data, 0, sizeof data);
  const char* out = crypt_r(password.c_str(), setting, &data);
  // Failures give NULL or a text beginning with "*".
  if (out == nullptr || out[0] == '*') return std::string();
  return out;
}

}  // namespace

Accounts::Accounts(std::string path) : path_(std::move(path)) {}

std::string Accounts::field(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == ':' || (static_cast<unsigned char>(c) < 32)) c = '_';
  return out;
}

std::string Accounts::hashPassword(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Default method of the library, salt from the system's random source.
  if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting) == nullptr)
    throw Exception("Cannot make a password hash.");
  std::string hash = cryptText(password, setting);
  if (hash.empty()) throw Exception("Cannot make a password hash.");
  return hash;
}

std::string Accounts::legacyHash(const std::string& password) {
  std::string hash = cryptText(password, "Qv");
  return hash.size() > 2 ? hash.substr(2) : std::string();
}

bool Accounts::passwordMatches(const std::string& password, const std::string& stored) {
  if (stored.empty()) return false;
  std::string computed;
  if (stored[0] == '$')
    computed = cryptText(password, stored.c_str());
  else
    computed = legacyHash(password);
  return !computed.empty() && computed == stored;
}

Accounts::Entry Accounts::findLocked(const std::string& name) {
  UniqueFile in = openFile(path_, "re");
  if (!in) throw Exception("Cannot open " + path_ + ".");
  const std::string wanted = field(name);
  char piece[kPieceSize];
  std::string n, hash, eMail;
  // Only a piece that starts a line is a record: the tail of an overlong
  // line (an e-mail address can make one) is not, just as the rewrite keeps
  // it with its line.
  bool atLineStart = true;
  while (fgets(piece, sizeof piece, in.get())) {
    const bool start = atLineStart;
    size_t len = strlen(piece);
    atLineStart = len > 0 && piece[len - 1] == '\n';
    if (start && splitRecord(piece, n, hash, eMail) && n == wanted) return {hash, eMail};
  }
  return {};
}

Accounts::Entry Accounts::getByID(const std::string& name) {
  MutexLock lock(mutex_);
  return findLocked(name);
}

void Accounts::add(const std::string& name, const std::string& hash, const std::string& eMail) {
  MutexLock lock(mutex_);
  if (!findLocked(name).hash.empty()) throw Refusal(Refusal::Code::kNameInUse);
  UniqueFile out = openFile(path_, "ae");
  if (!out) throw Exception("Cannot write to the accounts file.");
  std::string line = record(name, hash, eMail);
  if (fwrite(line.data(), 1, line.size(), out.get()) != line.size() || fflush(out.get()) != 0)
    throw Exception("Cannot write to the accounts file.");
}

std::string Accounts::check(const std::string& name, const std::string& password) {
  MutexLock lock(mutex_);
  Entry entry = findLocked(name);
  if (entry.hash.empty()) throw Refusal(Refusal::Code::kUnknownUser);
  if (!passwordMatches(password, entry.hash)) throw Refusal(Refusal::Code::kInvalidPassword);
  return entry.hash;
}

void Accounts::changePassword(const std::string& name, const std::string& hash) {
  MutexLock lock(mutex_);
  Entry entry = findLocked(name);
  if (entry.hash.empty()) return;
  rewriteLocked(name, record(name, hash, entry.eMail));
}

void Accounts::remove(const std::string& name) {
  MutexLock lock(mutex_);
  rewriteLocked(name, "");
}

void Accounts::rewriteLocked(const std::string& name, const std::string& replacement) {
  UniqueFile in = openFile(path_, "re");
  if (!in) throw Exception("Cannot open " + path_ + ".");
  // The new copy goes beside the file the path names, links followed: an
  // accounts file kept in a directory of the daemon's own through a link
  // (the configuration directory then need not be the daemon's to write)
  // stays there, and the link stays a link.
  const std::string target = resolvedPath(path_);
  const std::string newPath = target + ".new";
  UniqueFile out = openFile(newPath, "we");
  if (!out) throw Exception("Cannot create " + newPath + ".");
  const std::string wanted = field(name);
  try {
    char piece[kPieceSize];
    bool atLineStart = true;
    while (fgets(piece, sizeof piece, in.get())) {
      size_t len = strlen(piece);
      bool replace = atLineStart && piece[0] != '#' && firstField(piece) == wanted;
      const std::string& text = replace ? replacement : std::string(piece, len);
      if (fwrite(text.data(), 1, text.size(), out.get()) != text.size())
        throw Exception("Cannot write " + newPath + ".");
      atLineStart = len > 0 && piece[len - 1] == '\n';
    }
    if (ferror(in.get())) throw Exception("Cannot read " + path_ + ".");
    if (fclose(out.release()) != 0) throw Exception("Cannot write " + newPath + ".");
    if (rename(newPath.c_str(), target.c_str()) != 0) throw Exception::fromErrno("rename " + newPath);
  } catch (...) {
    out.reset();
    unlink(newPath.c_str());
    throw;
  }
}

}  // namespace kelvane
