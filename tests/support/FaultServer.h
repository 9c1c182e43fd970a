#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace TamblorUpdater::testing {

// What the fault-injecting server does when a file is asked for.
struct FaultyFile {
  std::string body;
  // The first answer breaks off after this many bytes of the body; later ones are whole.
  std::optional<std::size_t> dropAfter;
  // Sent after the body, with no Content-Length and the connection closed at the end.
  std::string extra;
  // Answers range requests with 206 and the rest (else always 200 and everything).
  bool honoursRanges = true;
  // Sends the headers and then nothing, until the client gives up.
  bool stalls = false;
  // Sends the body one byte at a time, this far apart, until the client gives up.
  std::optional<std::chrono::milliseconds> trickle;
  // Sent as its ETag; a request whose If-None-Match is the same gets 304 Not Modified.
  std::string entityTag;
  // Answers with this status and no body instead, and this Retry-After when not empty.
  std::optional<int> status;
  std::string retryAfter;
};

// A small HTTP/1.1 server on 127.0.0.1 that serves what real servers do not: broken
// connections, bodies longer than announced, stalls, trickles. One connection at a time, on a
// thread of its own; stopped when the object goes away.
class FaultServer {
 public:
  FaultServer();
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  void serve(const std::string& path, FaultyFile file);
  std::string url(std::string_view path) const;
  // The Range header of each request for the path so far ("" for none).
  std::vector<std::string> rangesAskedFor(const std::string& path) const;
  // The named header of each request for the path so far ("" for none).
  std::vector<std::string> headersAskedFor(const std::string& path, std::string_view name) const;

 private:
  void acceptLoop();
  void answer(int connection);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, FaultyFile> files_;
  std::map<std::string, std::vector<std::string>> requests_;
  std::map<std::string, int> answered_;
  std::thread thread_;
};

}  // namespace TamblorUpdater::testing
