// The Debian packages as a user gets them: built by cpack from this build, the runtime
// package unpacked into a temporary root, and a real update run with its updater.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "TamblorUpdater/ScopeGuard.h"
#include "tests/support/ToolFailure.h"
#include "tests/support/UpdateScenario.h"

namespace TamblorUpdater::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kBuildDir = TAMBLOR_BUILD_DIR;

const std::vector<std::string> kPackages = {"tamblor-updater", "tamblor-tools",
                                            "libtamblor-client1", "libtamblor-client-dev"};

ProcessResult shell(const std::string& script) { return run("/bin/sh", {"-c", script}); }

// A value from the build's CMake cache, such as the cmake that configured it.
std::string cacheEntry(const std::string& name) {
  std::ifstream cache(kBuildDir / "CMakeCache.txt");
  for (std::string line; std::getline(cache, line);) {
    if (line.starts_with(name + ":")) return line.substr(line.find('=') + 1);
  }
  ADD_FAILURE() << "no " << name << " in the build's cache";
  return {};
}

fs::path packageIn(const fs::path& folder, const std::string& name) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(name + "_") &&
        entry.path().extension() == ".deb") {
      return entry.path();
    }
  }
  ADD_FAILURE() << "no package " << name << " in " << folder;
  return {};
}

// The packages this build makes. cpack is the slow part: under ctest the debian_packages
// fixture runs it once for every test here; run alone, the suite runs it once itself.
struct Packages {
  std::optional<TempDirectory> own;
  fs::path folder;
};

class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    packages_ = new Packages();
    if (const char* made = std::getenv("TAMBLOR_TEST_PACKAGES")) {
      packages_->folder = made;
      return;
    }
    packages_->folder = packages_->own.emplace().path();
    const ProcessResult built =
        shell("cd '" + packages_->folder.string() + "' && cpack --config '" +
              (kBuildDir / "CPackConfig.cmake").string() + "' -B . >cpack.log 2>&1" +
              " || { cat cpack.log >&2; exit 1; }");
    ASSERT_EQ(built.status, 0) << built.standardError;
  }
  static void TearDownTestSuite() {
    delete packages_;
    packages_ = nullptr;
  }

  static fs::path package(const std::string& name) { return packageIn(packages_->folder, name); }

  // Unpacks the runtime package in place of the scenario's prefix: its usr/ is the prefix.
  static void unpackRuntimeInto(const UpdateScenario& scenario) {
    const fs::path root = scenario.root() / "package-root";
    const ProcessResult unpacked =
        run("/usr/bin/dpkg", {"-x", package("tamblor-updater").string(), root.string()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.standardError;
    fs::remove_all(scenario.prefix());
    fs::rename(root / "usr", scenario.prefix());
  }

  static Packages* packages_;
};

Packages* PackageTest::packages_ = nullptr;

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
  // One line that names the file the installed updater looked for, under its own prefix.
  expectOneLineFailure("TamblorUpdater", refused);
  const std::string missing =
      "no trusted roots: " + trustFile.string() + ": No such file or directory\n";
  EXPECT_TRUE(refused.standardError.ends_with(missing)) << refused.standardError;

  fs::create_directories(trustFile.parent_path());
  fs::copy_file(trustedRootsFile(), trustFile);
  const ProcessResult updated = scenario.runUpdater();
  EXPECT_EQ(updated.status, 0) << updated.standardError;
  EXPECT_EQ(nlohmann::json::parse(scenario.status())["succeeded"], true);
  EXPECT_EQ(scenario.installedVersion(), "2.0");
  // The refused update relaunched the installed version.
  EXPECT_EQ(scenario.launches(2), (std::vector<std::string>{"1.0", "2.0"}));
}

// The updater package ships the update service: its program, its units (the service
// started from its socket, which the package's scripts enable as debhelper does) and its
// settings, a conffile. The units that the install rules write pass systemd-analyze.
TEST_F(PackageTest, TheUpdaterPackageShipsAndEnablesTheUpdateService) {
  const TempDirectory root;
  const ProcessResult unpacked =
      run("/usr/bin/dpkg-deb", {"-x", package("tamblor-updater").string(), root.path().string()});
  ASSERT_EQ(unpacked.status, 0) << unpacked.standardError;
  for (const char* file :
       {"usr/libexec/tamblor/tamblor-updated", "usr/lib/systemd/system/tamblor-updated.socket",
        "usr/lib/systemd/system/tamblor-updated.service", "etc/tamblor/updated.conf",
        "usr/share/man/man8/tamblor-updated.8.gz"}) {
    EXPECT_TRUE(fs::exists(root.path() / file)) << file;
  }
  EXPECT_NE(readFile(root.path() / "usr/lib/systemd/system/tamblor-updated.service")
                .find("\nExecStart=/usr/libexec/tamblor/tamblor-updated\n"),
            std::string::npos);
  EXPECT_NE(readFile(root.path() / "usr/lib/systemd/system/tamblor-updated.socket")
                .find("\nListenStream=/run/tamblor/updated.sock\n"),
            std::string::npos);
  const TempDirectory control;
  ASSERT_EQ(
      run("/usr/bin/dpkg-deb", {"-e", package("tamblor-updater").string(), control.path().string()})
          .status,
      0);
  EXPECT_EQ(readFile(control.path() / "conffiles"), "/etc/tamblor/updated.conf\n");
  EXPECT_NE(readFile(control.path() / "postinst")
                .find("deb-systemd-helper enable 'tamblor-updated.socket'"),
            std::string::npos);

  const TempDirectory prefix;
  const ProcessResult installed =
      run(cacheEntry("CMAKE_COMMAND"), {"--install", kBuildDir.string(), "--prefix",
                                        prefix.path().string(), "--component", "updater"});
  ASSERT_EQ(installed.status, 0) << installed.standardError;
  const fs::path units = prefix.path() / "lib/systemd/system";
  const ProcessResult verified = run(
      "/usr/bin/env",
      {"MANPATH=" + (prefix.path() / "share/man").string(), "/usr/bin/systemd-analyze", "verify",
       (units / "tamblor-updated.socket").string(), (units / "tamblor-updated.service").string()});
  EXPECT_EQ(verified.status, 0) << verified.standardOutput << verified.standardError;
  EXPECT_EQ(verified.standardError, "");
}

// The tools run the updater package's helpers: installed with the packages it declares,
// tamblor-release makes a release.
TEST_F(PackageTest, ToolsPackageWithWhatItDeclaresMakesARelease) {
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg -x keeps the packages' root ownership only as root";
  const TempDirectory root;
  std::vector<std::string> installed = {"tamblor-tools"};
  const ProcessResult depends =
      run("/usr/bin/dpkg-deb", {"-f", package("tamblor-tools").string(), "Depends"});
  ASSERT_EQ(depends.status, 0) << depends.standardError;
  for (const std::string& name : kPackages) {
    if (depends.standardOutput.find(name + " (") != std::string::npos) installed.push_back(name);
  }
  for (const std::string& name : installed) {
    const ProcessResult unpacked =
        run("/usr/bin/dpkg", {"-x", package(name).string(), root.path().string()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.standardError;
  }
  const fs::path bundle = root / "work/Tamblor.app";
  makeBundle(bundle, {.version = "2.0", .build = "200"});
  const platform::SigningIdentity identity = developerIdentity();
  std::vector<std::string> arguments = {"--key", identity.privateKey.string(), "--cert",
                                        identity.certificate.string()};
  if (identity.chain) arguments.insert(arguments.end(), {"--chain", identity.chain->string()});
  arguments.insert(arguments.end(), {"--anchors", trustedRootsFile().string(), "--output",
                                     (root / "releases").string(), bundle.string()});
  const ProcessResult released = run(root / "usr/bin/tamblor-release", arguments);
  EXPECT_EQ(released.status, 0) << released.standardError;
  EXPECT_TRUE(fs::is_regular_file(root / "releases/Tamblor-2.0.dmg"));
}

// Every shared library the packaged programs link comes from a package they declare.
// Only what each file itself links counts: the rest is its libraries' packages' to declare.
// ldd names the dynamic loader (which code with thread-local data links) by its path.
// dpkg -S reads the whole package database, so it is asked once per library.
constexpr char kUndeclaredLibraries[] = R"sh(
set -e
deb=$1 tree=$2 pairs=$3
dpkg -x "$deb" "$tree"
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*//; s/ //g')
find "$tree" -type f \( -perm -u+x -o -name '*.so*' \) | while read -r f; do
  needed=$(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  ldd "$f" | awk -v needed="$needed" -v f="$f" '
    BEGIN { split(needed, names, "\n"); for (i in names) wanted[names[i]] = 1 }
    $1 in wanted { print $3 "\t" f; next }
    { for (n in wanted) if ($1 ~ ("/" n "$")) print $1 "\t" f }'
done >"$pairs"
cut -f1 "$pairs" | sort -u | while read -r lib; do
  owner=$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$(readlink -f "$lib")" | head -1)
  owner=${owner%%:*}
  printf '%s\n' "$depends" | grep -qx "$owner" ||
    awk -F '\t' -v lib="$lib" -v owner="$owner" '$1 == lib { print $2 " links " lib " of " owner }' "$pairs"
done
)sh";

TEST_F(PackageTest, DeclaredDependenciesCoverLinkedLibraries) {
  for (const std::string name : {"tamblor-updater", "tamblor-tools", "libtamblor-client1"}) {
    const TempDirectory scratch;
    fs::create_directory(scratch / "tree");
    const ProcessResult checked =
        run("/bin/sh", {"-c", kUndeclaredLibraries, "sh", package(name).string(),
                        (scratch / "tree").string(), (scratch / "pairs").string()});
    EXPECT_EQ(checked.status, 0) << checked.standardError;
    EXPECT_EQ(checked.standardOutput, "") << name;
  }
}

// Errors are what Debian's archive rejects; the warnings left are listed in docs/releases.md.
TEST_F(PackageTest, LintianReportsNoErrors) {
  std::vector<std::string> debs;
  for (const std::string& name : kPackages) debs.push_back(package(name).string());
  const std::vector<std::string> options = {"--fail-on", "error"};
  // Run from where the checkout may be: a folder others cannot enter.
  const TempDirectory privateFolder;
  fs::permissions(privateFolder.path(), fs::perms::owner_all);
  const fs::path workingDirectory = fs::current_path();
  ASSERT_EQ(::chdir(privateFolder.path().c_str()), 0);
  const ScopeGuard back([&] {
    std::error_code ignored;
    fs::current_path(workingDirectory, ignored);
  });
  ProcessResult checked;
  if (::geteuid() == 0) {
    // lintian unpacks what it checks and warns when that is done as root: it needs no
    // privilege, so it reads copies of the packages as nobody, from their folder.
    const TempDirectory readable;
    fs::permissions(readable.path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    std::vector<std::string> arguments = {"-C",
                                          readable.path().string(),
                                          "/usr/bin/setpriv",
                                          "--reuid=nobody",
                                          "--regid=nogroup",
                                          "--clear-groups",
                                          "--reset-env",
                                          "/usr/bin/lintian"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    for (const std::string& deb : debs) {
      const fs::path copy = readable / fs::path(deb).filename();
      fs::copy_file(deb, copy);
      fs::permissions(copy, fs::perms::others_read, fs::perm_options::add);
      arguments.push_back(copy.string());
    }
    checked = run("/usr/bin/env", arguments);
  } else {
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), debs.begin(), debs.end());
    checked = run("/usr/bin/lintian", arguments);
  }
  EXPECT_EQ(checked.status, 0) << checked.standardOutput << checked.standardError;
}

// The trust file comes only from the build: none in this build's packages, and in a
// build given the vendor's roots, exactly those roots, readable by all, in the updater's
// package.
TEST_F(PackageTest, OnlyABuildGivenRootsPackagesATrustFile) {
  const std::string trustFile = "./usr/share/tamblor/trusted-signers.pem";
  for (const std::string& name : kPackages) {
    const ProcessResult listed = run("/usr/bin/dpkg-deb", {"--contents", package(name).string()});
    ASSERT_EQ(listed.status, 0) << listed.standardError;
    EXPECT_EQ(listed.standardOutput.find("trusted-signers.pem"), std::string::npos) << name;
  }

  // This project's install rules, configured with the roots; the trust file's component
  // alone is packaged, so nothing needs compiling.
  const TempDirectory work;
  const fs::path roots = work / "vendor roots.pem";
  fs::copy_file(trustedRootsFile(), roots);
  // The packaged file's mode is the package's, not the source file's.
  fs::permissions(roots, fs::perms::owner_read | fs::perms::owner_write);
  const ProcessResult configured = run(
      cacheEntry("CMAKE_COMMAND"),
      {"-S", TAMBLOR_SOURCE_DIR, "-B", (work / "build").string(), "-G",
       cacheEntry("CMAKE_GENERATOR"), "-DCMAKE_MAKE_PROGRAM=" + cacheEntry("CMAKE_MAKE_PROGRAM"),
       "-DCMAKE_CXX_COMPILER=" + cacheEntry("CMAKE_CXX_COMPILER"), "-DTAMBLOR_BUILD_TESTS=OFF",
       "-DTAMBLOR_BUILD_BENCHMARKS=OFF", "-DTAMBLOR_TRUSTED_SIGNERS=" + roots.string()});
  ASSERT_EQ(configured.status, 0) << configured.standardOutput << configured.standardError;
  const ProcessResult packaged =
      run(cacheEntry("CMAKE_CPACK_COMMAND"),
          {"--config", (work / "build/CPackConfig.cmake").string(), "-B",
           (work / "packages").string(), "-D", "CPACK_COMPONENTS_ALL=trust"});
  ASSERT_EQ(packaged.status, 0) << packaged.standardOutput << packaged.standardError;
  const fs::path deb = packageIn(work / "packages", "tamblor-updater");
  ASSERT_FALSE(deb.empty());

  const ProcessResult listed = shell("dpkg-deb --contents '" + deb.string() + "' | awk '$6 == \"" +
                                     trustFile + "\" {print $1, $2}'");
  EXPECT_EQ(listed.standardOutput, "-rw-r--r-- root/root\n") << listed.standardError;
  const ProcessResult contents =
      shell("dpkg-deb --fsys-tarfile '" + deb.string() + "' | tar -xO '" + trustFile + "'");
  ASSERT_EQ(contents.status, 0) << contents.standardError;
  EXPECT_EQ(contents.standardOutput, readFile(roots));
}

}  // namespace
}  // namespace TamblorUpdater::testing
