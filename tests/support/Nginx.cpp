/*
 * Runs nginx as a child process for a test. With tls it first makes a throwaway CA and a server
 * certificate with openssl. It then writes a configuration for a freshly chosen port, starts nginx
 * in the foreground and waits until the port accepts connections or nginx ends, trying up to five
 * ports. The free functions find, probe and address loopback ports, and make a rewritten file's
 * time differ from its old one.
 */
#include "tests/support/Nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "TamblorUpdater/Subprocess.h"
#include "tests/support/Wakeups.h"

namespace TamblorUpdater::testing {

namespace fs = std::filesystem;

namespace {

// Port and address are in network byte order; port 0 asks bind for any free port.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void openssl(const std::vector<std::string>& arguments) {
  const ProcessResult result = run("/usr/bin/openssl", arguments);
  if (result.status != 0) throw std::runtime_error("openssl failed: " + result.standardError);
}

}  // namespace

// absent is set only when the file did not exist before, and then its new time is left alone.
// Example: old time 10:00:00.4, rewrite at 10:00:00.7; the time becomes 10:00:01.4, so the whole
// second differs.
void publishFile(const fs::path& path, std::string_view bytes) {
  std::error_code absent;
  const auto before = fs::last_write_time(path, absent);
  writeFile(path, bytes);
  if (!absent) {
    const auto after = fs::last_write_time(path);
    fs::last_write_time(path, std::max(after, before + std::chrono::seconds(1)));
  }
}

// The kernel picks the port at bind, and getsockname reads it back. The socket is closed before
// nginx binds, so another process can take the port in between.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool acceptsConnections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Certificates are made once; only the port changes between attempts.
Nginx::Nginx(const fs::path& root, bool tls, std::string serverDirectives) : tls_(tls) {
  if (tls) makeCertificates();
  fs::create_directories(directory_ / "temp");
  // Another process may take the port between its choice and nginx's bind: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start(root, tls, serverDirectives)) return;
  }
  throw std::runtime_error("nginx did not start: " + readFile(directory_ / "error.log"));
}

// server_ is empty when no attempt started, so there is nothing to stop.
Nginx::~Nginx() {
  if (server_) {
    server_->signal(SIGTERM);
    server_->wait();
  }
}

std::string Nginx::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/" +
         std::string(path);
}

void Nginx::makeCertificates() const {
  const fs::path d = directory_.path();
  writeFile(d / "server.cnf",
            "subjectAltName = IP:127.0.0.1, DNS:localhost\nextendedKeyUsage = serverAuth\n");
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", d / "ca.key", "-out", d / "ca.pem", "-days", "2", "-subj", "/CN=Feed Test CA",
           "-addext", "basicConstraints=critical,CA:true", "-addext",
           "keyUsage=critical,keyCertSign"});
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", d / "server.key", "-out", d / "server.csr", "-subj", "/CN=127.0.0.1"});
  openssl({"x509", "-req", "-in", d / "server.csr", "-CA", d / "ca.pem", "-CAkey", d / "ca.key",
           "-days", "2", "-extfile", d / "server.cnf", "-out", d / "server.pem"});
}

// Returns false when nginx ends or never accepts connections within five seconds, leaving server_
// empty for the next attempt.
bool Nginx::start(const fs::path& root, bool tls, const std::string& serverDirectives) {
  port_ = freeLoopbackPort();
  const fs::path d = directory_.path();
  std::string config;
  // Only root's nginx changes user; the files it serves are the test's own.
  if (::geteuid() == 0) config += "user root;\n";
  // With master_process and daemon off, nginx stays one foreground process that ChildProcess can
  // signal and wait for. Its pid file, error log and temporary folders all sit inside the
  // temporary folder.
  config += "master_process off;\ndaemon off;\npid " + (d / "nginx.pid").string() +
            ";\nerror_log " + (d / "error.log").string() +
            " warn;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    config += "  " + std::string(temp) + "_temp_path " + (d / "temp" / temp).string() + ";\n";
  }
  config +=
      "  types { application/json json; application/octet-stream dmg sig; }\n"
      "  server {\n    listen 127.0.0.1:" +
      std::to_string(port_) + (tls ? " ssl" : "") + ";\n    root " + root.string() + ";\n";
  if (tls) {
    config += "    ssl_certificate " + (d / "server.pem").string() + ";\n    ssl_certificate_key " +
              (d / "server.key").string() + ";\n";
  }
  // The directives go in unchanged, so they must end in a newline or a closing brace of their own.
  config += "    " + serverDirectives + "  }\n}\n";
  writeFile(d / "nginx.conf", config);

  server_ = std::make_unique<ChildProcess>(
      "/usr/sbin/nginx",
      std::vector<std::string>{"-p", d.string(), "-c", (d / "nginx.conf").string(), "-e",
                               (d / "error.log").string()});
  // It writes its pid file once it listens, or ends.
  Wakeups wakeups;
  wakeups.watchFolder(d);
  wakeups.watchProcess(server_->pid());
  // The condition is checked again whenever the folder changes or the process ends. If another
  // program holds the port, it may accept the connection while nginx has exited, so running() is
  // required too.
  if (wakeups.waitUntil([&] { return acceptsConnections(port_) || !server_->running(); },
                        std::chrono::seconds(5)) &&
      server_->running()) {
    return true;
  }
  server_.reset();
  return false;
}

}  // namespace TamblorUpdater::testing
