#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// HTTP and HTTPS through libcurl, bounded in size and time whatever the server sends.
// Failures are ClientError: TAMBLOR_ERROR_NETWORK with the URL and libcurl's reason.
namespace tamblor::internal {

struct HttpOptions {
  std::string caFile;  // empty: the system's certificate authorities
  long timeoutSeconds = 30;
  // fetchRange ends a transfer that receives less than kMinimumRate bytes a second on
  // average over this stretch, so that a trickle cannot hold a download for ever.
  std::chrono::seconds rateWindow{60};
  // fetchConditional gives up at this point, whatever each transfer's own bounds allow.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

inline constexpr std::uint64_t kMinimumRate = 1024;

// A small document (a feed, a signature) may take this many timeouts in all.
inline constexpr long kDocumentTimeouts = 4;

// Raises TAMBLOR_ERROR_INVALID_ARGUMENT unless the URL is http:// or https://.
void requireWebUrl(const std::string& url, std::string_view what);

// What lets a server answer "not modified" (304) to a GET it answered before.
struct Validators {
  std::string entityTag;     // its ETag, exactly as sent
  std::string lastModified;  // its Last-Modified, exactly as sent
};

// The longest Retry-After taken from a server: a hostile one could ask for years.
inline constexpr std::chrono::hours kMaxRetryAfter{24};

struct ConditionalResponse {
  bool notModified = false;  // 304: the body asked about is still the one it had
  std::string body;
  Validators validators;  // of this body, as far as the server sent them
};

// The body of a GET, refused once it exceeds limit bytes, that sends If-None-Match and
// If-Modified-Since from `cached` (when set). On 429 or 503 with a Retry-After (seconds
// or an HTTP date) it calls retryAfter with the time it names, at most kMaxRetryAfter
// away, before raising the failure.
ConditionalResponse fetchConditional(
    const std::string& url, std::size_t limit, const HttpOptions& options, const Validators& cached,
    const std::function<void(std::chrono::system_clock::time_point)>& retryAfter);

// How a ranged GET ended.
enum class TransferEnd {
  complete,  // the server sent the whole body
  dropped,   // the connection broke or stalled: worth resuming
  stopped,   // the sink asked to stop
};

// From an https:// URL only https:// redirects are followed, from an http:// one both.

// GETs the URL from byte `from` on (a range request when from > 0), passing each piece
// of the body to sink with the offset of its first byte in the whole file: from, or 0
// when the server ignores the range and sends everything. The sink returns false to
// stop, as it does for a body longer than it expects.
TransferEnd fetchRange(const std::string& url, std::uint64_t from, const HttpOptions& options,
                       const std::function<bool(std::uint64_t, std::string_view)>& sink);

}  // namespace tamblor::internal
