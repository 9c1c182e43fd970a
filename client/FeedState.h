#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/Files.h"
#include "client/Http.h"

// What the update check remembers of a feed between checks, so that a server cannot
// serve an older feed than one already taken (a replay) and go unnoticed. One small file
// per feed URL and application, in a folder of this user's own that no other user may
// write to: <state folder>/feeds/<SHA-256 of identifier and URL>.json, mode 0600, with
// the feed and its signature as taken beside it (.feed, .sig), so that the server may
// answer the next check with "not modified".
namespace tamblor::internal {

// A document as it was taken, and what lets the server answer "not modified" to it.
struct CachedDocument {
  std::string bytes;  // empty: none kept
  Validators validators;
};

struct FeedMemory {
  std::uint64_t serial = 0;  // 0: no feed taken yet
  std::string sha256;        // of the bytes of the feed with that serial
  CachedDocument feed;       // its bytes are those of sha256, or none
  CachedDocument signature;
  // The server asked (Retry-After) not to be asked again before then.
  std::optional<std::chrono::system_clock::time_point> retryAfter;
};

// The state folder: the given one, else $XDG_STATE_HOME/tamblor when that is absolute,
// else .local/state/tamblor in this user's home folder (from the account, not $HOME).
std::string feedStateFolder(const std::optional<std::string>& chosen);

class FeedState {
 public:
  // Opens (making what is missing, mode 0700) the folder of the feed's state. Raises
  // PlatformError when it cannot, ClientError when the folder is not this user's own or other users
  // may write to it: a state others can change protects nothing.
  FeedState(const std::string& stateFolder, const std::string& bundleIdentifier,
            const std::string& feedUrl);

  // The feed taken last; nothing taken when the file is missing, damaged, not a
  // regular file of this user's alone, or written by a newer library.
  FeedMemory recall() const;

  // Under an exclusive lock on the folder, so that concurrent checks never lower what is
  // kept: recalls the state again, lets `judge` refuse the feed against it (by raising),
  // and keeps the feed, with its documents, unless the serial kept is higher. Clears a
  // Retry-After kept. Raises PlatformError when the state cannot be written.
  void take(const FeedMemory& feed, const std::function<void(const FeedMemory&)>& judge) const;

  // Keeps the server's Retry-After; everything else as it was.
  void deferUntil(std::chrono::system_clock::time_point time) const;

 private:
  std::string folderPath_;
  FileDescriptor folder_;
  std::string name_;  // without its extension
};

}  // namespace tamblor::internal
