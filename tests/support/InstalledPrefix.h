#pragma once

#include <filesystem>
#include <initializer_list>

#include "tests/support/TempDirectory.h"

namespace TamblorUpdater::testing {

// Lays out an installation at prefix: copies of these files of the build, by relative
// path ("bin/TamblorUpdater", "libexec/tamblor/ditto"), runnable by anyone, and the test
// PKI's root as its only trusted signer. The programs find their tools and trusted roots
// from their own location, so each such prefix is a world of its own.
void installBuiltFiles(const std::filesystem::path& prefix,
                       std::initializer_list<const char*> files);

// A temporary folder laid out so.
class InstalledPrefix {
 public:
  explicit InstalledPrefix(std::initializer_list<const char*> files) {
    installBuiltFiles(directory_.path(), files);
  }
  const std::filesystem::path& path() const { return directory_.path(); }

 private:
  TempDirectory directory_;
};

}  // namespace TamblorUpdater::testing
