/*
 * Runs a one-thread HTTP server on loopback that answers GETs for registered paths with chosen
 * faults: an error status, a 304 for a matching ETag, a resumed range, a stall, a trickle, a first
 * answer cut short or trailing extra bytes. The test thread registers files with serve and reads
 * back the recorded requests. The accept thread serves one connection at a time. files_, requests_
 * and answered_ are shared under mutex_, and stopping_ ends every loop.
 */
#include "tests/support/FaultServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace TamblorUpdater::testing {

namespace {

// Each poll waits at most this long, so stopping_ is noticed within about 50 ms.
constexpr int kPollMilliseconds = 50;

// Stops silently on an error or a closed peer. MSG_NOSIGNAL turns a closed peer into an error
// instead of SIGPIPE.
void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// The name must follow a CRLF, so the request line never matches, and case counts. With
// "\r\nRange: bytes=4-\r\n", start skips the 2 + 5 + 2 bytes before the value and yields
// "bytes=4-". A missing header yields "".
std::string header(const std::string& request, std::string_view name) {
  const auto at = request.find("\r\n" + std::string(name) + ": ");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 4;
  return request.substr(start, request.find("\r\n", start) - start);
}

}  // namespace

// sin_port is zero, so the kernel picks a free port, and getsockname reads it back.
FaultServer::FaultServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the fault server cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { acceptLoop(); });
}

// The thread is joined before the listener closes, so it never polls a closed descriptor.
FaultServer::~FaultServer() {
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

// Replaces any earlier file at that path. Recorded requests and the answer count are kept.
void FaultServer::serve(const std::string& path, FaultyFile file) {
  const std::lock_guard lock(mutex_);
  files_[path] = std::move(file);
}

std::string FaultServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

std::vector<std::string> FaultServer::rangesAskedFor(const std::string& path) const {
  return headersAskedFor(path, "Range");
}

std::vector<std::string> FaultServer::headersAskedFor(const std::string& path,
                                                      std::string_view name) const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> values;
  const auto found = requests_.find(path);
  if (found == requests_.end()) return values;
  for (const std::string& request : found->second) values.push_back(header(request, name));
  return values;
}

// Poll failures and timeouts just loop again, so the thread checks stopping_ on every pass.
void FaultServer::acceptLoop() {
  while (!stopping_) {
    pollfd waiting{.fd = listener_, .events = POLLIN, .revents = 0};
    if (::poll(&waiting, 1, kPollMilliseconds) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    answer(connection);
    ::close(connection);
  }
}

void FaultServer::answer(int connection) {
  std::string request;
  char buffer[4096];
  // Reads until the blank line ending the headers, 64 KiB or a stop. A closed or failed read drops
  // the request unanswered.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 && !stopping_) {
    pollfd waiting{.fd = connection, .events = POLLIN, .revents = 0};
    if (::poll(&waiting, 1, kPollMilliseconds) <= 0) continue;
    const ssize_t received = ::recv(connection, buffer, sizeof buffer, 0);
    if (received <= 0) return;
    request.append(buffer, static_cast<std::size_t>(received));
  }
  // The + 2 skips the space and the leading slash: "GET /a.dmg HTTP/1.1" gives "a.dmg".
  const auto pathStart = request.find(' ') + 2;
  const std::string path = request.substr(pathStart, request.find(' ', pathStart) - pathStart);
  const std::string range = header(request, "Range");
  FaultyFile file;
  int answered = 0;
  {
    const std::lock_guard lock(mutex_);
    const auto found = files_.find(path);
    // Unknown paths get a 404 and are neither recorded nor counted.
    if (found == files_.end()) {
      sendAll(connection,
              "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    file = found->second;
    requests_[path].push_back(request);
    // This is the count before this request, so the first request sees 0.
    answered = answered_[path]++;
  }
  // The reason phrase is always "Unavailable", whatever the code.
  if (file.status) {
    std::string head = "HTTP/1.1 " + std::to_string(*file.status) +
                       " Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n";
    if (!file.retryAfter.empty()) head += "Retry-After: " + file.retryAfter + "\r\n";
    sendAll(connection, head + "\r\n");
    return;
  }
  // Only an exact If-None-Match match gives a 304.
  if (!file.entityTag.empty() && header(request, "If-None-Match") == file.entityTag) {
    sendAll(connection, "HTTP/1.1 304 Not Modified\r\nETag: " + file.entityTag +
                            "\r\nConnection: close\r\n\r\n");
    return;
  }
  std::size_t from = 0;
  // Ranges are read only when honoursRanges is set. stoul stops at the '-', so "bytes=4-" gives 4.
  // For a 10-byte body this sends 206, "bytes 4-9/10" and 6 bytes.
  if (file.honoursRanges && range.starts_with("bytes=")) from = std::stoul(range.substr(6));
  std::string body = file.body.substr(std::min(from, file.body.size()));
  std::string head = from > 0
                         ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                               std::to_string(from) + "-" + std::to_string(file.body.size() - 1) +
                               "/" + std::to_string(file.body.size()) + "\r\n"
                         : "HTTP/1.1 200 OK\r\n";
  head += "Connection: close\r\n";
  if (!file.entityTag.empty()) head += "ETag: " + file.entityTag + "\r\n";
  // When extra bytes follow, Content-Length is left out, so the client reads to the close and
  // receives the body plus extra.
  if (file.extra.empty()) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  sendAll(connection, head);
  // Only the headers are sent. The connection is held open with no body.
  if (file.stalls) {
    // Until the client closes its end, or the server stops.
    while (!stopping_) {
      pollfd waiting{.fd = connection, .events = POLLIN, .revents = 0};
      if (::poll(&waiting, 1, kPollMilliseconds) > 0 &&
          ::recv(connection, buffer, sizeof buffer, 0) <= 0)
        return;
    }
    return;
  }
  // Sends one byte per trickle interval and gives up when stopping or when a send fails.
  if (file.trickle) {
    for (const char byte : body) {
      if (stopping_ || ::send(connection, &byte, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(*file.trickle);
    }
    return;
  }
  // Only the first request to the path is cut to dropAfter bytes. Later ones get the whole body,
  // as a resumed download would.
  if (file.dropAfter && answered == 0) {
    sendAll(connection, std::string_view(body).substr(0, *file.dropAfter));
    return;
  }
  sendAll(connection, body);
  sendAll(connection, file.extra);
}

}  // namespace TamblorUpdater::testing
