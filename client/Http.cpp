/*
 * Downloads over libcurl in two ways. fetchConditional makes a size-capped GET with If-None-Match
 * and If-Modified-Since, answers 304 as not modified, hands the Retry-After of a 429 or 503 to its
 * callback and raises a network ClientError for failed transfers and other statuses. fetchRange
 * streams a file from an offset into a sink, chunk by chunk with each chunk's offset, aborts when
 * a window's average rate falls too low, and reports a broken connection as dropped so it can be
 * resumed. Both build a fresh handle through newHandle, which sets the shared protocol, redirect,
 * timeout and CA options; their callbacks are captureless lambdas given a stack struct as user
 * data.
 */
#include "client/Http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "client/ClientError.h"

namespace tamblor::internal {

namespace {

// Frees the handle on every exit, including the raises below.
struct EasyCleanup {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

// Connections and each stretch without bytes are bounded by the timeout; a whole small
// document by kDocumentTimeouts of them, so that a trickle cannot hold the application
// for long.
constexpr long kMaxRedirects = 5;

// Compares the scheme without case, lowering only the URL's letters, and requires at least one
// character after it; requireWebUrl uses the same test.
bool isHttps(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() > kScheme.size() &&
         std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                    [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b + 32 : b); });
}

ClientError networkError(const std::string& url, std::string_view reason) {
  return ClientError(TAMBLOR_ERROR_NETWORK, "Cannot download " + url + ": " + std::string(reason));
}

// errorBuffer belongs to the caller and must outlive every use of the handle; curl writes a
// detailed message into it on failure.
Easy newHandle(const std::string& url, const HttpOptions& options, char* errorBuffer) {
  Easy handle(curl_easy_init());
  if (!handle) throw std::bad_alloc();
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // What TLS protects is not handed over to plain HTTP by the server.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, isHttps(url) ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Statuses of 400 and above fail the transfer; fetchRange relies on this, while performBounded
  // turns it off to read a Retry-After first.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tamblor-client/1");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.timeoutSeconds);
  // Less than 1 byte per second for timeoutSeconds aborts with CURLE_OPERATION_TIMEDOUT, bounding
  // each silent stretch.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.timeoutSeconds);
  // The bytes are checked against the feed, not decoded on the way.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  if (!options.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str());
  return handle;
}

std::string reasonOf(CURLcode code, const char* errorBuffer) {
  // The buffer starts empty, so an empty one means curl gave no detail and the generic text for
  // the code is used.
  return *errorBuffer != '\0' ? std::string(errorBuffer) : curl_easy_strerror(code);
}

// Codes for a connection that broke or stalled mid-transfer, the low-speed abort included;
// fetchRange reports them as dropped so the caller can resume instead of failing.
bool isDropped(CURLcode code) {
  switch (code) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

void requireWebUrl(const std::string& url, std::string_view what) {
  const auto startsWith = [&](std::string_view scheme) {
    return url.size() > scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), url.begin(),
                      [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b + 32 : b); });
  };
  if (!startsWith("http://") && !startsWith("https://")) {
    throw ClientError(TAMBLOR_ERROR_INVALID_ARGUMENT,
                      std::string(what) + " \"" + url + "\" is not an http:// or https:// URL");
  }
}

namespace {

struct Headers {
  Validators validators;
  std::string retryAfter;
};

// Trailing CR and LF go too because curl hands header lines over with their line ending.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// The value of the header line when it is the named header, compared without case.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name) {
  // The colon must follow the name at once, so "etags:" does not match "etag"; name must be
  // lowercase since only the line is lowered.
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = line[i];
    if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != name[i]) return std::nullopt;
  }
  return trimmed(line.substr(name.size() + 1));
}

// Accepts delta-seconds or an HTTP date; an empty or unparsable value, for which curl_getdate
// returns -1, gives nothing.
std::optional<std::chrono::system_clock::time_point> retryTime(const std::string& value) {
  const auto now = std::chrono::system_clock::now();
  std::chrono::system_clock::time_point at;
  if (!value.empty() &&
      std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Nine digits always fit a long: "120" adds 120 s, while "99999999999" becomes 999999999 s
    // before the cap below applies.
    const std::string capped = value.size() > 9 ? "999999999" : value;
    at = now + std::chrono::seconds(std::stol(capped));
  } else {
    const time_t date = curl_getdate(value.c_str(), nullptr);
    if (date < 0) return std::nullopt;
    at = std::chrono::system_clock::from_time_t(date);
  }
  return std::min(at, now + kMaxRetryAfter);
}

// The body of a GET, refused once it exceeds limit bytes; its status code, and the
// headers of its last answer.
struct BoundedResult {
  CURLcode code;
  long status;
  std::string body;
  Headers headers;
  bool tooLong;
};

BoundedResult performBounded(const std::string& url, std::size_t limit, const HttpOptions& options,
                             const std::vector<std::string>& requestHeaders, char* errorBuffer) {
  const Easy handle = newHandle(url, options, errorBuffer);
  struct Sink {
    std::string body;
    std::size_t limit;
    bool tooLong = false;
    Headers headers;
  } sink{.body = {}, .limit = limit};
  using WriteFunction = std::size_t (*)(char*, std::size_t, std::size_t, void*);
  // curl passes an element size of 1, so the third parameter is the byte count, and returning 0
  // aborts the transfer. With limit 1000, 900 bytes held and 200 arriving, 200 > 100 sets tooLong;
  // body never exceeds limit, so the subtraction cannot wrap.
  const WriteFunction write = [](char* data, std::size_t, std::size_t size, void* context) {
    auto* into = static_cast<Sink*>(context);
    if (size > into->limit - into->body.size()) {
      into->tooLong = true;
      return std::size_t{0};
    }
    into->body.append(data, size);
    return size;
  };
  // Called for each header line, status lines included; lines other than the three headers are
  // ignored.
  const WriteFunction header = [](char* data, std::size_t, std::size_t size, void* context) {
    auto* into = static_cast<Sink*>(context);
    const std::string_view line(data, size);
    // Each answer of a redirect starts anew.
    if (line.starts_with("HTTP/")) into->headers = {};
    if (const auto value = headerValue(line, "etag")) {
      into->headers.validators.entityTag = *value;
    } else if (const auto modified = headerValue(line, "last-modified")) {
      into->headers.validators.lastModified = *modified;
    } else if (const auto retry = headerValue(line, "retry-after")) {
      into->headers.retryAfter = *retry;
    }
    return size;
  };
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle.get(), CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(handle.get(), CURLOPT_HEADERDATA, &sink);
  // The status is judged below, once the headers (a Retry-After) are in.
  curl_easy_setopt(handle.get(), CURLOPT_FAILONERROR, 0L);
  // Refuses early when the server announces a larger size; that code is folded into tooLong.
  curl_easy_setopt(handle.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  // The whole document gets kDocumentTimeouts times the per-stretch timeout, cut to what is left
  // of the deadline: were these 10 s and 3, 30000 ms, or 5000 ms with the deadline that near.
  long timeoutMilliseconds = options.timeoutSeconds * kDocumentTimeouts * 1000;
  if (options.deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *options.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw networkError(url, "the check ran out of time");
    timeoutMilliseconds = std::min<long>(timeoutMilliseconds, static_cast<long>(left.count()));
  }
  curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT_MS, timeoutMilliseconds);
  struct SlistFree {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
  };
  std::unique_ptr<curl_slist, SlistFree> list;
  for (const std::string& line : requestHeaders) {
    // curl_slist_append returns the list's head; on failure the list built so far stays owned and
    // is freed by the unique_ptr.
    curl_slist* appended = curl_slist_append(list.get(), line.c_str());
    if (appended == nullptr) throw std::bad_alloc();
    static_cast<void>(list.release());
    list.reset(appended);
  }
  if (list) curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, list.get());
  const CURLcode code = curl_easy_perform(handle.get());
  long status = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
  return BoundedResult{.code = code,
                       .status = status,
                       .body = std::move(sink.body),
                       .headers = std::move(sink.headers),
                       .tooLong = sink.tooLong || code == CURLE_FILESIZE_EXCEEDED};
}

}  // namespace

ConditionalResponse fetchConditional(
    const std::string& url, std::size_t limit, const HttpOptions& options, const Validators& cached,
    const std::function<void(std::chrono::system_clock::time_point)>& retryAfter) {
  std::vector<std::string> conditions;
  // Header values with a line break would add headers of the server's choosing.
  const auto plain = [](const std::string& value) {
    return !value.empty() && value.find_first_of("\r\n") == std::string::npos;
  };
  // Only plain validators are sent; with none, the request is unconditional and a 304 is not
  // accepted below.
  if (plain(cached.entityTag)) conditions.push_back("If-None-Match: " + cached.entityTag);
  if (plain(cached.lastModified)) conditions.push_back("If-Modified-Since: " + cached.lastModified);
  char errorBuffer[CURL_ERROR_SIZE] = "";
  BoundedResult result = performBounded(url, limit, options, conditions, errorBuffer);
  // Checked before the code because a refused body also shows up as a write error; limit >> 10
  // reports KiB, e.g. 65536 as 64.
  if (result.tooLong) {
    throw networkError(url, "it is larger than " + std::to_string(limit >> 10) + " KiB");
  }
  if (result.code != CURLE_OK) throw networkError(url, reasonOf(result.code, errorBuffer));
  if (result.status == 304 && !conditions.empty()) {
    return ConditionalResponse{.notModified = true, .body = {}, .validators = cached};
  }
  if (result.status == 429 || result.status == 503) {
    // The Retry-After is reported before the status raises below; an absent or unparsable header
    // calls nothing.
    const auto at = retryTime(result.headers.retryAfter);
    if (at && retryAfter) retryAfter(*at);
  }
  // Also raises for a 304 answering no condition and for any 1xx or 3xx left after redirects.
  if (result.status < 200 || result.status >= 300) {
    throw networkError(url, "The requested URL returned error: " + std::to_string(result.status));
  }
  return ConditionalResponse{.notModified = false,
                             .body = std::move(result.body),
                             .validators = std::move(result.headers.validators)};
}

TransferEnd fetchRange(const std::string& url, std::uint64_t from, const HttpOptions& options,
                       const std::function<bool(std::uint64_t, std::string_view)>& sink) {
  char errorBuffer[CURL_ERROR_SIZE] = "";
  const Easy handle = newHandle(url, options, errorBuffer);
  struct State {
    CURL* handle;
    const std::function<bool(std::uint64_t, std::string_view)>* sink;
    std::uint64_t requested;
    std::optional<std::uint64_t> next;  // where the next byte belongs, once known
    bool stopped = false;
    std::chrono::seconds rateWindow;
    std::chrono::steady_clock::time_point windowStart = std::chrono::steady_clock::now();
    curl_off_t receivedAtWindowStart = 0;
    bool tooSlow = false;
  } state{.handle = handle.get(),
          .sink = &sink,
          .requested = from,
          .next = std::nullopt,
          .rateWindow = options.rateWindow};
  using WriteFunction = std::size_t (*)(char*, std::size_t, std::size_t, void*);
  // The offset is fixed at the first chunk, once the status is known: requested from 500, a 206
  // places bytes at 500, a 200 at 0.
  const WriteFunction write = [](char* data, std::size_t, std::size_t size, void* context) {
    auto* s = static_cast<State*>(context);
    if (!s->next) {
      long status = 0;
      curl_easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &status);
      // 206 answers the range; anything else successful is the whole file.
      s->next = status == 206 ? s->requested : 0;
    }
    // A false from the sink aborts the transfer, which curl reports as a write error; stopped lets
    // the caller tell the two apart.
    if (!(*s->sink)(*s->next, std::string_view(data, size))) {
      s->stopped = true;
      return std::size_t{0};
    }
    *s->next += size;
    return size;
  };
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &state);
  // Called at least once a second: each window must bring its share of the minimum rate.
  using ProgressFunction = int (*)(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  // received counts this transfer's bytes so far. Once rateWindow has passed, the window must have
  // brought kMinimumRate bytes per second times its length, else returning 1 aborts; a passing
  // window starts the next.
  const ProgressFunction progress = [](void* context, curl_off_t, curl_off_t received, curl_off_t,
                                       curl_off_t) {
    auto* s = static_cast<State*>(context);
    const auto now = std::chrono::steady_clock::now();
    if (now - s->windowStart < s->rateWindow) return 0;
    const auto expected = static_cast<curl_off_t>(kMinimumRate) * s->rateWindow.count();
    if (received - s->receivedAtWindowStart < expected) {
      s->tooSlow = true;
      return 1;
    }
    s->windowStart = now;
    s->receivedAtWindowStart = received;
    return 0;
  };
  curl_easy_setopt(handle.get(), CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(handle.get(), CURLOPT_XFERINFODATA, &state);
  curl_easy_setopt(handle.get(), CURLOPT_NOPROGRESS, 0L);
  const std::string range = std::to_string(from) + "-";
  // From 0 no Range header is sent, so the whole file comes with a 200.
  if (from > 0) curl_easy_setopt(handle.get(), CURLOPT_RANGE, range.c_str());
  const CURLcode code = curl_easy_perform(handle.get());
  // Order matters: a sink's stop and the rate abort both leave curl with an error code that would
  // otherwise raise below.
  if (state.stopped) return TransferEnd::stopped;
  if (state.tooSlow) {
    throw networkError(url, "it sent less than " + std::to_string(kMinimumRate >> 10) +
                                " KiB/s on average for " +
                                std::to_string(options.rateWindow.count()) + " seconds");
  }
  if (code == CURLE_OK) return TransferEnd::complete;
  // A dropped transfer returns normally so the caller can resume from where its sink got to; any
  // other failure, an HTTP error status included, raises.
  if (isDropped(code)) return TransferEnd::dropped;
  throw networkError(url, reasonOf(code, errorBuffer));
}

}  // namespace tamblor::internal
