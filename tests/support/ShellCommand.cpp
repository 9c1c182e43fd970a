/*
 * Runs shell commands through popen and collects their standard output.
 */
#include "tests/support/ShellCommand.h"

#include <cstdio>
#include <stdexcept>

namespace TamblorUpdater::testing {

std::string commandOutput(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
    output.append(buffer, got);
  // pclose gives the command's wait status, so both a non-zero exit and a death by signal raise.
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return output;
}

std::string opensslDigest(const std::filesystem::path& file) {
  // The path is single-quoted, so it may hold spaces but no quote. With -r the line starts with
  // the 64 hex digits of the digest.
  const std::string output = commandOutput("openssl dgst -sha256 -r '" + file.string() + "'");
  return output.substr(0, 64);
}

}  // namespace TamblorUpdater::testing
