#include "server/ApiService.h"

#include <strings.h>

#include <climits>
#include <ctime>
#include <optional>
#include <vector>

#include "base/Exception.h"
#include "base/Log.h"
#include "base/PrintWriter.h"
#include "base/SharedMutex.h"
#include "base/ThreadTop.h"
#include "base/TimeText.h"
#include "base/Utf8Text.h"
#include "client/Administration.h"
#include "client/Engine.h"
#include "client/History.h"
#include "config/Config.h"
#include "engine/Media.h"
#include "net/InputStream.h"
#include "net/Socket.h"
#include "server/ArgumentCodec.h"
#include "store/Session.h"
#include "store/Store.h"
#include "store/StoreHelpers.h"
#include "store/StreamByteSource.h"
#include "web/ApiRequest.h"
#include "web/EventStream.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/JsonReader.h"
#include "web/JsonWriter.h"
#include "web/LoginThrottle.h"
#include "web/StatusFigures.h"

namespace kelvane {

namespace {

constexpr const char* kBusy = "another command or job of this log-in is running";
constexpr const char* kNoToken =
    "not logged in: log in first (the klvtoken cookie is missing or has expired)";
constexpr const char* kCrossSite = "cross-site request refused";
constexpr const char* kBadLogin = "unknown user or wrong password";
// The protocol version an API log-in's client has: log-ins are checked
// from version 3 on, and a job's texts are those of the current version.
constexpr int kProtocolVersion = 4;

// The protocol's word for text, as a project records it: every byte that
// could end or split the word escaped ("%XX"); an empty word would vanish.
std::string arg(const std::string& text) { return text.empty() ? "%00" : escapeBytes(text); }

// A text as the handler's command reads it from its escaped word: a NUL
// byte reads as "_", and so does an empty text (its word is "%00").
std::string handlerWord(const std::string& text) {
  if (text.empty()) return "_";
  std::string word = text;
  for (char& c : word)
    if (c == '\0') c = '_';
  return word;
}

// A name argument as the handler reads it: the word, in UTF-8.
std::string handlerName(const std::string& text) { return asUTF8(handlerWord(text)); }

// A number argument as the handler reads it: its leading decimal, which
// must fit an int; nullopt otherwise.
std::optional<int> handlerNumber(const std::string& text) {
  int64_t n = 0;
  if (!leadingDecimal(handlerWord(text), n) || n < INT_MIN || n > INT_MAX) return std::nullopt;
  return static_cast<int>(n);
}

// An upload's mode as the handler reads it ("%o"): its leading octal
// digits, of which the permission bits count; nullopt without one.
std::optional<int> octalNumber(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '7') return std::nullopt;
  unsigned value = 0;
  for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '7'; ++i)
    value = value * 8 + static_cast<unsigned>(text[i] - '0');
  return static_cast<int>(value & 07777);
}

// A number is handed over as its text, so "copies" may be sent as 2 or as "2". A member of another
// kind counts as absent.
std::optional<std::string> stringMember(const JsonValue& json, const char* name) {
  if (json.kind != JsonValue::Kind::Object || !json.has(name)) return std::nullopt;
  const JsonValue& v = json[name];
  if (v.kind == JsonValue::Kind::String) return v.text;
  if (v.kind == JsonValue::Kind::Number) return v.text;
  return std::nullopt;
}

// Only a JSON true counts; false, 1, the string "true" and a missing member all give false.
bool boolMember(const JsonValue& json, const char* name) {
  if (json.kind != JsonValue::Kind::Object || !json.has(name)) return false;
  const JsonValue& v = json[name];
  return v.kind == JsonValue::Kind::Bool && v.flag;
}

bool isDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

std::string joined(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) out += (i > from ? "/" : "") + parts[i];
  return out;
}

void linesInto(JsonWriter& w, const std::vector<ApiChannel::Line>& lines) {
  w.key("hints").beginArray();
  for (const auto& l : lines)
    if (l.keyword == "HINT") w.value(l.text);
  w.endArray();
  w.key("info").beginArray();
  for (const auto& l : lines)
    if (l.keyword == "INFO") w.value(l.text);
  w.endArray();
}

}  // namespace

struct ApiService::Exchange {
  HTTPRequest& request;
  Socket& socket;
  api::Target target;
  std::string peer;
  JsonValue json;         // the request's JSON body (null without one)
  bool bodyLeft = false;  // body bytes still unread: the connection ends
  bool answered = false;  // written already (an event stream)
  int status = 200;
  std::string body = "{}";
  std::vector<std::pair<std::string, std::string>> headers;
  bool strictTransport = false;  // the answers tell the browser to use https only

  const std::string& method() const { return request.method(); }
  bool is(const char* m) const { return strcasecmp(request.method().c_str(), m) == 0; }
  const std::vector<std::string>& path() const { return target.path; }
  void answer(int code, std::string json) {
    status = code;
    body = std::move(json);
  }
  // what: the text as every client has read it; code and values beside it
  // let a page word it in its user's language.
  void error(int code, const std::string& text, const std::vector<ApiChannel::Line>* lines = nullptr,
             const char* what = nullptr, const Refusal::Values* values = nullptr) {
    JsonWriter w;
    w.beginObject().key("error").value(text);
    if (lines) linesInto(w, *lines);
    if (what) w.key("code").value(what);
    if (values && !values->empty()) {
      w.key("values").beginObject();
      for (const auto& [name, value] : *values) w.key(name).value(value);
      w.endObject();
    }
    w.endObject();
    answer(code, w.text());
  }
  void refused(const Refusal& r, const std::vector<ApiChannel::Line>* lines = nullptr,
               bool asReplied = true) {
    error(ApiService::httpStatus(r.code()), asReplied ? replyText(r.message()) : r.message(), lines,
          codeName(r.code()), &r.values());
  }
};

ApiService::ApiService(const ClientServices& services, Status& status, const Limits& limits,
                       Clock::duration idle)
    : services_(services),
      status_(status),
      config_(services.config),
      hostNames_(HostNames::parseList(services.config.serverNames)),
      tokens_(idle),
      limits_(limits),
      streamsPerLogin_(services.config.maxEventStreamsPerLogin) {
  sweeper_ = std::thread([this] { runAtThreadTop([this] { sweepLoop(); }); });
}

ApiService::~ApiService() {
  {
    // Set under the mutex the sweeper checks it with; otherwise the wake-up could fall between its
    // check and its wait and be lost for a whole interval.
    MutexLock lock(sweepMutex_);
    stopping_ = true;
  }
  sweepWake_.notify_all();
  // Joined first, so that the sweeper no longer touches tokens_ below. Unlike the sweep, the
  // expiry there passes no test that spares running jobs.
  sweeper_.join();
  // Every log-in's connection ends like a protocol connection at shutdown.
  tokens_.expire(Clock::time_point::max());
}

void ApiService::sweepLoop() {
  for (;;) {
    {
      MutexLock lock(sweepMutex_);
      // A stop set before this thread gets here sends no further wake-up, so the flag is tested
      // before waiting. An early wake-up only makes a sweep come sooner.
      if (!stopping_) sweepWake_.wait_for(sweepMutex_, kSweepInterval);
      if (stopping_) return;
    }
    // A token whose job runs stays: the job is a request still in progress.
    // The expired connections end here, outside every lock: each one
    // removes its temporary session and records the connection.
    std::vector<std::shared_ptr<ApiConnection>> expired =
        tokens_.expire(Clock::now(), [](ApiConnection& c) { return c.jobRunning(); });
    if (!expired.empty()) Log::get().info("api: " + std::to_string(expired.size()) + " log-in(s) expired");
  }
}

int ApiService::httpStatus(Refusal::Code code) {
  using Code = Refusal::Code;
  switch (code) {
    case Code::kAnonymousUseNotPermitted:
      return 403;
    case Code::kNotLoggedIn:
    case Code::kUnknownUser:
    case Code::kInvalidPassword:
      return 401;
    case Code::kLoginThrottled:
    case Code::kAccountRequestsThrottled:
      return 429;
    case Code::kNameInUse:
    case Code::kNoOpenSession:
    case Code::kNoOpenFile:
    case Code::kEmptySession:
    case Code::kSessionInUse:
    case Code::kSessionAlreadyActive:
    case Code::kMediumNotEmpty:
      return 409;
    case Code::kSessionTooBig:
    case Code::kFileTooBig:
    case Code::kOutOfDiskSpace:
      return 413;
    case Code::kNotSupported:
    case Code::kNoAudioCDSupport:
      return 501;
    case Code::kNotAudio:
    case Code::kNotDiscImage:
      return 415;
    case Code::kMailFailed:
      return 502;  // the mail program failed
    case Code::kNoReceipt:
      return 404;
    case Code::kMaximumUsers:
    case Code::kTooManyUsers:
    case Code::kConfigurationError:
      return 503;
    case Code::kInvalidAccountName:
    case Code::kInvalidEMailAddress:
    case Code::kNoUsableEMailAddress:
    case Code::kEmptyCommand:
    case Code::kUnknownCommand:
    case Code::kControlCharacters:
    case Code::kErrorInCommand:
    case Code::kInCommand:
    case Code::kMissingOrInvalidArgument:
    case Code::kInvalid:
    case Code::kUsage:
    case Code::kSessionNameTooLong:
    case Code::kNameContainsLink:
    case Code::kNameLeavesSession:
    case Code::kSessionWaitCancelled:
    case Code::kTooManySessions:
    case Code::kTooManyProjects:
    case Code::kProjectTooLarge:
      return 400;
    case Code::kAccountNotPermitted:
    case Code::kPasswordKeptBySystem:
    case Code::kRegistrationNotOffered:
      return 403;
    case Code::kLoginCheckUnavailable:
      return 503;
    case Code::kLoginCheckTimedOut:
      return 504;
    case Code::kNotAdministrator:
    case Code::kPriorityRaise:
    case Code::kNotYourJob:
      return 403;
    case Code::kNoSuchJob:
    case Code::kNoSuchWriter:
    case Code::kNoSuchStoredSession:
      return 404;
    case Code::kJobCancelled:
      return 409;
    case Code::kNoWriterInService:
      return 503;  // until an administrator returns a writer
  }
  return 500;
}

std::string ApiService::clientAddress(const HTTPRequest& request, Socket& socket) const {
  return limits_.proxies.clientOf(socket.getPeerName(), request.headers("Forwarded"),
                                  request.headers("X-Forwarded-For"));
}

bool ApiService::handle(HTTPRequest& request, Socket& socket, bool strictTransport, bool mayKeep) {
  Exchange x{request, socket,         {}, clientAddress(request, socket), {}, false, false, 200, "{}",
             {},      strictTransport};
  InputStream& in = socket.getInputStream();
  const int64_t length = request.contentLength();
  const bool hasBody = length > 0 || request.header("Transfer-Encoding").has_value();
  // A request whose end is unknown (its headers cut at the bound, so a
  // length may be among those not read; a length that is no number) leaves
  // bytes that must never be read as the next request.
  x.bodyLeft = hasBody || request.headersTooLarge() || length == -2;

  // curl asks before a large upload and would otherwise wait a second.
  if (hasBody && length > 0 &&
      strcasecmp(request.header("Expect").value_or("").c_str(), "100-continue") == 0) {
    PrintWriter interim = PrintWriter::through(socket.channel(), socket.getDescriptor());
    interim.print("HTTP/1.1 100 Continue\r\n\r\n");
  }
  std::optional<api::Target> target = api::parseTarget(request.uri());
  if (request.headersTooLarge()) {
    x.status = 431;
    x.error(431, "request header too large");
  } else if (!target) {
    x.error(400, "malformed request target");
  } else if (request.header("Transfer-Encoding")) {
    x.error(411, "a body needs a Content-Length");
  } else if (length == -2) {
    x.error(400, "invalid Content-Length");
  } else if (!hostNames_.allows(request.header("Host").value_or(""))) {
    // A page of another site whose name a DNS rebind points at us.
    x.error(421, "this server does not answer to the name \"" +
                     HostNames::nameOf(request.header("Host").value_or("")) + "\" (see serverNames)");
  } else {
    x.target = std::move(*target);
    bool ready = true;
    if (!x.is("PUT") && length > 0) {
      // A JSON body, read whole (it is small) with the idle bound.
      if (length > kMaxJsonBody) {
        x.error(413, "request body too large");
        ready = false;
      } else {
        std::string text(static_cast<size_t>(length), '\0');
        in.setIdleTimeout(kBodyIdle);
        size_t got = 0;
        while (got < text.size()) {
          long n = in.read(text.data() + got, text.size() - got);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        in.clearIdleTimeout();
        if (got < text.size()) return false;  // the peer stalled or left mid-body
        x.bodyLeft = false;
        try {
          x.json = parseJson(text);
        } catch (const std::exception& e) {
          x.error(400, std::string("invalid JSON: ") + e.what());
          ready = false;
        }
      }
    }
    if (ready) {
      try {
        route(x);
      } catch (const Refusal& r) {
        x.refused(r, nullptr, false);
      } catch (const Exception& e) {
        x.error(400, e.message());
      } catch (const std::exception& e) {
        Log::get().log(1, std::string("api: ") + e.what());
        x.error(500, "internal error");
      }
    }
  }
  if (x.answered) return false;

  const bool keep = mayKeep && !x.bodyLeft && request.wantsKeepAlive();
  HTTPResponse response;
  response.setStatus(x.status);
  response.setKeepAlive(keep);
  response.setStrictTransport(x.strictTransport);
  response.addHeader("Cache-Control", "no-store");
  for (const auto& [name, value] : x.headers) response.addHeader(name, value);
  response.setContent(x.body, "application/json; charset=utf-8");
  PrintWriter out = PrintWriter::through(socket.channel(), socket.getDescriptor());
  out.setClosedAfter(!keep);
  if (request.isHead())
    response.sendHeader(out);
  else
    response.send(out);
  Log::get().info("api: " + x.peer + " " + request.method() + " " + request.uri() + " " +
                  std::to_string(x.status));
  return keep;
}

void ApiService::route(Exchange& x) {
  const std::vector<std::string>& p = x.path();
  const std::string first = p.empty() ? "" : p[0];
  const bool changes = !x.is("GET") && !x.is("HEAD");
  // A page of another site may make the browser send any of these with the
  // cookie; no such request may log in, burn or delete.
  if (changes && !api::originAllowed(x.request)) return x.error(403, kCrossSite);

  if (first == "info" && !changes) return info(x);
  if (first == "login" && x.is("POST")) return login(x);
  if (first == "register" && x.is("POST")) return registerAccount(x);

  const std::string token = api::tokenFromCookie(x.request);
  std::shared_ptr<ApiConnection> connection = token.empty() ? nullptr : tokens_.find(token, Clock::now());
  if (!connection) return x.error(401, kNoToken, nullptr, "notLoggedIn");
  ApiConnection& c = *connection;
  InputStream& in = x.socket.getInputStream();

  if (first == "logout" && x.is("POST")) return logout(x);
  if (first == "session" && p.size() == 1 && !changes) return sessionState(x, c);
  if (first == "recent" && p.size() == 1 && !changes) return recentJobs(x, c);
  if (first == "session" && p.size() == 2 && p[1] == "close" && x.is("POST"))
    return (void)clientCommand(x, c, [](ClientSession& client, Said&) { client.closeSession(); });
  if (first == "sessions" && p.size() == 1 && !changes) {
    std::vector<std::string> names;
    Said failed;
    try {
      if (!c.withClient([&](ClientSession& client) { names = client.listSessions(); }))
        return x.error(409, kBusy, nullptr, "busy");
    } catch (const Refusal& r) {
      return x.refused(r, &failed.lines);
    } catch (const Exception& e) {
      return x.error(400, replyText(e.message()), &failed.lines);
    }
    JsonWriter w;
    w.beginObject().key("sessions").beginArray();
    for (const std::string& name : names) w.value(name);
    w.endArray().endObject();
    return x.answer(200, w.text());
  }
  if (first == "receipt" && p.size() == 1 && !changes) {
    // The receipt of the log-in's last data burn, as it was kept; asked for
    // while a job runs, the answer is "busy", as for the other requests.
    std::string document;
    if (!c.withClient([&](ClientSession& client) {
          if (client.lastReceipt()) document = client.lastReceipt()->json();
        }))
      return x.error(409, kBusy);
    if (document.empty())
      return x.error(httpStatus(Refusal::Code::kNoReceipt), protocolText(Refusal::Code::kNoReceipt));
    return x.answer(200, document);
  }
  if (first == "sessions" && p.size() == 1 && x.is("POST")) {
    std::optional<std::string> name = stringMember(x.json, "name");
    if (name) name = handlerName(*name);
    const bool reopen = boolMember(x.json, "open");
    return (void)answer(
        x, [&](Said& said) { return c.openSession(name, !reopen, said.lines); }, 201);
  }
  if (first == "sessions" && p.size() == 2 && x.is("DELETE")) return removeSession(x, c, p[1]);

  if (first == "files" && p.size() >= 2 && (x.is("PUT") || x.is("DELETE"))) {
    const std::string name = joined(p, 1);
    if (x.is("DELETE"))
      return (void)clientCommand(x, c, [&](ClientSession& client, Said& said) {
        client.remove(handlerName(name));
        said.text = "file removed";
      });
    if (x.request.contentLength() < 0) return x.error(411, "an upload needs a Content-Length");
    std::string mode = x.target.param("mode").value_or("644");
    std::string mtime = x.target.param("mtime").value_or(std::to_string(::time(nullptr)));
    if (!isDigits(mode) || !isDigits(mtime)) return x.error(400, "mode and mtime are numbers");
    const int64_t size = x.request.contentLength();
    in.setIdleTimeout(kBodyIdle);
    StreamByteSource source(in);
    const bool ran = clientCommand(
        x, c,
        [&](ClientSession& client, Said& said) {
          client.countReceived(size);
          std::optional<int> octal = octalNumber(mode);
          int64_t seconds = 0;
          if (!octal || !leadingDecimal(mtime, seconds)) {
            skipInput(source, size);
            throw Refusal(Refusal::Code::kErrorInCommand);
          }
          client.putFile(source, handlerName(name), size, *octal, static_cast<time_t>(seconds));
          said.text = "file stored";
        },
        201, [&] { skipInput(source, size); });
    // The upload's bytes were read (or skipped) whatever the answer.
    if (ran) x.bodyLeft = false;
    if (in.idleExpired()) x.bodyLeft = true;  // what comes after the stall is no request
    in.clearIdleTimeout();
    return;
  }
  if (first == "dirs" && p.size() >= 2 && x.is("POST")) {
    std::string mode = x.target.param("mode").value_or("755");
    std::string mtime = x.target.param("mtime").value_or(std::to_string(::time(nullptr)));
    if (!isDigits(mode) || !isDigits(mtime)) return x.error(400, "mode and mtime are numbers");
    const std::string name = joined(p, 1);
    const std::string recorded = "mkdir " + arg(name) + " " + mode + " " + mtime;
    return (void)answer(
        x,
        [&](Said& said) {
          std::optional<int> octal = octalNumber(mode);
          int64_t seconds = 0;
          if (!octal || !leadingDecimal(mtime, seconds)) throw Refusal(Refusal::Code::kErrorInCommand);
          return c.mkdir(handlerName(name), *octal, static_cast<time_t>(seconds), recorded, said.text);
        },
        201);
  }
  if ((first == "tracks" || first == "image") && p.size() == 1 && x.is("PUT")) {
    std::string kind = first == "image" ? "image" : x.target.param("kind").value_or("");
    if (kind.empty()) return x.error(400, "which kind of track: ?kind=wav, mp3, ogg or image");
    if (x.request.contentLength() < 0) return x.error(411, "an upload needs a Content-Length");
    const int64_t size = x.request.contentLength();
    in.setIdleTimeout(kBodyIdle);
    StreamByteSource source(in);
    const bool ran = clientCommand(
        x, c,
        [&](ClientSession& client, Said& said) {
          client.countReceived(size);
          client.putTrack(source, handlerWord(kind), size, true);
          // A track's own title and performer may come with it; they win
          // over its tags.
          const int track = client.session() ? client.session()->tracks() : 0;
          if (std::optional<std::string> title = x.target.param("title"))
            client.setCdText(SessionCdText::Field::kTrackTitle, track, asUTF8(*title));
          if (std::optional<std::string> performer = x.target.param("performer"))
            client.setCdText(SessionCdText::Field::kTrackPerformer, track, asUTF8(*performer));
          said.text = "file stored";
        },
        201, [&] { skipInput(source, size); });
    if (ran) x.bodyLeft = false;
    if (in.idleExpired()) x.bodyLeft = true;
    in.clearIdleTimeout();
    return;
  }
  if (first == "options" && p.size() == 1 && x.is("POST")) return options(x, c);
  if (first == "cdtext" && p.size() == 1 && (x.is("POST") || !changes)) return cdText(x, c);
  // The account's password, as the protocol's changePassword: only for a
  // log-in with an account, never to an empty one.
  if (first == "password" && p.size() == 1 && x.is("POST")) {
    // A string only: a number would be taken for its digits.
    std::optional<std::string> password;
    if (x.json.kind == JsonValue::Kind::Object && x.json.has("password") &&
        x.json["password"].kind == JsonValue::Kind::String)
      password = x.json["password"].text;
    if (!password || password->empty()) return x.error(400, "which password: {\"password\":\"...\"}");
    return (void)clientCommand(x, c, [&](ClientSession& client, Said&) { client.changePassword(*password); });
  }
  if (first == "projects" && p.size() == 1 && !changes) {
    std::vector<ClientSession::ProjectRecord> projects;
    Said failed;
    try {
      if (!c.withClient([&](ClientSession& client) { projects = client.listProjects(); }))
        return x.error(409, kBusy, nullptr, "busy");
    } catch (const Refusal& r) {
      return x.refused(r, &failed.lines);
    } catch (const Exception& e) {
      return x.error(400, replyText(e.message()), &failed.lines);
    }
    JsonWriter w;
    w.beginObject().key("projects").beginArray();
    for (const ClientSession::ProjectRecord& project : projects) {
      w.beginObject().key("name").value(project.name);
      w.key("files")
          .value(project.files)
          .key("tracks")
          .value(project.tracks)
          .key("sizeInKBytes")
          .value(project.kbytes);
      w.key("modified").value(static_cast<int64_t>(project.mtime)).endObject();
    }
    w.endArray().endObject();
    return x.answer(200, w.text());
  }
  if (first == "projects" && p.size() == 2 && x.is("POST"))
    return (void)clientCommand(x, c,
                               [&](ClientSession& client, Said&) { client.saveProject(handlerWord(p[1])); });
  if (first == "projects" && p.size() == 2 && !changes)
    return (void)clientCommand(x, c, [&](ClientSession& client, Said& said) {
      client.loadProject(handlerWord(p[1]), [&](const std::string& line) {
        said.lines.push_back({"HINT", replyText(line)});
      });
    });

  if (first == "burn" && p.size() == 1 && x.is("POST"))
    return startJob(x, c, BurnJob::Kind::kSession, "burnSession",
                    boolMember(x.json, "multisession") ? "burnSession multi" : "burnSession");
  if (first == "copy" && p.size() == 1 && x.is("POST"))
    return startJob(x, c, BurnJob::Kind::kCopy, "burnCopy", "burnCopy");
  if (first == "blank" && p.size() == 1 && x.is("POST")) {
    std::string mode = stringMember(x.json, "mode").value_or("fast");
    if (mode != "all" && mode != "fast" && mode != "session")
      return x.error(400, "blank mode: all, fast or session");
    return startJob(x, c, BurnJob::Kind::kBlank, "blank", "blank " + mode);
  }
  if (first == "events" && p.size() == 1 && !changes) return events(x, c, token);
  if (administration(x, c)) return;
  if (first == "cancel" && p.size() == 1 && x.is("POST")) {
    if (!c.cancel()) return x.error(409, "nothing to cancel");
    return x.answer(202, "{\"cancelling\":true}");
  }
  x.error(404, "no such API request: " + x.method() + " /api/" + joined(p, 0));
}

void ApiService::info(Exchange& x) {
  ReaderLock reading(config_.reloadMutex());
  JsonWriter w;
  w.beginObject().key("anonymousUse").value(config_.anonymousUse);
  // When this run of the server began: a page that sees it change knows
  // the server restarted under its job.
  w.key("started").value(static_cast<int64_t>(started_));
  w.key("maxMBytesPerSession").value(config_.maxMBytesPerSession);
  w.key("maxCopies").value(config_.maxCopies);
  w.key("verify").value(config_.verify);
  // What the "medium" option may name, with what a fresh disc holds (a CD:
  // the usual 80 minutes), so that a page offers no more and counts right.
  w.key("media").beginArray();
  const bool dvd = config_.active(Items::DVDSupport);
  for (const MediumKind& kind : Media::kinds()) {
    const bool cd = kind.blocks == 0;
    if (!cd && !dvd) continue;
    const int64_t blocks = cd ? Media::kCDBlocks : kind.blocks;
    w.beginObject().key("name").value(kind.word).key("bytes").value(blocks * 2048).endObject();
  }
  w.endArray();
  w.endObject();
  x.answer(200, w.text());
}

void ApiService::login(Exchange& x) {
  const Clock::time_point now = Clock::now();
  const bool anonymous = boolMember(x.json, "anonymous");
  std::optional<std::string> user = stringMember(x.json, "user");
  std::optional<std::string> password = stringMember(x.json, "password");
  if (!anonymous && (!user || !password))
    return x.error(400, "log in with {\"user\": ..., \"password\": ...} or {\"anonymous\": true}");

  std::shared_ptr<ApiConnection> connection = openConnection(x);
  if (!connection) return;
  // The account's password, or the anonymous gate (what it lets pass only
  // where anonymous use is on).
  try {
    const bool ran = anonymous ? connection->withClient([](ClientSession&) {})
                               : connection->login(handlerWord(*user), handlerWord(*password));
    if (!ran) return x.error(409, kBusy, nullptr, "busy");
  } catch (const Refusal& r) {
    // The login counts the attempt in the daemon's one throttle (the
    // protocol's too) before it looks at the password.
    if (r.code() == Refusal::Code::kLoginThrottled) {
      auto wait =
          std::chrono::duration_cast<std::chrono::seconds>(limits_.logins.retryAfter(x.peer, Clock::now()));
      x.headers.emplace_back("Retry-After", std::to_string(std::max<long long>(1, wait.count())));
    }
    // Whether the name has an account is nobody's business before the
    // password is right.
    if (r.code() == Refusal::Code::kUnknownUser || r.code() == Refusal::Code::kInvalidPassword)
      return x.error(401, kBadLogin, nullptr, "invalidLogin");
    return x.refused(r);
  } catch (const Exception& e) {
    return x.error(400, replyText(e.message()));
  }
  // A log-in without an account whose page is gone (closed without its
  // beacon, a phone put away) ends soon: the page asks every minute.
  std::optional<Clock::duration> idle;
  if (anonymous) {
    ReaderLock reading(config_.reloadMutex());
    if (config_.anonymousLoginIdle > 0) idle = std::chrono::seconds(config_.anonymousLoginIdle);
  }
  const std::string token = tokens_.add(connection, now, idle);
  // Over TLS the browser is told never to send the token in the clear.
  x.headers.emplace_back("Set-Cookie", api::tokenCookie(token, x.socket.channel() != nullptr));
  const ApiConnection::SessionState state = connection->sessionState();
  JsonWriter w;
  w.beginObject().key("user").value(state.user);
  w.key("anonymous").value(anonymous).key("connection").value(connection->id());
  w.key("features").beginArray();
  const Greeting& greeting = connection->greeting();
  for (const Greeting::Line& l : greeting.lines)
    if (std::string_view(l.keyword) == "HINT") w.value(l.text);
  w.endArray().key("greeting").beginArray();
  for (const Greeting::Line& l : greeting.lines)
    if (std::string_view(l.keyword) == "INFO") w.value(l.text);
  w.endArray().endObject();
  x.answer(200, w.text());
}

std::shared_ptr<ApiConnection> ApiService::openConnection(Exchange& x) {
  // A waiting job's expected start, as the status page works it out.
  auto estimate = [this](int id) {
    StatusFigures figures = status_.stateFigures();
    for (const WaitingFigures& w : figures.queue)
      if (w.connection == id) return w.waitSeconds;
    return -1.0;
  };
  // Until it works (a session, a job) the log-in is no user: it holds a
  // place among its client's pending connections, not one of the users'.
  std::optional<PeerAdmission::Ticket> pending = limits_.pending.admit(x.peer);
  if (!pending) {
    x.error(429,
            "too many log-ins from this address without a session or job; log out or open a session first");
    return nullptr;
  }
  auto connection =
      std::make_shared<ApiConnection>(x.peer, services_, estimate, std::move(*pending), &limits_.pending);
  if (const std::optional<Refusal>& refusal = connection->refusedAtGreeting()) {
    x.refused(*refusal);
    return nullptr;
  }
  try {
    const bool ran = connection->withClient(
        [](ClientSession& client) {
          client.setProtocol(kProtocolVersion);
          client.declareSystem(std::string("web"), std::nullopt);
          client.declareUser(std::string("noID"), std::string("browser"));
        },
        {}, true);
    if (!ran) {
      x.error(409, kBusy, nullptr, "busy");
      return nullptr;
    }
  } catch (const Refusal& r) {
    x.refused(r);
    return nullptr;
  }
  return connection;
}

void ApiService::registerAccount(Exchange& x) {
  std::optional<std::string> user = stringMember(x.json, "user");
  std::optional<std::string> eMail = stringMember(x.json, "email");
  if (!user || !eMail) return x.error(400, "register with {\"user\": ..., \"email\": ...}");
  // The page says its language; the mail links the page it was asked on,
  // by the name the request came to (one of the server's, or it would not
  // have been let in).
  std::string language = stringMember(x.json, "lang").value_or("");
  if (language != "de" && language != "fr" && language != "en") language.clear();
  std::string pageUrl;
  if (!language.empty()) {
    const std::string host = x.request.header("Host").value_or("");
    const bool safe = !host.empty() && host.find_first_of(" \t\r\n/\\@?#\"<>") == std::string::npos;
    if (safe) pageUrl = std::string(x.socket.channel() ? "https://" : "http://") + host + "/burn.html";
  }
  // A connection of its own for the one command, ended with this request:
  // the account is not logged in (its password goes by mail only).
  std::shared_ptr<ApiConnection> connection = openConnection(x);
  if (!connection) return;
  try {
    const bool ran = connection->withClient(
        [&](ClientSession& client) {
          client.newAccount(handlerWord(*user), handlerWord(*eMail), language, pageUrl);
        },
        {}, true);
    if (!ran) return x.error(409, kBusy, nullptr, "busy");
  } catch (const Refusal& r) {
    return x.refused(r);
  } catch (const Exception& e) {
    return x.error(400, replyText(e.message()));
  }
  JsonWriter w;
  w.beginObject().key("ok").value(true).key("text").value("added").endObject();
  x.answer(201, w.text());
}

void ApiService::logout(Exchange& x) {
  std::shared_ptr<ApiConnection> gone = tokens_.remove(api::tokenFromCookie(x.request));
  x.headers.emplace_back("Set-Cookie", api::tokenCookie("", x.socket.channel() != nullptr));
  x.answer(200, "{\"ok\":true}");
  // The connection ends when the last request using it lets go: its
  // temporary session is removed then, as when a protocol client leaves.
}

void ApiService::sessionState(Exchange& x, ApiConnection& c) {
  const std::optional<ApiConnection::SessionState> state = c.sessionState();
  JsonWriter w;
  w.beginObject().key("user").value(state->user).key("loggedIn").value(state->loggedIn);
  w.key("open").value(state->open);
  if (state->open) {
    w.key("name").value(state->name).key("files").value(state->files).key("tracks").value(state->tracks);
    w.key("sizeInKBytes").value(state->sizeInKBytes);
  }
  // A reload or another tab of the log-in finds its job here and follows
  // its events; while a request or job runs the figures are those it
  // started with.
  w.key("busy").value(state->busy);
  // A session being opened waits for a place among the store's: where.
  if (state->sessionPlace > 0)
    w.key("queue")
        .beginObject()
        .key("for")
        .value("session")
        .key("rank")
        .value(state->sessionPlace)
        .endObject();
  if (!state->job.empty())
    w.key("job")
        .beginObject()
        .key("kind")
        .value(state->job)
        .key("running")
        .value(state->jobRunning)
        .endObject();
  w.key("features").beginArray();
  for (const Greeting::Line& l : c.greeting().lines)
    if (std::string_view(l.keyword) == "HINT") w.value(l.text);
  w.endArray();
  w.key("maxKBytesPerSession").value(static_cast<int64_t>(config_.maxMBytesPerSession) * 1024);
  if (Store* store = services_.engine.storeIfMade())
    w.key("spoolFreeKBytes").value(std::max<int64_t>(0, store->maxSizeInKBytes() - store->sizeInKBytes()));
  w.endObject();
  x.answer(200, w.text());
}

void ApiService::recentJobs(Exchange& x, ApiConnection& c) {
  const ApiConnection::SessionState state = c.sessionState();
  JsonWriter w;
  w.beginObject().key("jobs").beginArray();
  if (state.loggedIn) {
    // An account's jobs of every log-in, as the history keeps them: the
    // connection's start (the history's date), its kind letter and result.
    for (const SessionsLine::Entry& e :
         services_.history.recentJobsOf(state.user, ApiConnection::kMaxResults)) {
      const time_t when = timeOfDateTimeText(e.date, e.time).value_or(0);
      w.beginObject().key("kind").value(e.kind).key("ok").value(e.result == "OK").key("text").value(e.result);
      w.key("when").value(static_cast<int64_t>(when)).key("bytes").value(static_cast<int64_t>(e.bytes));
      w.endObject();
    }
  } else {
    // Without an account only this log-in's own jobs are its.
    for (const ApiConnection::JobResult& r : c.recentResults()) {
      w.beginObject().key("job").value(r.job).key("ok").value(r.ok).key("text").value(r.text);
      w.key("when").value(static_cast<int64_t>(r.ended)).endObject();
    }
  }
  w.endArray().endObject();
  x.answer(200, w.text());
}

bool ApiService::clientCommand(Exchange& x, ApiConnection& c,
                               const std::function<void(ClientSession&, Said&)>& op, int okStatus,
                               const std::function<void()>& refusedAtGate) {
  return answer(
      x,
      [&](Said& said) {
        return c.withClient([&](ClientSession& client) { op(client, said); }, refusedAtGate);
      },
      okStatus);
}

bool ApiService::answer(Exchange& x, const std::function<bool(Said&)>& op, int okStatus) {
  Said said;
  try {
    if (!op(said)) {
      x.error(409, kBusy, nullptr, "busy");
      return false;
    }
  } catch (const Refusal& r) {
    Log::get().log(1, "exception: " + r.message());
    x.refused(r, &said.lines);
    return true;
  } catch (const Exception& e) {
    Log::get().log(1, "exception: " + e.message());
    x.error(400, replyText(e.message()), &said.lines);
    return true;
  }
  JsonWriter w;
  w.beginObject().key("ok").value(true).key("text").value(replyText(said.text));
  linesInto(w, said.lines);
  w.endObject();
  x.answer(okStatus, w.text());
  return true;
}

void ApiService::options(Exchange& x, ApiConnection& c) {
  const JsonValue& j = x.json;
  if (j.kind != JsonValue::Kind::Object) return x.error(400, "options are a JSON object");
  // Options not named are back at their defaults; each named one is set
  // with the checks of its protocol command, whose word an error names.
  const char* word = "resetOptions";
  // The handler's text as it is; which option it was goes beside it.
  auto refused = [&](int status, const std::string& text, const char* code = nullptr) {
    JsonWriter w;
    w.beginObject().key("error").value(replyText(text)).key("command").value(word);
    if (code) w.key("code").value(code);
    w.endObject();
    x.answer(status, w.text());
  };
  try {
    const bool ran = c.withClient([&](ClientSession& client) {
      client.resetOptions();
      if (auto v = stringMember(j, "copies")) {
        word = "setCopies";
        std::optional<int> n = handlerNumber(*v);
        if (!n) throw Refusal(Refusal::Code::kMissingOrInvalidArgument);
        client.setCopies(*n);
      }
      if (auto v = stringMember(j, "speed")) {
        word = "setSpeed";
        std::optional<int> n = handlerNumber(*v);
        if (!n) throw Refusal(Refusal::Code::kMissingOrInvalidArgument);
        client.setSpeed(*n);
      }
      if (boolMember(j, "verify")) {
        word = "setVerify";
        client.setVerify();
      }
      if (auto v = stringMember(j, "volumeID")) {
        word = "setVolumeID";
        client.setVolumeID(handlerName(*v));
      }
      if (boolMember(j, "joliet")) client.options().joliet = true;
      if (boolMember(j, "rockRidge")) client.options().rockRidge = true;
      if (boolMember(j, "closeDisc")) client.options().closeCD = true;
      if (boolMember(j, "simulate")) client.options().laserOff = true;
      if (auto v = stringMember(j, "medium")) {
        word = "setMedium";
        client.setMedium(handlerWord(*v));
      }
      if (auto v = stringMember(j, "priority")) {
        word = "setPriority";
        std::optional<int> n = handlerNumber(*v);
        if (!n) throw Refusal(Refusal::Code::kMissingOrInvalidArgument);
        Administration({services_.config, services_.engine, services_.writers, services_.history})
            .setOwnPriority(client, *n);
      }
      if (j.has("notify") && j["notify"].kind == JsonValue::Kind::Bool) {
        word = "setNotify";
        client.setNotify(j["notify"].flag);
      }
    });
    if (!ran) return x.error(409, kBusy, nullptr, "busy");
  } catch (const Refusal& r) {
    return refused(httpStatus(r.code()), r.message(), codeName(r.code()));
  } catch (const Exception& e) {
    return refused(400, e.message());
  }
  x.answer(200, "{\"ok\":true}");
}

void ApiService::cdText(Exchange& x, ApiConnection& c) {
  const JsonValue& j = x.json;
  const bool setting = x.is("POST");
  if (setting && j.kind != JsonValue::Kind::Object) return x.error(400, "CD-TEXT is a JSON object");
  CdText text;
  Said said;
  try {
    const bool ran = c.withClient([&](ClientSession& client) {
      client.requireSession();
      // Members not named stay as they are; an empty text takes one back.
      using Field = SessionCdText::Field;
      if (setting) {
        if (auto v = stringMember(j, "albumTitle")) client.setCdText(Field::kAlbumTitle, 0, asUTF8(*v));
        if (auto v = stringMember(j, "albumPerformer"))
          client.setCdText(Field::kAlbumPerformer, 0, asUTF8(*v));
        if (j.has("tracks") && j["tracks"].kind == JsonValue::Kind::Array) {
          const std::vector<JsonValue>& tracks = j["tracks"].items;
          for (size_t i = 0; i < tracks.size(); ++i) {
            // {"track": N, ...} names its track; otherwise the position does.
            int track = static_cast<int>(i + 1);
            if (auto n = stringMember(tracks[i], "track")) {
              std::optional<int> number = handlerNumber(*n);
              if (!number) throw Refusal(Refusal::Code::kMissingOrInvalidArgument);
              track = *number;
            }
            if (auto v = stringMember(tracks[i], "title"))
              client.setCdText(Field::kTrackTitle, track, asUTF8(*v));
            if (auto v = stringMember(tracks[i], "performer"))
              client.setCdText(Field::kTrackPerformer, track, asUTF8(*v));
          }
        }
      }
      text = client.session()->cdText();
    });
    if (!ran) return x.error(409, kBusy);
  } catch (const Refusal& r) {
    return x.error(httpStatus(r.code()), replyText(r.message()), &said.lines);
  } catch (const Exception& e) {
    return x.error(400, replyText(e.message()), &said.lines);
  }
  // As the session holds it, and as it would go on the disc.
  const CdText disc = text.onDisc();
  JsonWriter w;
  w.beginObject().key("albumTitle").value(text.albumTitle).key("albumPerformer").value(text.albumPerformer);
  w.key("tracks").beginArray();
  for (size_t i = 0; i < text.tracks.size(); ++i) {
    w.beginObject().key("track").value(static_cast<int>(i + 1));
    w.key("title").value(text.tracks[i].title).key("performer").value(text.tracks[i].performer);
    w.key("discTitle").value(latin1ToUTF8(disc.tracks[i].title));
    w.key("discPerformer").value(latin1ToUTF8(disc.tracks[i].performer));
    w.endObject();
  }
  w.endArray();
  w.key("discAlbumTitle").value(latin1ToUTF8(disc.albumTitle));
  w.key("discAlbumPerformer").value(latin1ToUTF8(disc.albumPerformer));
  w.endObject();
  x.answer(200, w.text());
}

void ApiService::startJob(Exchange& x, ApiConnection& c, BurnJob::Kind kind, const std::string& word,
                          const std::string& line) {
  if (!c.startJob(kind, word, line)) return x.error(409, kBusy, nullptr, "busy");
  JsonWriter w;
  w.beginObject().key("job").value(word).key("events").value("/api/events").endObject();
  x.answer(202, w.text());
}

void ApiService::removeSession(Exchange& x, ApiConnection& c, const std::string& name) {
  if (!c.removeSession(name)) return x.error(409, kBusy, nullptr, "busy");
  x.answer(200, "{\"ok\":true}");
}

bool ApiService::administration(Exchange& x, ApiConnection& c) {
  const std::vector<std::string>& p = x.path();
  const std::string first = p.empty() ? "" : p[0];
  Administration admin({services_.config, services_.engine, services_.writers, services_.history});
  auto number = [](const std::string& text) -> std::optional<int> {
    if (!isDigits(text) || text.size() > 9) return std::nullopt;
    return std::stoi(text);
  };
  if (first == "jobs" && p.size() == 1 && x.is("GET")) {
    std::vector<Administration::Job> jobs;
    Said failed;
    try {
      if (!c.withClient([&](ClientSession& client) { jobs = admin.jobs(client); }))
        return x.error(409, kBusy), true;
    } catch (const Refusal& r) {
      return x.error(httpStatus(r.code()), replyText(r.message())), true;
    }
    JsonWriter w;
    w.beginObject().key("jobs").beginArray();
    for (const Administration::Job& job : jobs) {
      const QueuePlace& q = job.place;
      w.beginObject().key("job").value(q.job.connection).key("queue").value(job.queue);
      w.key("state").value(job.state()).key("priority").value(q.job.priority);
      w.key("place").value(q.place + 1).key("sizeInKBytes").value(q.job.kbytes);
      w.key("kind").value(q.job.kind).key("owner").value(q.job.owner).key("user").value(q.job.shown);
      w.key("waitedSeconds").value(static_cast<int64_t>(q.waited.count())).endObject();
    }
    w.endArray().endObject();
    x.answer(200, w.text());
    return true;
  }
  if (first == "jobs" && p.size() == 3 && x.is("POST")) {
    std::optional<int> job = number(p[1]);
    if (!job) return x.error(404, "no such job: " + p[1]), true;
    const std::string& what = p[2];
    std::optional<int> level;
    if (what == "priority") {
      if (auto v = stringMember(x.json, "priority")) level = handlerNumber(*v);
      if (!level) return x.error(400, "set a priority with {\"priority\": 0 to 5}"), true;
    } else if (what != "hold" && what != "release" && what != "cancel") {
      return false;
    }
    clientCommand(x, c, [&](ClientSession& client, Said& said) {
      if (what == "hold") admin.hold(client, *job);
      if (what == "release") admin.release(client, *job);
      if (what == "cancel") admin.cancel(client, *job);
      if (level) admin.setPriority(client, *job, *level);
      said.text = "job " + std::to_string(*job) + " " +
                  (level               ? "priority " + std::to_string(*level)
                   : what == "hold"    ? "held"
                   : what == "release" ? "released"
                                       : "cancelled");
    });
    return true;
  }
  if (first == "stored" && p.size() == 3 && x.is("DELETE")) {
    clientCommand(x, c, [&](ClientSession& client, Said& said) {
      admin.removeSession(client, handlerWord(p[1]), handlerName(p[2]));
      said.text = "session removed";
    });
    return true;
  }
  if (first == "writers" && p.size() == 3 && x.is("POST") && (p[2] == "out" || p[2] == "return")) {
    std::optional<int> writer = number(p[1]);
    if (!writer) return x.error(404, "no such writer"), true;
    const bool inService = p[2] == "return";
    clientCommand(x, c, [&](ClientSession& client, Said& said) {
      admin.setWriterInService(client, *writer, inService);
      said.text = "writer " + std::to_string(*writer) + (inService ? " in service" : " out of service");
    });
    return true;
  }
  return false;
}

void ApiService::events(Exchange& x, ApiConnection& c, const std::string& token) {
  long after = 0;
  std::optional<std::string> from = x.target.param("after");
  if (!from) from = x.request.header("Last-Event-ID");
  if (from && isDigits(*from) && from->size() < 12) after = std::stol(*from);
  if (!c.channel().hadJob()) return x.error(409, "no job was started with this log-in");
  // Each stream holds a thread and a connection for as long as the job
  // runs: so many per log-in, per client and in all.
  std::optional<PeerAdmission::Ticket> ofLogin = streamsPerLogin_.admit(token);
  if (!ofLogin) return x.error(429, "too many event streams of this log-in");
  PeerAdmission::Refusal why = PeerAdmission::Refusal::kPeer;
  std::optional<PeerAdmission::Ticket> ofClient = limits_.eventStreams.admit(x.peer, &why);
  if (!ofClient) {
    if (why == PeerAdmission::Refusal::kPeer) return x.error(429, "too many event streams from this address");
    return x.error(503, "too many event streams at once; try again later");
  }

  PrintWriter out = PrintWriter::through(x.socket.channel(), x.socket.getDescriptor());
  EventStream stream(out);
  HTTPResponse head;
  head.setStrictTransport(x.strictTransport);
  stream.start(head);
  x.answered = true;
  InputStream& in = x.socket.getInputStream();
  for (;;) {
    bool ended = false;
    std::vector<ApiChannel::Event> events = c.channel().eventsAfter(after, std::chrono::seconds(15), &ended);
    for (const ApiChannel::Event& e : events) {
      stream.send(e.id, e.type, e.json);
      after = e.id;
    }
    if (ended && events.empty()) break;
    if (events.empty()) {
      stream.keepAlive();
      // Following a job is a request in progress: the token stays alive.
      tokens_.find(token, Clock::now());
    }
    // A browser that closed the page: nothing more to send it.
    if (in.available(0)) break;
  }
  out.close();
}

}  // namespace kelvane
