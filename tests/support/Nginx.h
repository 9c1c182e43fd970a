#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDirectory.h"

namespace TamblorUpdater::testing {

// Debian's nginx serving a folder on 127.0.0.1 at a free port, with a configuration of
// its own in a temporary folder; stopped when the object goes away. With tls it serves
// HTTPS with a certificate for 127.0.0.1 and localhost, issued by a certificate
// authority made for this server alone (caFile()). serverDirectives are added to the
// server block as they are ("location = /a { return 302 URL; }\n").
class Nginx {
 public:
  explicit Nginx(const std::filesystem::path& root, bool tls = false,
                 std::string serverDirectives = {});
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // "http://127.0.0.1:PORT/" + path (https with tls).
  std::string url(std::string_view path) const;
  std::filesystem::path caFile() const { return directory_ / "ca.pem"; }

 private:
  void makeCertificates() const;
  bool start(const std::filesystem::path& root, bool tls, const std::string& serverDirectives);

  TempDirectory directory_;
  std::unique_ptr<ChildProcess> server_;
  int port_ = 0;
  bool tls_ = false;
};

// Writes a file that a server serves, with a modification time a second past the one it
// had when that is later than now: nginx's ETag and Last-Modified (the time to the second,
// and the size) then change even when a test rewrites the file within a second.
void publishFile(const std::filesystem::path& path, std::string_view bytes);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int freeLoopbackPort();

// True once something accepts connections at 127.0.0.1:port.
bool acceptsConnections(int port);

}  // namespace TamblorUpdater::testing
