#pragma once

#include <filesystem>
#include <string>

// Reference results from the system's own commands, to compare ours with.
namespace TamblorUpdater::testing {

// Runs a shell command line made of fixed words and temporary paths; returns its output.
// Raises std::runtime_error when it cannot run or exits non-zero.
std::string commandOutput(const std::string& command);

// The file's SHA-256 in lowercase hexadecimal, as the openssl command computes it.
std::string opensslDigest(const std::filesystem::path& file);

}  // namespace TamblorUpdater::testing
