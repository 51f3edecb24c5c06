// KLVpam SERVICE [PEER]: checks one log-in through the PAM stack of SERVICE
// (a file in /etc/pam.d). Reads the name and the password from standard
// input, each ended by a NUL byte, runs authentication and the account
// check, and writes one line to standard output:
//   KLVpam: accepted <name as PAM ends with it>
//   KLVpam: refused <PAM's text>
// Exit status: 0 accepted, 1 unknown user, 2 wrong password, 3 the account
// may not log in (expired, locked, password to be changed), 4 the check
// itself failed (no such service, a module's error), 5 bad arguments or input.
//
// The daemon runs it for each log-in checked by PAM and kills it when the
// log-in's time is up. It may be installed set-user-id root for the
// daemon's group, since the local users' passwords are readable by root
// only; so it trusts nothing it is given: the environment is cleared, the
// service must be a plain name, and the real user stays the caller's (the
// daemon can still end it).
#include <security/pam_appl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kMaxInput = 4096;
constexpr size_t kMaxName = 255;

struct Credentials {
  std::string name;
  const char* password = nullptr;  // in the locked input buffer
};

char input[kMaxInput];

bool plainWord(const char* text, const char* allowedPunctuation) {
  if (*text == '\0' || *text == '.' || std::strlen(text) > kMaxName) return false;
  for (const char* p = text; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!std::isalnum(c) && !std::strchr(allowedPunctuation, c)) return false;
  }
  return true;
}

// Answers every hidden prompt with the password and every visible one with
// the name; messages get empty answers.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  const Credentials& credentials = *static_cast<const Credentials*>(data);
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* answers = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!answers) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const char* text = nullptr;
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        text = credentials.password;
        break;
      case PAM_PROMPT_ECHO_ON:
        text = credentials.name.c_str();
        break;
      default:
        break;
    }
    if (text && !(answers[i].resp = strdup(text))) {
      for (int j = 0; j < i; ++j) {
        if (answers[j].resp) explicit_bzero(answers[j].resp, std::strlen(answers[j].resp));
        std::free(answers[j].resp);
      }
      std::free(answers);
      return PAM_BUF_ERR;
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

int finish(pam_handle_t* pamh, int status, int exitCode) {
  if (exitCode == 0) {
    const void* user = nullptr;
    if (pam_get_item(pamh, PAM_USER, &user) != PAM_SUCCESS || !user) {
      std::printf("KLVpam: refused no user name after the check\n");
      exitCode = 4;
    } else {
      std::printf("KLVpam: accepted %s\n", static_cast<const char*>(user));
    }
  } else {
    std::printf("KLVpam: refused %s\n", pam_strerror(pamh, status));
  }
  pam_end(pamh, status);
  explicit_bzero(input, sizeof input);
  return exitCode;
}

int usage(const char* why) {
  std::fprintf(stderr, "KLVpam: %s\nusage: KLVpam SERVICE [PEER] < name NUL password NUL\n", why);
  return 5;
}

}  // namespace

int main(int argc, char** argv) {
  // The password must not end up in a core file or in swap.
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  mlock(input, sizeof input);
  clearenv();
  setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);

  if (argc < 2 || argc > 3) return usage("expected a service and at most a peer address");
  const char* service = argv[1];
  if (!plainWord(service, "_-.")) return usage("the service is not a plain name");
  const char* peer = argc == 3 ? argv[2] : nullptr;
  if (peer && !plainWord(peer, ":._-")) return usage("the peer is not an address or a host name");

  size_t length = 0;
  for (ssize_t n;
       length < sizeof input && (n = read(STDIN_FILENO, input + length, sizeof input - length)) != 0;) {
    if (n < 0) return usage("cannot read the standard input");
    length += static_cast<size_t>(n);
  }
  const void* nameEnd = std::memchr(input, '\0', length);
  if (!nameEnd) return usage("no name on the standard input");
  Credentials credentials;
  credentials.name.assign(static_cast<const char*>(input), static_cast<const char*>(nameEnd));
  credentials.password = static_cast<const char*>(nameEnd) + 1;
  if (!std::memchr(credentials.password, '\0', length - credentials.name.size() - 1))
    return usage("no password on the standard input");
  if (credentials.name.empty() || credentials.name.size() > kMaxName)
    return usage("the name is empty or too long");
  for (unsigned char c : credentials.name)
    if (c < 32 || c == 127) return usage("the name holds control characters");

  const pam_conv conversation{converse, &credentials};
  pam_handle_t* pamh = nullptr;
  int status = pam_start(service, credentials.name.c_str(), &conversation, &pamh);
  if (status != PAM_SUCCESS) {
    std::printf("KLVpam: refused %s\n", pamh ? pam_strerror(pamh, status) : "cannot start PAM");
    return 4;
  }
  if (peer) pam_set_item(pamh, PAM_RHOST, peer);

  status = pam_authenticate(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  switch (status) {
    case PAM_SUCCESS:
      break;
    case PAM_USER_UNKNOWN:
      return finish(pamh, status, 1);
    case PAM_AUTH_ERR:
    case PAM_CRED_INSUFFICIENT:
    case PAM_MAXTRIES:
      return finish(pamh, status, 2);
    default:
      return finish(pamh, status, 4);
  }
  status = pam_acct_mgmt(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  switch (status) {
    case PAM_SUCCESS:
      return finish(pamh, status, 0);
    case PAM_USER_UNKNOWN:
      return finish(pamh, status, 1);
    case PAM_ACCT_EXPIRED:
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_PERM_DENIED:
    case PAM_AUTH_ERR:
      return finish(pamh, status, 3);
    default:
      return finish(pamh, status, 4);
  }
}
