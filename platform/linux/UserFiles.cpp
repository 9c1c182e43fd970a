#include "platform/UserFiles.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/FileManager.h"
#include "platform/PlatformError.h"
#include "platform/Users.h"
#include "platform/linux/FileDescriptor.h"
#include "platform/linux/PathResolution.h"

namespace TamblorUpdater::platform {

namespace {

constexpr std::string_view kOperation = "act as user";

enum class Operation : std::uint32_t {
  readFile,
  openForReading,
  exists,
  mayWriteIn,
  createDirectory,
  writeFile,
  remove,
  openFolder,
  signalGroup
};

struct Request {
  Operation operation = Operation::readFile;
  std::uint64_t number = 0;
  std::string path;
  std::string bytes;
};

struct Reply {
  bool succeeded = false;
  // The failure was the system's running out of something (PlatformError::outOfResources).
  bool outOfResources = false;
  std::string text;  // the bytes read, or the failure's description
  // The failure's reason alone and its errno (PlatformError::reason and errnum).
  std::string reason;
  std::int32_t errnum = 0;
  FileDescriptor descriptor;
};

// A regular file only: a device or a FIFO may never end, or never deliver. Opened without
// blocking, so that a FIFO without a writer cannot hang the open.
FileDescriptor openRegularFile(std::string_view operation, const std::filesystem::path& path) {
  FileDescriptor file = openItem(operation, path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw PlatformError::fromErrno(operation, path, errno);
  if (!S_ISREG(status.st_mode)) throw PlatformError("read", path, "not a regular file");
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw PlatformError::fromErrno(operation, path, errno);
  }
  return file;
}

std::string readRegularFile(const std::filesystem::path& path, std::size_t sizeLimit) {
  const FileDescriptor file = openRegularFile("read", path);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw PlatformError::fromErrno("read", path, errno);
  const std::string tooLarge = "the file is larger than " + std::to_string(sizeLimit) + " bytes";
  if (static_cast<std::uintmax_t>(status.st_size) > sizeLimit) {
    throw PlatformError("read", path, tooLarge);
  }
  auto contents =
      readAll(file.get(), sizeLimit, static_cast<std::size_t>(status.st_size),
              [&path](int errnum) { return PlatformError::fromErrno("read", path, errnum); });
  if (!contents) throw PlatformError("read", path, tooLarge);
  return std::move(*contents);
}

// True when a process of the group was there, one the user may not signal included.
bool sendToGroup(std::uint64_t group, GroupSignal signal) {
  // Never 0 or 1: kill() reads those as this process's own group and every process.
  if (group < 2 || group > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    throw PlatformError("signal", std::to_string(group), "not a process group");
  }
  const int number = signal == GroupSignal::terminate ? SIGTERM
                     : signal == GroupSignal::kill    ? SIGKILL
                                                      : 0;
  return ::kill(-static_cast<pid_t>(group), number) == 0 || errno == EPERM;
}

// What the user's side does with one request: the same in the user's process and in this
// one.
Reply serve(const Request& request) noexcept {
  Reply reply;
  try {
    const std::filesystem::path path(request.path);
    switch (request.operation) {
      case Operation::readFile:
        reply.text = readRegularFile(path, static_cast<std::size_t>(request.number));
        break;
      case Operation::openForReading:
        reply.descriptor = openRegularFile("open", path);
        break;
      case Operation::mayWriteIn:
        reply.text.assign(
            1, ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? '1' : '0');
        break;
      case Operation::exists:
        reply.text.assign(1, platform::fileExists(path) ? '1' : '0');
        break;
      case Operation::createDirectory:
        platform::createDirectory(path, static_cast<Visibility>(request.number));
        break;
      case Operation::writeFile:
        platform::writeFileAtomically(path, request.bytes, static_cast<Visibility>(request.number));
        break;
      case Operation::remove:
        platform::removeItem(path);
        break;
      case Operation::openFolder:
        reply.descriptor = openDirectory("open", path);
        break;
      case Operation::signalGroup:
        reply.text.assign(
            1, sendToGroup(request.number,
                           static_cast<GroupSignal>(request.bytes.empty() ? 0 : request.bytes[0]))
                   ? '1'
                   : '0');
        break;
    }
    reply.succeeded = true;
  } catch (const PlatformError& failure) {
    reply.descriptor.reset();
    reply.text = failure.what();
    reply.reason = failure.reason();
    reply.errnum = failure.errnum();
    reply.outOfResources = failure.resourceExhausted();
  } catch (const std::exception& failure) {
    reply.descriptor.reset();
    reply.text = failure.what();
    reply.reason = reply.text;
  } catch (...) {
    reply.text = "act as user: an unexpected failure";
    reply.reason = reply.text;
  }
  return reply;
}

// Messages on the socket: a header of fixed-size numbers, then the texts. A reply's
// descriptor rides on its header.
struct RequestHeader {
  Operation operation;
  std::uint64_t number;
  std::uint64_t pathSize;
  std::uint64_t bytesSize;
};

struct ReplyHeader {
  std::uint16_t succeeded;
  std::uint16_t outOfResources;
  std::uint32_t hasDescriptor;
  std::uint64_t textSize;
  std::uint64_t reasonSize;
  std::int32_t errnum;
};

// A message larger than this is no message of ours.
constexpr std::uint64_t kMessageLimit = std::uint64_t{64} << 20;

// Waits until the socket is ready for `events` or the deadline passes; without a deadline
// (the user's side waiting for work), for ever.
bool await(int socket, short events,
           const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(left.count());
    }
    pollfd ready{socket, events, 0};
    const int count = ::poll(&ready, 1, timeout);
    if (count > 0) return true;
    if (count < 0 && errno != EINTR) return false;
  }
}

// False when the other side is gone or the deadline passed.
bool sendAll(int socket, const void* data, std::size_t size, int descriptor,
             const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    if (!await(socket, POLLOUT, deadline)) return false;
    iovec piece{const_cast<char*>(at), size};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (descriptor >= 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    }
    const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    descriptor = -1;
    at += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// False when the other side is gone or the deadline passed. A descriptor that comes
// along is kept in `received`.
bool receiveAll(int socket, void* data, std::size_t size, FileDescriptor* received,
                const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    if (!await(socket, POLLIN, deadline)) return false;
    iovec piece{at, size};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (got == 0) return false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      int descriptor = -1;
      std::memcpy(&descriptor, CMSG_DATA(header), sizeof(int));
      // Only one descriptor is ever expected; anything more is closed.
      if (received != nullptr && !received->valid()) {
        received->reset(descriptor);
      } else {
        ::close(descriptor);
      }
    }
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool receiveText(int socket, std::uint64_t size, std::string& text,
                 const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (size > kMessageLimit) return false;
  text.resize(static_cast<std::size_t>(size));
  return receiveAll(socket, text.data(), text.size(), nullptr, deadline);
}

// The user's side: answers requests until this process's side closes the socket.
[[noreturn]] void serveUntilClosed(int socket) {
  for (;;) {
    RequestHeader header{};
    Request request;
    if (!receiveAll(socket, &header, sizeof header, nullptr, std::nullopt) ||
        !receiveText(socket, header.pathSize, request.path, std::nullopt) ||
        !receiveText(socket, header.bytesSize, request.bytes, std::nullopt)) {
      ::_exit(0);
    }
    request.operation = header.operation;
    request.number = header.number;
    const Reply reply = serve(request);
    const ReplyHeader replyHeader{
        .succeeded = static_cast<std::uint16_t>(reply.succeeded),
        .outOfResources = static_cast<std::uint16_t>(reply.outOfResources),
        .hasDescriptor = reply.descriptor.valid() ? 1U : 0U,
        .textSize = reply.text.size(),
        .reasonSize = reply.reason.size(),
        .errnum = reply.errnum};
    if (!sendAll(socket, &replyHeader, sizeof replyHeader, reply.descriptor.get(), std::nullopt) ||
        !sendAll(socket, reply.text.data(), reply.text.size(), -1, std::nullopt) ||
        !sendAll(socket, reply.reason.data(), reply.reason.size(), -1, std::nullopt)) {
      ::_exit(0);
    }
  }
}

// In the child of fork: gives up every id for the user's, for good, then serves.
[[noreturn]] void becomeUser(const ProcessUser& user, const std::vector<gid_t>& groups, int socket,
                             pid_t parent) {
  // Out of the way of the standard streams, which it may hold when they were closed.
  const int high = ::fcntl(socket, F_DUPFD_CLOEXEC, 100);
  const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (high < 0 || nothing < 0) ::_exit(127);
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::dup2(nothing, stream) < 0) ::_exit(127);
  }
  // Nothing of this process's but the socket: no lock, no image, no file of root's.
  const int kept = STDERR_FILENO + 1;
  if (::dup2(high, kept) < 0) ::_exit(127);
  ::close_range(kept + 1, ~0U, 0);
  if (::setgroups(groups.size(), groups.data()) != 0 ||
      ::setresgid(user.group, user.group, user.group) != 0 ||
      ::setresuid(user.user, user.user, user.user) != 0) {
    ::_exit(127);
  }
  if (::setuid(0) == 0 || ::setgid(0) == 0) ::_exit(127);
  // Set after the ids change, which clears it; the parent may be gone by now.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  serveUntilClosed(kept);
}

}  // namespace

struct UserFiles::Server {
  // The user's process; none when requests are served in this one.
  pid_t child = -1;
  FileDescriptor socket;
  std::mutex mutex;
  bool broken = false;

  ~Server() {
    socket.reset();
    if (child > 0) {
      // It may be stopped: ended, not waited for.
      ::kill(child, SIGKILL);
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // The reply of the user's side; its failure raised here.
  Reply call(const Request& request) {
    std::unique_lock<std::mutex> oneAtATime(mutex);
    Reply reply = child > 0 ? ask(request) : serve(request);
    oneAtATime.unlock();
    if (!reply.succeeded) {
      throw PlatformError(reply.text, reply.reason, reply.errnum, reply.outOfResources);
    }
    return reply;
  }

  Reply ask(const Request& request) {
    if (broken) throw PlatformError(kOperation, request.path, "the user's process has ended");
    const auto deadline = std::chrono::steady_clock::now() + kUserRequestDeadline;
    const RequestHeader header{.operation = request.operation,
                               .number = request.number,
                               .pathSize = request.path.size(),
                               .bytesSize = request.bytes.size()};
    Reply reply;
    ReplyHeader replyHeader{};
    const bool answered =
        sendAll(socket.get(), &header, sizeof header, -1, deadline) &&
        sendAll(socket.get(), request.path.data(), request.path.size(), -1, deadline) &&
        sendAll(socket.get(), request.bytes.data(), request.bytes.size(), -1, deadline) &&
        receiveAll(socket.get(), &replyHeader, sizeof replyHeader, &reply.descriptor, deadline) &&
        receiveText(socket.get(), replyHeader.textSize, reply.text, deadline) &&
        receiveText(socket.get(), replyHeader.reasonSize, reply.reason, deadline);
    if (!answered || (replyHeader.hasDescriptor != 0) != reply.descriptor.valid()) {
      broken = true;
      ::kill(child, SIGKILL);
      throw PlatformError(kOperation, request.path,
                          std::chrono::steady_clock::now() < deadline
                              ? std::string("the user's process has ended")
                              : "the user's process gave no answer within " +
                                    std::to_string(kUserRequestDeadline.count()) + " seconds");
    }
    reply.succeeded = replyHeader.succeeded != 0;
    reply.outOfResources = replyHeader.outOfResources != 0;
    reply.errnum = replyHeader.errnum;
    return reply;
  }
};

UserFiles::UserFiles(const std::optional<ProcessUser>& dropTo)
    : server_(std::make_unique<Server>()) {
  if (!dropTo || !hasMorePrivilegeThan(dropTo->user)) return;
  // Looked up before the fork: the account database is not for a child of a process that
  // may have threads.
  const std::vector<gid_t> groups = groupsOf(*dropTo);
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    throw PlatformError::fromErrno(kOperation, std::to_string(dropTo->user), errno);
  }
  FileDescriptor ours(sockets[0]);
  FileDescriptor theirs(sockets[1]);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) throw PlatformError::fromErrno(kOperation, std::to_string(dropTo->user), errno);
  if (child == 0) becomeUser(*dropTo, groups, theirs.get(), parent);
  server_->child = child;
  server_->socket = std::move(ours);
}

UserFiles::~UserFiles() = default;

std::string UserFiles::readFile(const std::filesystem::path& path, std::size_t sizeLimit) {
  return server_->call({.operation = Operation::readFile, .number = sizeLimit, .path = path}).text;
}

ReadOnlyFile UserFiles::openForReading(const std::filesystem::path& path) {
  Reply reply = server_->call({.operation = Operation::openForReading, .path = path});
  return ReadOnlyFile(reply.descriptor.release(), path);
}

bool UserFiles::mayWriteIn(const std::filesystem::path& folder) {
  return server_->call({.operation = Operation::mayWriteIn, .path = folder}).text == "1";
}

bool UserFiles::fileExists(const std::filesystem::path& path) {
  return server_->call({.operation = Operation::exists, .path = path}).text == "1";
}

void UserFiles::createDirectory(const std::filesystem::path& path, Visibility visibility) {
  server_->call({.operation = Operation::createDirectory,
                 .number = static_cast<std::uint64_t>(visibility),
                 .path = path});
}

void UserFiles::writeFile(const std::filesystem::path& path, std::string_view bytes,
                          Visibility visibility) {
  server_->call({.operation = Operation::writeFile,
                 .number = static_cast<std::uint64_t>(visibility),
                 .path = path,
                 .bytes = std::string(bytes)});
}

void UserFiles::removeItem(const std::filesystem::path& path) {
  server_->call({.operation = Operation::remove, .path = path});
}

HeldFile UserFiles::holdFile(const std::filesystem::path& path) {
  Reply reply = server_->call({.operation = Operation::openForReading, .path = path});
  return HeldFile(reply.descriptor.release(), path);
}

bool UserFiles::signalProcessGroup(pid_t group, GroupSignal signal) {
  return server_
             ->call({.operation = Operation::signalGroup,
                     .number = static_cast<std::uint64_t>(group < 0 ? 0 : group),
                     .bytes = std::string(1, static_cast<char>(signal))})
             .text == "1";
}

int UserFiles::openFolder(const std::filesystem::path& path) {
  return server_->call({.operation = Operation::openFolder, .path = path}).descriptor.release();
}

}  // namespace TamblorUpdater::platform
