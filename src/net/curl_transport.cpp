#include "net/curl_transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "net/outcome.h"
#include "net/url.h"

namespace zelvor::net {
namespace {

using Clock = std::chrono::steady_clock;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Go's error texts start in lower case; curl's start with a capital ("Received ...").
// Acronyms ("SSL: ...") stay as they are.
std::string lowerFirst(std::string s) {
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') {
    s[0] = static_cast<char>(s[0] + 32);
  }
  return s;
}

// One request on its way through the multi loop. The caller fills the request part and
// waits on done; the loop thread alone touches the rest until it completes the transfer.
struct Transfer {
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  std::uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;        // as given to curl
  std::string raw_query;  // kept out of failure texts
  std::string host_port;  // for failure texts when no address is known
  std::string body;
  size_t body_offset = 0;
  bool auto_gzip = false;
  std::int64_t max_body = 0;
  std::int64_t max_header = 0;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Loop thread only.
  Response resp;
  int head_status = 0;
  bool head_done = false;
  std::int64_t header_bytes = 0;
  bool body_too_large = false;
  bool keep_partial_body = false;
  bool body_cut = false;  // stopped at the limit on purpose (keep_partial_body)
  bool header_too_large = false;
  std::optional<Clock::time_point> sent_at;  // request fully written
  std::string peer;                          // "ip:port" once connected
  // curl resends a request on a fresh connection when a reused one closed before any answer,
  // even after the request was written. Only requests that may be repeated are let through a
  // second time (Go's rule): a second POST could place an order twice.
  bool replayable = false;
  int attempts = 0;  // times curl reached the point of writing the request
  bool resend_refused = false;
  // False when curl took no hook for the moment a request is written (a libcurl without
  // CURLOPT_PREREQFUNCTION): attempts then stays 0 whatever was sent, and proves nothing.
  bool attempts_counted = true;

  // Completion, under mu.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Result<Response> result = base::Unexpected(base::NewError("unfinished"));
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->head_done) return len;  // trailers of a chunked body: not part of the head
  t->header_bytes += static_cast<std::int64_t>(len);
  if (t->max_header > 0 && t->header_bytes > t->max_header) {
    t->header_too_large = true;
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new head (after an interim 1xx answer) starts over.
    // "HTTP/1.1 200 OK", read as Go does: spaces before the code are skipped, so a doubled
    // space still yields the code (curl accepts such a line), and the head still ends at its
    // blank line rather than being taken for an interim answer.
    t->resp.headers = Headers();
    t->head_status = 0;
    t->resp.reason.clear();
    const auto sp1 = line.find(' ');
    t->resp.protocol = std::string(line.substr(0, sp1));
    if (sp1 != std::string_view::npos) {
      std::string_view rest = line.substr(sp1 + 1);
      while (rest.starts_with(' ')) rest.remove_prefix(1);
      const auto sp2 = rest.find(' ');
      if (auto code = base::ParseInt(rest.substr(0, sp2))) {
        t->head_status = static_cast<int>(*code);
      }
      if (sp2 != std::string_view::npos) {
        t->resp.reason = std::string(base::TrimSpace(rest.substr(sp2 + 1)));
      }
    }
    return len;
  }
  if (line.empty()) {
    if (t->head_status >= 200) t->head_done = true;
    return len;
  }
  if (line[0] == ' ' || line[0] == '\t') {
    // Obsolete line folding: the line continues the previous field's value.
    auto fields = t->resp.headers.All();
    if (!fields.empty()) {
      fields.back().second += " " + std::string(base::TrimSpace(line));
      Headers rebuilt;
      for (const auto& [name, value] : fields) rebuilt.Add(name, value);
      t->resp.headers = std::move(rebuilt);
    }
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->resp.headers.Add(base::TrimSpace(line.substr(0, colon)),
                      base::TrimSpace(line.substr(colon + 1)));
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->max_body > 0 && static_cast<std::int64_t>(t->resp.body.size() + len) > t->max_body) {
    if (t->keep_partial_body) {
      t->resp.body.append(data, static_cast<size_t>(t->max_body) - t->resp.body.size());
      t->body_cut = true;
    } else {
      t->body_too_large = true;
    }
    return 0;
  }
  t->resp.body.append(data, len);
  return len;
}

size_t onRead(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t room = size * n;
  const size_t left = t->body.size() - t->body_offset;
  const size_t k = std::min(room, left);
  std::memcpy(buffer, t->body.data() + t->body_offset, k);
  t->body_offset += k;
  if (t->body_offset == t->body.size() && !t->sent_at) t->sent_at = Clock::now();
  return k;
}

int onSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  // curl rewinds to resend on a fresh connection when a reused one turned out dead.
  t->body_offset = static_cast<size_t>(offset);
  t->sent_at.reset();
  return CURL_SEEKFUNC_OK;
}

int onPrereq(void* user, char* primary_ip, char*, int primary_port, int) {
  auto* t = static_cast<Transfer*>(user);
  if (++t->attempts > 1 && !t->replayable) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  const std::string ip = primary_ip != nullptr ? primary_ip : "";
  t->peer = ip.find(':') != std::string::npos ? "[" + ip + "]:" + std::to_string(primary_port)
                                              : ip + ":" + std::to_string(primary_port);
  // The response-header deadline starts once the request is written: now for a request
  // without a body, when the last body byte is handed over otherwise.
  t->sent_at.reset();
  if (t->body.empty()) t->sent_at = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// A failure of a transfer that got as far as writing its request may follow a request the peer
// received and acted on; it wraps ErrOutcomeUnknown. One that ended before (resolving,
// connecting, the TLS handshake, a cancel while any of these ran) surely sent nothing, and says
// so.
base::Error outcomeOf(const Transfer& t, base::Error err) {
  if (!t.attempts_counted) return WithOutcomeUnknown(err);
  return t.attempts > 0 ? WithOutcomeUnknown(err) : WithNotSent(err);
}

std::atomic<bool> g_prereq_missing_for_test{false};

// Installs the hook that counts the times a request is written. Without it nothing can say a
// failure came before sending, nor stop curl from sending a request again on a fresh connection
// when a reused one died under it; the caller must then assume the worst.
bool watchSending(CURL* e, Transfer* t) {
  if (g_prereq_missing_for_test.load()) return false;
  return curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &onPrereq) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_PREREQDATA, t) == CURLE_OK;
}

}  // namespace

struct CurlTransport::Impl {
  explicit Impl(CurlTransportOptions opts) : options(std::move(opts)) {
    globalInit();
    loadExtraRoots();
    // TLS sessions are kept per easy handle unless shared; sharing them lets a new
    // connection to a known host resume its session and save a round trip.
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lockShare);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlockShare);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    multi = curl_multi_init();
    mailbox->multi = multi;
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 100L);
    loop = std::thread([this] { run(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mailbox->mu);
      mailbox->stopping = true;
      curl_multi_wakeup(multi);
    }
    loop.join();
    {
      // A cancel callback that fires from here on (its caller not yet returned) must not
      // touch the multi handle.
      std::lock_guard lock(mailbox->mu);
      mailbox->multi = nullptr;
    }
    curl_multi_cleanup(multi);
    curl_share_cleanup(share);
    for (X509* x : extra_roots) X509_free(x);
  }

  // The share is used by the loop thread and, while a request is being prepared, by its
  // caller: curl asks for these locks around every use.
  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_mu[static_cast<size_t>(data) % kShareLocks].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_mu[static_cast<size_t>(data) % kShareLocks].unlock();
  }

  void loadExtraRoots() {
    if (options.extra_root_ca_pem.empty()) return;
    BIO* bio = BIO_new_mem_buf(options.extra_root_ca_pem.data(),
                               static_cast<int>(options.extra_root_ca_pem.size()));
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) extra_roots.push_back(x);
    BIO_free(bio);
    ERR_clear_error();  // the read that ends the loop leaves an end-of-data error behind
  }

  static CURLcode onSslContext(CURL*, void* ssl_ctx, void* user) {
    auto* self = static_cast<Impl*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    // Adding a root the (possibly cached) store already holds fails harmlessly.
    for (X509* x : self->extra_roots) X509_STORE_add_cert(store, x);
    ERR_clear_error();
    return CURLE_OK;
  }

  base::Result<std::shared_ptr<Transfer>> prepare(const Request& req);
  base::Error failure(Transfer& t, CURLcode code);
  base::Error describe(Transfer& t, CURLcode code);
  void complete(const std::shared_ptr<Transfer>& t, base::Result<Response> result);
  void finish(const std::shared_ptr<Transfer>& t, CURLcode code);
  void run();

  static constexpr size_t kShareLocks = CURL_LOCK_DATA_LAST;

  const CurlTransportOptions options;
  std::vector<X509*> extra_roots;
  std::mutex share_mu[kShareLocks];
  CURLSH* share = nullptr;
  CURLM* multi = nullptr;
  std::thread loop;

  // What callers hand to the loop thread. Shared, so that a context's cancel callback can
  // still reach it safely while the transport is being destroyed.
  struct Mailbox {
    std::mutex mu;  // guards every field below
    std::vector<std::shared_ptr<Transfer>> pending;
    std::vector<std::pair<std::uint64_t, base::Error>> cancels;
    bool stopping = false;
    std::uint64_t next_id = 1;
    CURLM* multi = nullptr;  // null once the multi handle is gone
  };
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();

  // Loop thread only.
  std::unordered_map<std::uint64_t, std::shared_ptr<Transfer>> active;
};

base::Result<std::shared_ptr<Transfer>> CurlTransport::Impl::prepare(const Request& req) {
  auto parsed = Url::Parse(req.url);
  if (!parsed) return base::Unexpected(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return base::Unexpected(
        base::Errorf("%w %s", ErrUnsupportedScheme, base::Quote(parsed->scheme)));
  }
  if (parsed->host.empty()) {
    return base::Unexpected(base::NewError("http: no Host in request URL"));
  }
  const std::string method = req.method.empty() ? "GET" : req.method;
  if (!ValidHeaderName(method)) {
    return base::Unexpected(base::Errorf("net/http: invalid method %s", base::Quote(method)));
  }

  auto t = std::make_shared<Transfer>();
  t->url = parsed->String();
  t->raw_query = parsed->raw_query;
  t->host_port = parsed->host;
  if (parsed->Port().empty()) t->host_port += parsed->scheme == "https" ? ":443" : ":80";
  t->body = req.body;
  t->max_body = options.max_response_body_bytes;
  if (req.max_response_body_bytes > 0 &&
      (t->max_body <= 0 || req.max_response_body_bytes < t->max_body)) {
    t->max_body = req.max_response_body_bytes;
  }
  t->keep_partial_body = req.keep_partial_body;
  t->max_header = options.max_response_header_bytes;
  t->resp.url = req.url;
  t->replayable = !req.no_resend &&
                  ((req.body.empty() && (method == "GET" || method == "HEAD" ||
                                         method == "OPTIONS" || method == "TRACE")) ||
                   req.headers.Has("Idempotency-Key") || req.headers.Has("X-Idempotency-Key"));

  bool has_accept = false, has_content_type = false, has_encoding = false, has_agent = false;
  for (const auto& [name, value] : req.headers.All()) {
    if (!ValidHeaderName(name)) {
      return base::Unexpected(
          base::Errorf("net/http: invalid header field name %s", base::Quote(name)));
    }
    if (!ValidHeaderValue(value)) {
      return base::Unexpected(
          base::Errorf("net/http: invalid header field value for %s", base::Quote(name)));
    }
    // The length and framing follow from the body; a stale value would corrupt the stream.
    if (base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Transfer-Encoding") ||
        base::EqualFold(name, "Connection") || base::EqualFold(name, "Expect")) {
      continue;
    }
    has_accept |= base::EqualFold(name, "Accept");
    has_content_type |= base::EqualFold(name, "Content-Type");
    has_encoding |= base::EqualFold(name, "Accept-Encoding");
    has_agent |= base::EqualFold(name, "User-Agent");
    // "Name;" is curl's way of sending a field with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // curl adds these on its own; Go sends neither.
  if (!has_accept) t->header_list = curl_slist_append(t->header_list, "Accept:");
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  const bool send_body =
      !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (send_body && !has_content_type) {
    t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  }

  CURL* e = curl_easy_init();
  if (e == nullptr) return base::Unexpected(base::NewError("net/http: cannot create a transfer"));
  t->easy = e;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::max<std::int64_t>(1, options.connect_timeout.Milliseconds())));
  if (options.tcp_keep_alive) {
    const long idle = std::max<long>(1, static_cast<long>(options.tcp_keep_alive_idle.Seconds()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, idle);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, idle);
  }
  if (!options.reuse_connections) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   std::max<long>(1, static_cast<long>(options.idle_connection_timeout.Seconds())));
  if (options.max_connection_age > base::Duration()) {
    curl_easy_setopt(e, CURLOPT_MAXLIFETIME_CONN,
                     std::max<long>(1, static_cast<long>(options.max_connection_age.Seconds())));
  }
  // As Go's ProxyFromEnvironment: a proxy from the environment never serves loopback.
  const std::string hostname = base::ToLower(parsed->Hostname());
  if (hostname == "localhost" || hostname.starts_with("127.") || hostname == "::1") {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!extra_roots.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::onSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  }
  // A body that may be cut is read up to the limit, not refused by its announced length.
  if (t->max_body > 0 && !t->keep_partial_body) {
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->max_body));
  }
  if (has_encoding) {
    // The caller asked for an encoding itself, so it gets the bytes as sent.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  } else {
    t->auto_gzip = true;
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  }
  if (!has_agent && !options.user_agent.empty()) {
    curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  }

  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (send_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  // Behind an HTTPS proxy the proxy's answer to CONNECT would reach onHeader first and be
  // taken for the response's head, hiding the real one.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  t->attempts_counted = watchSending(e, t.get());
  if (!t->attempts_counted) {
    // curl resends only over a reused connection; on one of its own a request that may not be
    // repeated goes out once at most.
    if (!t->replayable) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    // The response-header deadline cannot start when the request is written, so it starts now.
    if (t->body.empty()) t->sent_at = Clock::now();
  }
  return t;
}

base::Error CurlTransport::Impl::failure(Transfer& t, CURLcode code) {
  return outcomeOf(t, describe(t, code));
}

// Turns a failed transfer into an error with Go-like text. The URL never appears: only
// the peer's address, and curl's own detail with any trace of the query removed.
base::Error CurlTransport::Impl::describe(Transfer& t, CURLcode code) {
  if (t.resend_refused) {
    return base::Errorf(
        "%w: the connection closed before an answer came, and the request may not be repeated",
        ErrUnexpectedEOF);
  }
  if (t.body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return base::Errorf("%w (limit %d bytes)", ErrResponseBodyTooLarge, t.max_body);
  }
  if (t.header_too_large) {
    return base::Errorf("%w (limit %d bytes)", ErrResponseHeaderTooLarge, t.max_header);
  }
  std::string detail = lowerFirst(t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(code));
  // curl's texts name hosts, not URLs; this is a second line of defence for the query.
  detail = base::ReplaceAll(detail, t.url, RedactQuery(t.url));
  if (!t.raw_query.empty()) detail = base::ReplaceAll(detail, "?" + t.raw_query, "");
  const std::string addr = t.peer.empty() ? t.host_port : t.peer;
  long os_errno = 0;
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
  const std::string os_text =
      os_errno != 0 ? base::ToLower(std::strerror(static_cast<int>(os_errno))) : detail;

  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: {
      auto u = Url::Parse(t.url);
      return base::Errorf("dial tcp: lookup %s: no such host", u ? u->Hostname() : t.host_port);
    }
    case CURLE_COULDNT_CONNECT:
      return base::Errorf("dial tcp %s: connect: %s", addr, os_text);
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0) return base::Errorf("dial tcp %s: %w", addr, ErrConnectTimeout);
      return base::Wrapped("net/http: TLS handshake timeout", {ErrConnectTimeout});
    }
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = X509_V_OK;
      curl_easy_getinfo(t.easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      if (verify != X509_V_OK) {
        return base::Errorf("%w: x509: %s", ErrCertificateVerify,
                            X509_verify_cert_error_string(verify));
      }
      return base::Errorf("%w: %s", ErrCertificateVerify, detail);
    }
    case CURLE_SSL_CONNECT_ERROR:
      return base::Errorf("tls: handshake failed: %s", detail);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:  // an answer that is not HTTP (curl calls it HTTP/0.9)
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
      return base::Errorf("%w: %s", ErrMalformedResponse, detail);
    case CURLE_PARTIAL_FILE:
      return base::Errorf("%w (%s)", ErrUnexpectedEOF, detail);
    case CURLE_GOT_NOTHING:
      return base::Errorf("%w: the server closed the connection without answering",
                          ErrUnexpectedEOF);
    case CURLE_RECV_ERROR:
      if (base::Contains(detail, "header")) {
        // curl's own limits on a header line or block.
        return base::Errorf("%w: %s", ErrResponseHeaderTooLarge, detail);
      }
      // Whether or not a head had arrived, the request was on the wire: the peer may have acted
      // on it, so the failure must read as "no (whole) answer", never as "not sent".
      return base::Errorf("%w (read tcp %s: %s)", ErrUnexpectedEOF, addr, os_text);
    case CURLE_SEND_ERROR:
      return base::Errorf("write tcp %s: %s", addr, os_text);
    case CURLE_HTTP2_STREAM:
      // A reset stream may follow a request the peer already acted on.
      return base::Errorf("%w (http2: stream error: %s)", ErrUnexpectedEOF, detail);
    case CURLE_OUT_OF_MEMORY:
      // While reading a head, curl reports its limit on one header line (100 KiB) this way.
      if (!t.head_done) {
        return base::Errorf("%w (a header line over 100 KiB)", ErrResponseHeaderTooLarge);
      }
      return base::Errorf("net/http: %s", detail);
    default:
      return base::Errorf("net/http: %s", detail);
  }
}

void CurlTransport::Impl::complete(const std::shared_ptr<Transfer>& t,
                                   base::Result<Response> result) {
  curl_multi_remove_handle(multi, t->easy);
  // Cleaned up here, on the loop thread, because the handle's TLS sessions live in the share.
  curl_easy_cleanup(t->easy);
  t->easy = nullptr;
  active.erase(t->id);
  {
    std::lock_guard lock(t->mu);
    t->result = std::move(result);
    t->done = true;
  }
  t->cv.notify_all();
}

void CurlTransport::Impl::finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
  // A head that arrived stands when the caller keeps partial bodies: cut at the limit, or ended
  // early by the peer.
  const bool partial = t->keep_partial_body && t->head_done &&
                       ((code == CURLE_WRITE_ERROR && t->body_cut) || code == CURLE_PARTIAL_FILE ||
                        code == CURLE_RECV_ERROR);
  if (code != CURLE_OK && !partial) {
    complete(t, base::Unexpected(failure(*t, code)));
    return;
  }
  Response resp = std::move(t->resp);
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  long version = 0;
  curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &version);
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      resp.protocol = "HTTP/1.0";
      break;
    case CURL_HTTP_VERSION_1_1:
      resp.protocol = "HTTP/1.1";
      break;
    case CURL_HTTP_VERSION_2_0:
      resp.protocol = "HTTP/2";
      break;
    case CURL_HTTP_VERSION_3:
      resp.protocol = "HTTP/3";
      break;
    default:
      break;
  }
  if (resp.protocol != "HTTP/1.0" && resp.protocol != "HTTP/1.1") resp.reason.clear();
  // As Go does when it asked for gzip itself: the body arrives decoded, so the headers that
  // described the encoded form no longer apply.
  if (t->auto_gzip && base::EqualFold(resp.headers.Get("Content-Encoding"), "gzip")) {
    resp.headers.Del("Content-Encoding");
    resp.headers.Del("Content-Length");
  }
  complete(t, std::move(resp));
}

void CurlTransport::Impl::run() {
  for (;;) {
    std::vector<std::shared_ptr<Transfer>> adds;
    std::vector<std::pair<std::uint64_t, base::Error>> cancel_list;
    bool stop = false;
    {
      std::lock_guard lock(mailbox->mu);
      adds.swap(mailbox->pending);
      cancel_list.swap(mailbox->cancels);
      stop = mailbox->stopping;
    }
    for (auto& t : adds) {
      active.emplace(t->id, t);
      if (CURLMcode rc = curl_multi_add_handle(multi, t->easy); rc != CURLM_OK) {
        complete(t, base::Unexpected(
                        base::Errorf("net/http: start transfer: %s", curl_multi_strerror(rc))));
      }
    }
    for (auto& [id, err] : cancel_list) {
      auto it = active.find(id);
      if (it == active.end()) continue;
      auto t = it->second;
      complete(t, base::Unexpected(outcomeOf(*t, err)));
    }
    if (stop) {
      while (!active.empty()) {
        auto t = active.begin()->second;
        complete(t, base::Unexpected(outcomeOf(*t, ErrTransportClosed)));
      }
      return;
    }

    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      const CURLcode code = msg->data.result;
      auto it = raw != nullptr ? active.find(raw->id) : active.end();
      if (it != active.end()) finish(std::shared_ptr<Transfer>(it->second), code);
    }

    // The response-header deadline, which curl has no option for.
    const auto now = Clock::now();
    std::optional<Clock::time_point> next_deadline;
    if (options.response_header_timeout > base::Duration()) {
      std::vector<std::shared_ptr<Transfer>> expired;
      for (auto& [id, t] : active) {
        if (!t->sent_at || t->head_done) continue;
        const auto deadline = *t->sent_at + options.response_header_timeout.Chrono();
        if (now >= deadline) {
          expired.push_back(t);
        } else if (!next_deadline || deadline < *next_deadline) {
          next_deadline = deadline;
        }
      }
      for (auto& t : expired) {
        complete(t, base::Unexpected(outcomeOf(*t, ErrResponseHeaderTimeout)));
      }
    }

    long curl_timeout = -1;
    curl_multi_timeout(multi, &curl_timeout);
    long wait_ms = 1000;
    if (curl_timeout >= 0) wait_ms = std::min(wait_ms, curl_timeout);
    if (next_deadline) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(*next_deadline - now);
      wait_ms = std::min<long>(wait_ms, std::max<long>(1, static_cast<long>(until.count())));
    }
    if (wait_ms > 0) curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
}

CurlTransport::CurlTransport(CurlTransportOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

CurlTransport::~CurlTransport() = default;

const CurlTransportOptions& CurlTransport::options() const { return impl_->options; }

namespace {

std::mutex g_gate_mu;
std::function<base::Error(const Request&)> g_gate;

base::Error requestGate(const Request& req) {
  std::function<base::Error(const Request&)> gate;
  {
    std::lock_guard lock(g_gate_mu);
    gate = g_gate;
  }
  return gate ? gate(req) : base::Error();
}

}  // namespace

void SetRequestGateForTest(std::function<base::Error(const Request& req)> gate) {
  std::lock_guard lock(g_gate_mu);
  g_gate = std::move(gate);
}

void SetSendingHookMissingForTest(bool missing) { g_prereq_missing_for_test = missing; }

base::Result<Response> CurlTransport::RoundTrip(const base::Context& ctx, const Request& req) {
  if (base::Error err = ctx.Err()) return base::Unexpected(err);
  if (base::Error err = requestGate(req)) return base::Unexpected(err);
  auto prepared = impl_->prepare(req);
  if (!prepared) return base::Unexpected(prepared.error());
  std::shared_ptr<Transfer> t = std::move(*prepared);
  {
    auto& box = *impl_->mailbox;
    std::lock_guard lock(box.mu);
    if (box.stopping) return base::Unexpected(ErrTransportClosed);
    t->id = box.next_id++;
    curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t.get());
    box.pending.push_back(t);
    curl_multi_wakeup(box.multi);
  }

  // From here on nothing may touch *this: the transport may be destroyed while this call
  // waits, and then the loop fails the transfer with ErrTransportClosed.
  const std::uint64_t id = t->id;
  const auto cancel_id = ctx.OnCancel([box = impl_->mailbox, id, ctx] {
    std::lock_guard lock(box->mu);
    if (box->multi == nullptr) return;
    box->cancels.emplace_back(id, ctx.Err());
    curl_multi_wakeup(box->multi);
  });
  {
    std::unique_lock lock(t->mu);
    t->cv.wait(lock, [&] { return t->done; });
  }
  ctx.RemoveOnCancel(cancel_id);
  return std::move(t->result);
}

}  // namespace zelvor::net
