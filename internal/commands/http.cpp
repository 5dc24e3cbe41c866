// The HTTP client of the fetch program (libcurl), and libcurl's reading of the control URL.
#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <string>

#include "internal/base/process.h"
#include "internal/commands/commands.h"
#include "internal/commands/protocols.h"
#include "internal/commands/url.h"

// libcurl 7.80 added curl_url_strerror; EL9's 7.76.1 lacks it. A weak reference leaves it null
// there instead of making the loader end the program when it is first called.
#pragma weak curl_url_strerror

namespace ravlin::commands {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

struct ParsedURL {
  UrlPtr handle{};
  std::string scheme{};  // lower case
  std::string host{};    // IPv6 addresses without brackets
};

std::string urlPart(CURLU* u, CURLUPart part) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, 0) != CURLUE_OK || p == nullptr) return "";
  std::string s(p);
  curl_free(p);
  return s;
}

Result<ParsedURL> parseURL(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) {
    return Fail(Error("commands: invalid control URL"));
  }
  ParsedURL out{.handle = UrlPtr(curl_url())};
  if (!out.handle) return Fail(Error("commands: out of memory"));
  const std::string text(url);
  // Dot segments stay as written: the path is the operator's.
  const CURLUcode rc = curl_url_set(out.handle.get(), CURLUPART_URL, text.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) {
    const char* why = curl_url_strerror != nullptr ? curl_url_strerror(rc) : nullptr;
    return Fail(Error("commands: invalid control URL: " +
                      (why != nullptr ? std::string(why) : "URL error " + std::to_string(rc))));
  }
  out.scheme = urlPart(out.handle.get(), CURLUPART_SCHEME);
  for (char& c : out.scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  out.host = urlPart(out.handle.get(), CURLUPART_HOST);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

Error checkParsed(const ParsedURL& u) {
  if (u.scheme == "https") return Error();
  if (u.scheme == "http" && IsLoopbackHost(u.host)) return Error();
  return Error("commands: control URL must use https (http only to a loopback host)");
}

// A header value must not be able to end its line or start another.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks of one transfer share.
struct Transfer {
  std::stop_token stop{};
  size_t maxBody = 0;
  std::string body{};
  bool capped = false;       // the body limit was reached and the rest refused
  int lastStatus = 0;        // from the latest status line
  bool headersDone = false;  // a final (non-1xx) reply's headers have all arrived
};

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  const size_t room = t->maxBody - t->body.size();
  if (len <= room) {
    t->body.append(data, len);
    return len;
  }
  // The rest of the reply is not wanted: keep what fits and end the transfer.
  t->body.append(data, room);
  t->capped = true;
  return 0;
}

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    const size_t sp = line.find(' ');
    int code = 0;
    for (size_t i = sp + 1; sp != std::string_view::npos && i < line.size() && i < sp + 4; ++i) {
      if (line[i] < '0' || line[i] > '9') break;
      code = code * 10 + (line[i] - '0');
    }
    t->lastStatus = code;
  } else if (line == "\r\n" || line == "\n") {
    if (t->lastStatus >= 200) t->headersDone = true;
  }
  return size * n;
}

int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(userp)->stop.stop_requested() ? 1 : 0;
}

using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// The request's headers as curl's list, with "Expect:" so that no 100-continue round trip comes
// before a larger body. `where` starts every error text.
Result<HeaderList> headerList(const HTTPRequest& req, const std::string& where) {
  HeaderList headers;
  auto add = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& [name, value] : req.Headers) {
    if (!validHeaderValue(value)) return Fail(Error(where + "invalid header value for " + name));
    if (!add(name + ": " + value)) return Fail(Error(where + "out of memory"));
  }
  if (!add("Expect:")) return Fail(Error(where + "out of memory"));
  return headers;
}

// The bitmask options: deprecated since libcurl 7.85, the only form older ones know.
CURLcode restrictByMask(const OptionSetter& set, bool https) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  CURLcode rc = set.Number(CURLOPT_PROTOCOLS, https ? CURLPROTO_HTTPS : CURLPROTO_HTTP);
  if (rc == CURLE_OK) rc = set.Number(CURLOPT_REDIR_PROTOCOLS, CURLPROTO_HTTPS);
#pragma GCC diagnostic pop
  return rc;
}

// curl_easy_setopt that keeps the first failure: the options of one transfer are set in a row
// and checked once.
class Setter {
 public:
  explicit Setter(CURL* e) : e_(e) {}
  template <class T>
  void operator()(CURLoption opt, T value) {
    if (rc_ != CURLE_OK) return;
    rc_ = curl_easy_setopt(e_, opt, value);
    if (rc_ != CURLE_OK) opt_ = opt;
  }
  // None, or "<where>libcurl refused option <number>: <libcurl's text>".
  Error Checked(const std::string& where) const {
    if (rc_ == CURLE_OK) return Error();
    return Error(where + "libcurl refused option " + std::to_string(opt_) + ": " +
                 curl_easy_strerror(rc_));
  }

 private:
  CURL* const e_;
  CURLcode rc_ = CURLE_OK;
  CURLoption opt_{};
};

// Sets every option of one POST on `e`. Everything passed in must outlive the transfer. Fails
// when libcurl refuses one: a transfer never runs with part of its settings.
Error configure(CURL* e, const ParsedURL& url, const CurlOptions& opt, const HTTPRequest& req,
                curl_slist* headers, Transfer& t, char* errbuf, const std::string& where) {
  if (const CURLcode rc = RestrictProtocols(EasySetter(e), url.scheme == "https"); rc != CURLE_OK) {
    return Error(where + "cannot restrict protocols: " + curl_easy_strerror(rc));
  }
  Setter set(e);
  set(CURLOPT_CURLU, url.handle.get());
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!opt.CAFile.empty()) {
    // Exactly these roots: the system's directory of roots is not consulted as well.
    set(CURLOPT_CAINFO, opt.CAFile.c_str());
    set(CURLOPT_CAPATH, nullptr);
  }
  // A loopback exchange must never travel through a proxy named in the environment.
  if (IsLoopbackHost(url.host)) set(CURLOPT_PROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(opt.Timeout.count()));
  set(CURLOPT_USERAGENT, "ravlin-agent");
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  set(CURLOPT_POSTFIELDS, req.Body.data());
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, onProgress);
  set(CURLOPT_XFERINFODATA, &t);
  set(CURLOPT_ERRORBUFFER, errbuf);
  return set.Checked(where);
}

// How a transfer ended: curl's result, or cancelled by `stop` before it ended.
struct Performed {
  CURLcode rc = CURLE_OK;
  bool cancelled = false;
};

// Runs the transfer of `e` on `multi` until it ends or `stop` fires. An error only when the
// multi interface itself fails; `e` is always removed from `multi` again.
Result<Performed> perform(CURLM* multi, CURL* e, std::stop_token stop, const std::string& where) {
  if (curl_multi_add_handle(multi, e) != CURLM_OK) {
    return Fail(Error(where + "cannot start transfer"));
  }
  struct Remove {
    CURLM* multi;
    CURL* e;
    ~Remove() { curl_multi_remove_handle(multi, e); }
  } remove{multi, e};
  // Wakes the wait below at once, so cancellation does not wait for the next progress call.
  std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
  Performed p;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return Fail(Error(where + curl_multi_strerror(mc)));
    if (running == 0) break;
    if (stop.stop_requested()) {
      p.cancelled = true;
      return p;
    }
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return Fail(Error(where + curl_multi_strerror(mc)));
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) p.rc = msg->data.result;
  }
  return p;
}

// The reply of a performed transfer, or the error that kept it from arriving.
Result<HTTPResponse> response(CURL* e, const Performed& p, Transfer& t, std::stop_token stop,
                              const char* errbuf, const std::string& where) {
  const bool complete =
      !p.cancelled && (p.rc == CURLE_OK || (p.rc == CURLE_WRITE_ERROR && t.capped));
  // Once the headers are in, a failure while reading the body leaves what was read.
  if (complete || t.headersDone) {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    return HTTPResponse{.Status = static_cast<int>(status), .Body = std::move(t.body)};
  }
  if (p.cancelled || p.rc == CURLE_ABORTED_BY_CALLBACK || stop.stop_requested()) {
    return Fail(Error::Wrap(where + ErrCancelled.Text(), ErrCancelled));
  }
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(p.rc);
  if (p.rc == CURLE_OPERATION_TIMEDOUT) return Fail(Error::Wrap(where + text, ErrDeadline));
  return Fail(Error(where + text));
}

class CurlClient : public HTTPClient {
 public:
  explicit CurlClient(CurlOptions opt) : opt_(std::move(opt)) { globalInit(); }

  Result<HTTPResponse> Post(std::stop_token stop, const HTTPRequest& req, size_t maxBody) override;

 private:
  const CurlOptions opt_;
};

Result<HTTPResponse> CurlClient::Post(std::stop_token stop, const HTTPRequest& req,
                                      size_t maxBody) {
  const std::string where = "commands: post \"" + RedactURL(req.URL) + "\": ";
  Result<ParsedURL> url = parseURL(req.URL);
  if (!url) return Fail(url.error());
  if (Error err = checkParsed(*url); !err.Ok()) return Fail(err);
  Result<HeaderList> headers = headerList(req, where);
  if (!headers) return Fail(headers.error());

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Fail(Error(where + "out of memory"));

  Transfer t{.stop = stop, .maxBody = maxBody};
  char errbuf[CURL_ERROR_SIZE] = {};
  if (Error err = configure(easy.get(), *url, opt_, req, headers->get(), t, errbuf, where);
      !err.Ok()) {
    return Fail(err);
  }
  Result<Performed> p = perform(multi.get(), easy.get(), stop, where);
  if (!p) return Fail(p.error());
  return response(easy.get(), *p, t, stop, errbuf, where);
}

}  // namespace

OptionSetter EasySetter(CURL* easy) {
  return {.Text = [easy](CURLoption opt, const char* v) { return curl_easy_setopt(easy, opt, v); },
          .Number = [easy](CURLoption opt, long v) { return curl_easy_setopt(easy, opt, v); }};
}

CURLcode RestrictProtocols(const OptionSetter& set, bool https) {
  CURLcode rc = CURLE_UNKNOWN_OPTION;
#if LIBCURL_VERSION_NUM >= 0x075500  // 7.85.0: the names
  rc = set.Text(CURLOPT_PROTOCOLS_STR, https ? "https" : "http");
  if (rc == CURLE_OK) rc = set.Text(CURLOPT_REDIR_PROTOCOLS_STR, "https");
#endif
  if (rc == CURLE_UNKNOWN_OPTION) rc = restrictByMask(set, https);
  return rc;
}

std::shared_ptr<HTTPClient> NewCurlClient(CurlOptions opt) {
  return std::make_shared<CurlClient>(std::move(opt));
}

Error CheckURLWithCurl(std::string_view url) {
  Result<ParsedURL> u = parseURL(url);
  if (!u) return u.error();
  return checkParsed(*u);
}

}  // namespace ravlin::commands
