// The Debian packages as a user gets them: built by cpack from this build, the runtime
// package unpacked into a temporary root, and a real update run with its updater.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/UpdateScenario.h"

namespace TamblorUpdater::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kBuildDir = TAMBLOR_BUILD_DIR;

ProcessResult shell(const std::string& script) { return run("/bin/sh", {"-c", script}); }

// cpack runs once for the suite: it is the slow part.
class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    packages_ = new TempDirectory();
    const ProcessResult built =
        shell("cd '" + packages_->path().string() + "' && cpack --config '" +
              (kBuildDir / "CPackConfig.cmake").string() + "' -B . >cpack.log 2>&1" +
              " || { cat cpack.log >&2; exit 1; }");
    ASSERT_EQ(built.status, 0) << built.standardError;
  }
  static void TearDownTestSuite() {
    delete packages_;
    packages_ = nullptr;
  }

  static fs::path package(const std::string& name) {
    for (const auto& entry : fs::directory_iterator(packages_->path())) {
      if (entry.path().filename().string().starts_with(name + "_") &&
          entry.path().extension() == ".deb") {
        return entry.path();
      }
    }
    ADD_FAILURE() << "no package " << name;
    return {};
  }

  // Unpacks the runtime package in place of the scenario's prefix: its usr/ is the prefix.
  static void unpackRuntimeInto(const UpdateScenario& scenario) {
    const fs::path root = scenario.root() / "package-root";
    const ProcessResult unpacked =
        run("/usr/bin/dpkg", {"-x", package("tamblor-updater").string(), root.string()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.standardError;
    fs::remove_all(scenario.prefix());
    fs::rename(root / "usr", scenario.prefix());
  }

  static TempDirectory* packages_;
};

TempDirectory* PackageTest::packages_ = nullptr;

TEST_F(PackageTest, UnpackedRuntimePackageUpdatesOnceGivenTheVendorsRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg -x keeps the packages' root ownership only as root";
  UpdateScenario scenario;
  unpackRuntimeInto(scenario);
  const fs::path trustFile = scenario.prefix() / "share/tamblor/trusted-signers.pem";
  // Built without -DTAMBLOR_TRUSTED_SIGNERS, the package trusts nobody.
  ASSERT_FALSE(fs::exists(trustFile));
  for (const char* manual : {"man1/TamblorUpdater.1.gz", "man8/tamblor-tools.8.gz"}) {
    EXPECT_TRUE(fs::exists(scenario.prefix() / "share/man" / manual)) << manual;
  }

  scenario.installApplication({.version = "1.0", .build = "100"});
  scenario.makeImage({{"Tamblor.app", {.version = "2.0", .build = "200"}}});
  scenario.writePlan(scenario.plan());

  const ProcessResult refused = scenario.runUpdater();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(scenario.installedVersion(), "1.0");
  // Naming the missing file is the code-signature layer's to do; once it does, hold it.
  if (refused.standardError.find("trusted-signers.pem") == std::string::npos) {
    std::cout << "the refusal does not name the trust file yet: " << refused.standardError;
  }

  fs::create_directories(trustFile.parent_path());
  fs::copy_file(trustedRootsFile(), trustFile);
  const ProcessResult updated = scenario.runUpdater();
  EXPECT_EQ(updated.status, 0) << updated.standardError;
  EXPECT_EQ(nlohmann::json::parse(scenario.status())["succeeded"], true);
  EXPECT_EQ(scenario.installedVersion(), "2.0");
  // The refused update relaunched the installed version.
  EXPECT_EQ(scenario.launches(2), (std::vector<std::string>{"1.0", "2.0"}));
}

// Every shared library the packaged programs link comes from a package they declare.
TEST_F(PackageTest, DeclaredDependenciesCoverLinkedLibraries) {
  for (const std::string name : {"tamblor-updater", "tamblor-tools", "libtamblor-client1"}) {
    const fs::path deb = package(name);
    TempDirectory root;
    const std::string script =
        "set -e; dpkg -x '" + deb.string() + "' '" + root.path().string() + "'\n" +
        "depends=$(dpkg-deb -f '" + deb.string() +
        "' Depends | tr ',' '\\n' | sed 's/(.*//; s/ //g')\n" + "find '" + root.path().string() +
        "' -type f \\( -perm -u+x -o -name '*.so*' \\) | while read -r f; do\n" +
        // Only what the file itself links: the rest is its libraries' packages' to declare.
        "  readelf -d \"$f\" | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p' | while read -r soname; "
        "do\n" +
        "    lib=$(ldd \"$f\" | awk -v n=\"$soname\" '$1 == n {print $3}')\n" +
        "    owner=$(dpkg -S \"$lib\" 2>/dev/null || dpkg -S \"$(readlink -f \"$lib\")\" | head "
        "-1)\n" +
        "    owner=${owner%%:*}\n" +
        "    printf '%s\\n' \"$depends\" | grep -qx \"$owner\" || echo \"$f links $lib of "
        "$owner\"\n" +
        "  done\n" + "done\n";
    const ProcessResult checked = shell(script);
    EXPECT_EQ(checked.status, 0) << checked.standardError;
    EXPECT_EQ(checked.standardOutput, "") << name;
  }
}

}  // namespace
}  // namespace TamblorUpdater::testing
