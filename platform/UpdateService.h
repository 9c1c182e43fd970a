#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ReadOnlyFile.h"

// The conversation between an updater that runs as a user and the update service
// (tamblor-updated), which does the steps that need root for an application installed for
// all users. The service learns who asks from the kernel, never from what is said; the
// request hands over the image and the application's process as open descriptors, so that
// a caller can hand over only what it may reach itself. Messages are a kind and a text of
// bounded size; every wait has a deadline. Failures are PlatformError naming the
// operation, the socket and the reason. A connection is used by one thread at a time.
namespace TamblorUpdater::platform {

// The backend's owner of an open descriptor.
class FileDescriptor;

// The longest text a message carries: a plan, or a failure's description.
inline constexpr std::size_t kServiceTextLimit = std::size_t{1} << 20;

enum class ServiceMessageKind : std::uint32_t {
  // The caller's: the plan's bytes, with the image and the application attached.
  request = 1,
  // The service's: the update is ready beside the installed application.
  prepared,
  // The caller's: the application has quit; swap the update in.
  swap,
  // The service's: the update is installed, the previous application kept aside.
  installed,
  // The caller's, after the relaunch: keep the update, or put the previous one back.
  keep,
  restore,
  // The service's last word: done, or the failure's description.
  done,
  failed,
};

struct ServiceMessage {
  ServiceMessageKind kind = ServiceMessageKind::failed;
  std::string text;
};

// A process of the caller's, held by a process descriptor, so that its identifier cannot
// come to name another process meanwhile.
class HeldProcess {
 public:
  // None when no process has the identifier (any more).
  static std::optional<HeldProcess> open(pid_t pid);
  ~HeldProcess();
  HeldProcess(HeldProcess&&) noexcept;
  HeldProcess& operator=(HeldProcess&&) noexcept;

  // Whether the process has ended.
  bool exited() const;
  // The process's real user while it runs; none once it has ended.
  std::optional<uid_t> user() const;
  int descriptor() const;

 private:
  explicit HeldProcess(std::unique_ptr<FileDescriptor> descriptor);
  std::unique_ptr<FileDescriptor> descriptor_;

  friend class ServiceConnection;
};

// Who is at the other end of a connection, as the kernel saw them when they connected.
struct ServiceCaller {
  uid_t user = 0;
  gid_t group = 0;
  pid_t process = 0;
  std::vector<gid_t> groups;  // the supplementary ones
};

// What a request brings besides its plan.
struct ServiceRequest {
  std::string planBytes;
  std::optional<ReadOnlyFile> image;
  std::optional<HeldProcess> application;  // none when it had quit before the request
};

class ServiceConnection {
 public:
  // Connects to the service's socket. Raises PlatformError ("connect", socket, reason).
  static ServiceConnection connect(const std::filesystem::path& socket);
  ~ServiceConnection();
  ServiceConnection(ServiceConnection&&) noexcept;
  ServiceConnection& operator=(ServiceConnection&&) noexcept;

  // The caller's side: the request, with the image and, while it runs, the application.
  void sendRequest(std::string_view planBytes, const ReadOnlyFile& image,
                   const HeldProcess* application);
  // The service's side: the request, within the deadline. Whatever descriptors come with
  // it are owned at once and closed on every failure; a request that brings another
  // number or kind of them is refused.
  ServiceRequest receiveRequest(std::chrono::milliseconds deadline);

  // One message each way; receive raises at the deadline, at the end of the connection and
  // on anything but a whole message of a known kind (descriptors sent with it are closed).
  void send(const ServiceMessage& message);
  ServiceMessage receive(std::chrono::milliseconds deadline);

  // The peer as the kernel tells it (SO_PEERCRED, SO_PEERGROUPS).
  ServiceCaller caller() const;

  // Whether the peer has closed its end (or the connection failed), without waiting.
  bool closedByPeer() const;

  // The connection's descriptor, for waiting on it with other things.
  int descriptor() const;

 private:
  ServiceConnection(std::unique_ptr<FileDescriptor> socket, std::filesystem::path name);
  std::unique_ptr<FileDescriptor> socket_;
  std::filesystem::path name_;

  friend class ServiceListener;
};

// The service's listening socket, as systemd (or systemd-socket-activate) passes it.
class ServiceListener {
 public:
  // The one stream socket passed in LISTEN_FDS for this process (LISTEN_PID). Raises
  // PlatformError when there is none, or another number of them.
  static ServiceListener fromActivation();
  ~ServiceListener();
  ServiceListener(ServiceListener&&) noexcept;
  ServiceListener& operator=(ServiceListener&&) = delete;

  // Serves each connection in a child process of its own, which ends when serve returns,
  // and returns once no connection came for the idle time while no child served. This
  // process must have no other thread.
  void serveEach(std::chrono::milliseconds idle,
                 const std::function<void(ServiceConnection&)>& serve);

 private:
  explicit ServiceListener(std::unique_ptr<FileDescriptor> socket);
  std::unique_ptr<FileDescriptor> socket_;
};

// The service's settings: /etc/tamblor/updated.conf for an installation under /usr, else
// etc/tamblor/updated.conf under the installation's prefix. Lines "name = value"; "#"
// starts a comment.
struct ServiceSettings {
  // Where the service listens: /run/tamblor/updated.sock unless set ("socket").
  std::filesystem::path socket;
  // The groups whose members may ask, by name ("groups", blank-separated); empty: every
  // local user.
  std::vector<std::string> groups;

  // The settings of the installation; the defaults when there is no file. Raises
  // PlatformError naming the file when it cannot be read or holds a line it does not know.
  static ServiceSettings ofInstallation();
  static ServiceSettings parse(std::string_view text, const std::filesystem::path& file);
  static std::filesystem::path location();
};

inline constexpr std::string_view kDefaultServiceSocket = "/run/tamblor/updated.sock";

// True when the caller is one of the groups' members (by its primary or a supplementary
// group as the kernel saw them), or the groups are none.
bool callerAllowed(const ServiceCaller& caller, const std::vector<std::string>& groups);

}  // namespace TamblorUpdater::platform
