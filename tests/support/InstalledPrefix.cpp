/*
 * Copies each named build file under the prefix, overwriting any copy already there, and makes it
 * rwxr-xr-x. It then puts the test PKI's root file in share/tamblor as the trusted signers.
 */
#include "tests/support/InstalledPrefix.h"

#include "tests/support/TestPki.h"

namespace TamblorUpdater::testing {

namespace fs = std::filesystem;

void installBuiltFiles(const fs::path& prefix, std::initializer_list<const char*> files) {
  for (const char* file : files) {
    const fs::path to = prefix / file;
    fs::create_directories(to.parent_path());
    fs::copy_file(fs::path(TAMBLOR_BUILD_DIR) / file, to, fs::copy_options::overwrite_existing);
    // Mode 755 whatever the build gave, so that a user other than the owner can run the copy.
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  }
  fs::create_directories(prefix / "share/tamblor");
  fs::copy_file(trustedRootsFile(), prefix / "share/tamblor/trusted-signers.pem",
                fs::copy_options::overwrite_existing);
}

}  // namespace TamblorUpdater::testing
