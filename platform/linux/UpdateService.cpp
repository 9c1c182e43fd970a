/*
 * Lets one process hand an update request to a service over a Unix stream socket and lets the
 * service answer it. Each message is a fixed header giving its kind and text size, followed by the
 * text. A request also carries, on its first bytes, the image's descriptor and optionally a
 * process descriptor for the application. The service takes its listening socket from systemd
 * activation and forks one child per accepted connection to run the caller's handler. It returns
 * once no child has been serving for the idle time. A settings file chooses the socket path and
 * the groups whose members may call, which callerAllowed checks against the peer's credentials.
 */
#include "platform/UpdateService.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/InstalledLayout.h"
#include "platform/ParentDeath.h"
#include "platform/PlatformError.h"
#include "platform/linux/FileDescriptor.h"

namespace TamblorUpdater::platform {

namespace {

// The first descriptor systemd passes (SD_LISTEN_FDS_START).
constexpr int kFirstPassedDescriptor = 3;
// A request brings at most the image and the application.
constexpr std::size_t kMostDescriptors = 2;

// Sent and received as its raw bytes in this host's order. Both ends must therefore run on the
// same machine, which a Unix socket ensures.
struct Header {
  std::uint32_t kind;
  std::uint32_t size;
};

// Names the connection in errors by its descriptor number. The path type only fits PlatformError's
// signature; no such file exists.
std::filesystem::path peerName(int socket) {
  return "update service connection " + std::to_string(socket);
}

// Every descriptor that came with a message, owned at once: whatever then fails, each is
// closed by its owner.
std::vector<FileDescriptor> takeDescriptors(msghdr& message) {
  std::vector<FileDescriptor> taken;
  for (cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr;
       control = CMSG_NXTHDR(&message, control)) {
    if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_RIGHTS) continue;
    // The payload length divided by the size of an int. On 64-bit Linux, two descriptors give
    // cmsg_len = CMSG_LEN(8) = 24, so (24 - 16) / 4 = 2.
    const std::size_t count = (control->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      // Copied with memcpy because CMSG_DATA need not be aligned for an int.
      std::memcpy(&fd, CMSG_DATA(control) + i * sizeof(int), sizeof(int));
      taken.emplace_back(fd);
    }
  }
  return taken;
}

// Waits until the socket can be read, up to the deadline.
void awaitReadable(int socket, std::chrono::milliseconds deadline,
                   const std::filesystem::path& name) {
  // Fixed once, so that a retry after EINTR waits only for what is left, not the whole deadline
  // again.
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // A deadline that is zero, negative, or below one millisecond after truncation fails here
    // without polling, even if data is waiting.
    if (left.count() <= 0) throw PlatformError("receive", name, "no answer in time");
    pollfd waiting{.fd = socket, .events = POLLIN, .revents = 0};
    // Any revents counts, POLLHUP and POLLERR included, so a closed peer also returns here;
    // recvmsg then reports the end or the error.
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready > 0) return;
    // A timeout loops back, and the next pass finds no time left and raises.
    if (ready < 0 && errno != EINTR) throw PlatformError::fromErrno("receive", name, errno);
  }
}

// Reads exactly the bytes, the descriptors of the first piece taken. Raises at the end of
// the connection, at the deadline, or when descriptors come with a later piece.
void receiveExactly(int socket, std::span<char> bytes, std::vector<FileDescriptor>* descriptors,
                    std::chrono::steady_clock::time_point end, const std::filesystem::path& name) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // Every piece is measured against the same end, so one deadline bounds the whole message and
    // not each read.
    awaitReadable(socket,
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now()),
                  name);
    iovec piece{.iov_base = bytes.data() + filled, .iov_len = bytes.size() - filled};
    // Room for exactly kMostDescriptors descriptors; a sender that passes more makes the kernel
    // set MSG_CTRUNC.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kMostDescriptors)> control{};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    // MSG_DONTWAIT turns a wake-up with nothing to read into EAGAIN and a new wait, so the call
    // never blocks past the deadline. MSG_CMSG_CLOEXEC keeps received descriptors out of programs
    // this process runs.
    const ssize_t got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw PlatformError::fromErrno("receive", name, errno);
    }
    // Taken before any check, so every throw below closes them through their owners.
    std::vector<FileDescriptor> taken = takeDescriptors(message);
    // The kernel has already dropped the descriptors that did not fit, so the request cannot be
    // whole.
    if ((message.msg_flags & MSG_CTRUNC) != 0) {
      throw PlatformError("receive", name, "more descriptors than a request brings");
    }
    if (!taken.empty()) {
      // Descriptors are accepted only when the caller asked for them and only on the first piece,
      // where sendMessage attaches them.
      if (descriptors == nullptr || filled != 0) {
        throw PlatformError("receive", name, "descriptors where none belong");
      }
      *descriptors = std::move(taken);
    }
    // Checked after the descriptors are handled, so any descriptors on this last read are still
    // closed by `taken`.
    if (got == 0) throw PlatformError("receive", name, "the connection ended");
    filled += static_cast<std::size_t>(got);
  }
}

ServiceMessage receiveMessage(int socket, std::vector<FileDescriptor>* descriptors,
                              std::chrono::milliseconds deadline,
                              const std::filesystem::path& name) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  Header header{};
  // Only the header may bring descriptors; a request's descriptors arrive with its first byte.
  receiveExactly(socket, {reinterpret_cast<char*>(&header), sizeof header}, descriptors, end, name);
  // Accepts only kinds from request through failed. The enum's values in between are taken to be
  // the known ones.
  if (header.kind < static_cast<std::uint32_t>(ServiceMessageKind::request) ||
      header.kind > static_cast<std::uint32_t>(ServiceMessageKind::failed)) {
    throw PlatformError("receive", name, "a message of no known kind");
  }
  // Checked before the resize, so a peer cannot make this side allocate more than
  // kServiceTextLimit bytes.
  if (header.size > kServiceTextLimit) {
    throw PlatformError("receive", name,
                        "a message larger than " + std::to_string(kServiceTextLimit) + " bytes");
  }
  ServiceMessage message{.kind = static_cast<ServiceMessageKind>(header.kind), .text = {}};
  message.text.resize(header.size);
  // Shares `end` with the header. A size of zero reads nothing. Descriptors that arrive with the
  // text raise.
  receiveExactly(socket, message.text, nullptr, end, name);
  return message;
}

void sendMessage(int socket, const ServiceMessage& message, std::span<const int> descriptors,
                 const std::filesystem::path& name) {
  if (message.text.size() > kServiceTextLimit) {
    throw PlatformError("send", name,
                        "a message larger than " + std::to_string(kServiceTextLimit) + " bytes");
  }
  Header header{.kind = static_cast<std::uint32_t>(message.kind),
                .size = static_cast<std::uint32_t>(message.text.size())};
  // Header and text go in one buffer, so the descriptors leave with the header's first byte, where
  // receiveExactly takes them.
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes += message.text;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    iovec piece{.iov_base = bytes.data() + sent, .iov_len = bytes.size() - sent};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kMostDescriptors)> control{};
    msghdr out{};
    out.msg_iov = &piece;
    out.msg_iovlen = 1;
    // Descriptors are attached only while nothing has been sent. A retry after EINTR attaches them
    // again, and after a partial write they are not sent twice.
    if (sent == 0 && !descriptors.empty()) {
      out.msg_control = control.data();
      out.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
      cmsghdr* rights = CMSG_FIRSTHDR(&out);
      rights->cmsg_level = SOL_SOCKET;
      rights->cmsg_type = SCM_RIGHTS;
      rights->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
      std::memcpy(CMSG_DATA(rights), descriptors.data(), sizeof(int) * descriptors.size());
    }
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE. There is no deadline here;
    // on connections accepted by serveEach, SO_SNDTIMEO ends a stuck write with EAGAIN, which is
    // raised.
    const ssize_t wrote = ::sendmsg(socket, &out, MSG_NOSIGNAL);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      throw PlatformError::fromErrno("send", name, errno);
    }
    sent += static_cast<std::size_t>(wrote);
  }
}

// Strips only spaces and tabs: "  a b\t" gives "a b", and a blank text gives "".
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// The process

HeldProcess::HeldProcess(std::unique_ptr<FileDescriptor> descriptor)
    : descriptor_(std::move(descriptor)) {}
HeldProcess::~HeldProcess() = default;
HeldProcess::HeldProcess(HeldProcess&&) noexcept = default;
HeldProcess& HeldProcess::operator=(HeldProcess&&) noexcept = default;

// Returns nothing when the process has already gone (ESRCH); any other failure raises.
std::optional<HeldProcess> HeldProcess::open(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) return std::nullopt;
    throw PlatformError::fromErrno("open process", std::to_string(pid), errno);
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return HeldProcess(std::make_unique<FileDescriptor>(fd));
}

// A process descriptor polls readable once its process has ended. The zero timeout makes this a
// check, not a wait, and any nonzero result, an error included, counts as ended.
bool HeldProcess::exited() const {
  pollfd process{.fd = descriptor_->get(), .events = POLLIN, .revents = 0};
  return ::poll(&process, 1, 0) != 0;
}

std::optional<uid_t> HeldProcess::user() const {
  // The process's number, as the descriptor knows it; its folder in /proc, read, and the
  // descriptor asked again: the process still runs, so the folder was its own.
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(descriptor_->get()));
  std::optional<pid_t> pid;
  for (std::string line; std::getline(info, line);) {
    // atol skips the tab after "Pid:". The kernel shows zero or less when the process has ended or
    // is outside this namespace, which the next line refuses.
    if (line.starts_with("Pid:")) pid = static_cast<pid_t>(std::atol(line.c_str() + 4));
  }
  if (!pid || *pid <= 0) return std::nullopt;
  std::ifstream status("/proc/" + std::to_string(*pid) + "/status");
  std::optional<uid_t> user;
  for (std::string line; std::getline(status, line);) {
    // The line holds the real, effective, saved and filesystem ids. atol stops after the first, so
    // "Uid:\t1000\t0\t0\t0" gives the real id, 1000.
    if (line.starts_with("Uid:")) user = static_cast<uid_t>(std::atol(line.c_str() + 4));
  }
  if (!user || exited()) return std::nullopt;
  return user;
}

int HeldProcess::descriptor() const { return descriptor_->get(); }

// The connection

ServiceConnection::ServiceConnection(std::unique_ptr<FileDescriptor> socket,
                                     std::filesystem::path name)
    : socket_(std::move(socket)), name_(std::move(name)) {}
ServiceConnection::~ServiceConnection() = default;
ServiceConnection::ServiceConnection(ServiceConnection&&) noexcept = default;
ServiceConnection& ServiceConnection::operator=(ServiceConnection&&) noexcept = default;

ServiceConnection ServiceConnection::connect(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the path needs a terminating NUL, so a path as long as sun_path
  // is refused.
  if (socket.native().size() >= sizeof address.sun_path) {
    throw PlatformError("connect", socket, "the socket's path is too long");
  }
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw PlatformError::fromErrno("connect", socket, errno);
  int result;
  do {
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) throw PlatformError::fromErrno("connect", socket, errno);
  // The socket's path becomes the connection's name in later errors.
  return ServiceConnection(std::make_unique<FileDescriptor>(std::move(fd)), socket);
}

void ServiceConnection::sendRequest(std::string_view planBytes, const ReadOnlyFile& image,
                                    const HeldProcess* application) {
  // The image goes first and the application second; receiveRequest reads them by that position.
  std::vector<int> descriptors{image.descriptor()};
  if (application != nullptr) descriptors.push_back(application->descriptor());
  sendMessage(socket_->get(), {.kind = ServiceMessageKind::request, .text = std::string(planBytes)},
              descriptors, name_);
}

ServiceRequest ServiceConnection::receiveRequest(std::chrono::milliseconds deadline) {
  std::vector<FileDescriptor> descriptors;
  ServiceMessage message = receiveMessage(socket_->get(), &descriptors, deadline, name_);
  if (message.kind != ServiceMessageKind::request) {
    throw PlatformError("receive", name_, "a message where a request belongs");
  }
  // One or two descriptors only: the image alone, or the image and the application.
  if (descriptors.empty() || descriptors.size() > kMostDescriptors) {
    throw PlatformError("receive", name_, "a request without its image");
  }
  ServiceRequest request;
  request.planBytes = std::move(message.text);
  // Released from the vector, so the ReadOnlyFile now owns and closes it.
  request.image.emplace(descriptors[0].release(), "the caller's image");
  if (descriptors.size() == 2) {
    // Only a process descriptor answers this; anything else is refused.
    const int fd = descriptors[1].get();
    // Signal 0 checks without delivering anything. A regular file fails with EBADF and is refused;
    // an ended process fails with ESRCH and is still held, and exited() reports it.
    if (::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0) != 0 && errno != ESRCH) {
      throw PlatformError("receive", name_, "a request whose application is no process");
    }
    request.application.emplace(
        HeldProcess(std::make_unique<FileDescriptor>(descriptors[1].release())));
  }
  return request;
}

void ServiceConnection::send(const ServiceMessage& message) {
  sendMessage(socket_->get(), message, {}, name_);
}

ServiceMessage ServiceConnection::receive(std::chrono::milliseconds deadline) {
  return receiveMessage(socket_->get(), nullptr, deadline, name_);
}

// SO_PEERCRED gives the peer's ids as they were when it connected.
ServiceCaller ServiceConnection::caller() const {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket_->get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    throw PlatformError::fromErrno("identify", name_, errno);
  }
  ServiceCaller caller{
      .user = credentials.uid, .group = credentials.gid, .process = credentials.pid, .groups = {}};
  // Starts with 64 slots. On ERANGE the kernel writes the size it needs into `bytes`, and the loop
  // grows to fit.
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(socket_->get(), SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      break;
    }
    // Stops once the buffer passes 65536 entries, the kernel's limit on supplementary groups.
    // Example: a caller with 100 groups first gets ERANGE with bytes = 400, the buffer grows to
    // max(128, 100) = 128, and the second call succeeds and shrinks it to 100.
    if (errno != ERANGE || groups.size() > 65536) {
      throw PlatformError::fromErrno("identify", name_, errno);
    }
    groups.resize(std::max<std::size_t>(groups.size() * 2, bytes / sizeof(gid_t)));
  }
  caller.groups = std::move(groups);
  return caller;
}

bool ServiceConnection::closedByPeer() const {
  pollfd peer{.fd = socket_->get(), .events = POLLRDHUP, .revents = 0};
  // The zero timeout only checks. POLLRDHUP reports that the peer has shut down its writing;
  // POLLHUP and POLLERR are reported even though not requested.
  return ::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

int ServiceConnection::descriptor() const { return socket_->get(); }

// The listener

ServiceListener::ServiceListener(std::unique_ptr<FileDescriptor> socket)
    : socket_(std::move(socket)) {}
ServiceListener::~ServiceListener() = default;
ServiceListener::ServiceListener(ServiceListener&&) noexcept = default;

ServiceListener ServiceListener::fromActivation() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  // LISTEN_PID must name this process, so variables inherited from a parent that received the
  // socket are ignored.
  if (pid == nullptr || count == nullptr || std::atol(pid) != ::getpid()) {
    throw PlatformError("listen", "LISTEN_FDS", "no socket was passed by systemd");
  }
  if (std::string_view(count) != "1") {
    throw PlatformError("listen", "LISTEN_FDS", std::string("expected one socket, got ") + count);
  }
  // Not for the processes this one starts.
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // The single activated socket is always the first passed descriptor.
  const int fd = kFirstPassedDescriptor;
  int type = 0;
  int listening = 0;
  socklen_t size = sizeof type;
  socklen_t listeningSize = sizeof listening;
  // Refuses anything but a listening stream socket, because accept4 below needs one.
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM ||
      ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listeningSize) != 0 ||
      listening == 0) {
    throw PlatformError("listen", "LISTEN_FDS", "the socket passed is no listening stream socket");
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return ServiceListener(std::make_unique<FileDescriptor>(fd));
}

void ServiceListener::serveEach(std::chrono::milliseconds idle,
                                const std::function<void(ServiceConnection&)>& serve) {
  // Children that serve are looked after at this interval, whatever comes.
  constexpr std::chrono::milliseconds kReapInterval{500};
  std::size_t serving = 0;
  auto quietSince = std::chrono::steady_clock::now();
  for (;;) {
    // Reaps children of any pid without blocking. When the last one ends, the idle period starts
    // again.
    while (serving > 0 && ::waitpid(-1, nullptr, WNOHANG) > 0) {
      if (--serving == 0) quietSince = std::chrono::steady_clock::now();
    }
    const auto quiet = std::chrono::steady_clock::now() - quietSince;
    // Returns only when no child is serving and the listener has been quiet for the whole idle
    // time.
    if (serving == 0 && quiet >= idle) return;
    // The extra millisecond keeps truncation from causing a busy spin. With idle = 10 s and 0.4 ms
    // left, the cast gives 0, so poll would return at once; it waits 1 ms and the next pass ends
    // the loop.
    const auto wait = serving > 0
                          ? kReapInterval
                          : std::chrono::duration_cast<std::chrono::milliseconds>(idle - quiet) +
                                std::chrono::milliseconds(1);
    pollfd waiting{.fd = socket_->get(), .events = POLLIN, .revents = 0};
    // Capped at the reap interval, so an idle time of 60 s still wakes every 500 ms.
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min(wait, kReapInterval).count()));
    if (ready < 0 && errno != EINTR) {
      throw PlatformError::fromErrno("accept", "the service's socket", errno);
    }
    // A timeout or an interruption returns to reaping and the idle check.
    if (ready <= 0) continue;
    FileDescriptor accepted(::accept4(socket_->get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted.valid()) {
      // ECONNABORTED means the caller gave up before it was accepted; the service keeps listening.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      throw PlatformError::fromErrno("accept", "the service's socket", errno);
    }
    // A write that the peer does not read blocks only so long.
    const timeval sendDeadline{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(accepted.get(), SOL_SOCKET, SO_SNDTIMEO, &sendDeadline, sizeof sendDeadline);
    const pid_t child = ::fork();
    // `accepted` is closed when it goes out of scope, so the caller sees the end.
    if (child < 0) continue;  // the caller sees its connection end
    if (child == 0) {
      // A service that is stopped takes what it serves with it.
      try {
        // Leaving is the only answer if this cannot be arranged.
        endWithParent();
      } catch (...) {
        std::exit(EXIT_FAILURE);
      }
      // The child drops its copy of the listening socket and holds only its own connection.
      socket_->reset();
      const int fd = accepted.get();
      // The number is read before release, since release hands over the same descriptor that names
      // the connection.
      ServiceConnection connection(std::make_unique<FileDescriptor>(accepted.release()),
                                   peerName(fd));
      serve(connection);
      // Leaves instead of returning, so the child never re-enters the accept loop.
      std::exit(EXIT_SUCCESS);
    }
    // The parent's copy of the connection closes with `accepted` at the end of this pass; only the
    // child keeps it.
    ++serving;
  }
}

// The settings

std::filesystem::path ServiceSettings::location() {
  const std::filesystem::path& prefix = installedLayout().prefix;
  // A prefix of /usr uses /etc/tamblor/updated.conf; a prefix of /opt/x uses
  // /opt/x/etc/tamblor/updated.conf.
  const std::filesystem::path etc = prefix == "/usr" ? "/etc" : prefix / "etc";
  return etc / "tamblor/updated.conf";
}

ServiceSettings ServiceSettings::parse(std::string_view text, const std::filesystem::path& file) {
  // Lines that are absent keep these defaults: the built-in socket and no groups.
  ServiceSettings settings{.socket = std::string(kDefaultServiceSocket), .groups = {}};
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    // A '#' starts a comment anywhere on the line, even inside a value.
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    if (trimmed(line).empty()) continue;
    const auto equals = line.find('=');
    // std::min keeps npos from reaching substr when there is no '='.
    const std::string name = trimmed(line.substr(0, std::min(equals, line.size())));
    const std::string value = equals == std::string::npos ? "" : trimmed(line.substr(equals + 1));
    // Example: "groups = wheel  adm # admins" gives the name "groups" and the value "wheel  adm",
    // which adds two groups. A repeated socket line replaces the earlier one, and repeated groups
    // lines add up.
    if (equals == std::string::npos || value.empty()) {
      throw PlatformError("read", file, "not a setting: " + trimmed(line));
    }
    if (name == "socket") {
      if (value.front() != '/') throw PlatformError("read", file, "the socket's path is relative");
      settings.socket = value;
    } else if (name == "groups") {
      std::istringstream words(value);
      for (std::string group; words >> group;) settings.groups.push_back(group);
    } else {
      throw PlatformError("read", file, "no setting is called " + name);
    }
  }
  return settings;
}

ServiceSettings ServiceSettings::ofInstallation() {
  const std::filesystem::path file = location();
  std::ifstream in(file);
  if (!in) {
    // A missing file gives the defaults, run through parse so both paths build settings the same
    // way.
    if (errno == ENOENT) return parse("", file);
    throw PlatformError::fromErrno("read", file, errno);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse(text.str(), file);
}

bool callerAllowed(const ServiceCaller& caller, const std::vector<std::string>& groups) {
  // An empty list lets every caller in.
  if (groups.empty()) return true;
  for (const std::string& name : groups) {
    std::array<char, 4096> buffer{};
    group entry{};
    group* found = nullptr;
    // A group that does not exist, or whose entry does not fit in the buffer, is skipped rather
    // than raised.
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
      continue;
    }
    // A match on the caller's primary group or any of its supplementary groups is enough.
    if (found->gr_gid == caller.group) return true;
    for (const gid_t member : caller.groups) {
      if (member == found->gr_gid) return true;
    }
  }
  return false;
}

}  // namespace TamblorUpdater::platform
