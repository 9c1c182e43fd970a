/*
 * Makes a uniquely named test directory with mkdtemp and removes it with all its contents on
 * destruction. Also provides helpers that write a whole file, creating its parents, and read one
 * back as bytes.
 */
#include "tests/support/TempDirectory.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace TamblorUpdater::testing {

TempDirectory::TempDirectory() {
  // mkdtemp replaces the six X's in place, so the string's own buffer is passed and then kept as
  // the path.
  std::string pattern = (std::filesystem::temp_directory_path() / "tamblor-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDirectory::~TempDirectory() {
  // Errors are ignored so that the destructor does not throw.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::filesystem::path& path, std::string_view contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!stream) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream contents;
  contents << stream.rdbuf();
  return contents.str();
}

}  // namespace TamblorUpdater::testing
