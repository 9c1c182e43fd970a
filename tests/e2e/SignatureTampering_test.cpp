// Tampered bundles put before the real updater: in the signature folder, in the modes and
// sizes of sealed files, and in the manifest's format. Each must be refused with its own
// reason, leaving the installed application as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "TamblorUpdater/Verification.h"
#include "platform/linux/Cms.h"
#include "tests/support/FailedRun.h"
#include "tests/support/UpdateScenario.h"

namespace TamblorUpdater::testing {
namespace {

namespace fs = std::filesystem;

const std::string kRefused =
    "The update application is invalid: Code signature validation failed: ";

void setMode(const fs::path& path, mode_t mode) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void makeNode(const fs::path& path, mode_t type, dev_t device) {
  fs::remove(path);
  ASSERT_EQ(::mknod(path.c_str(), type | 0644, device), 0) << path << ": " << std::strerror(errno);
}

void makeFifo(const fs::path& path) {
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

// Re-signs the bundle the way signatures were made before the manifest sealed sizes and
// modes: format 1, records sorted by path, signed by the developer.
void signInFormat1(const fs::path& bundle) {
  const fs::path folder = bundle / "Contents/_CodeSignature";
  fs::remove_all(folder);
  std::vector<std::string> records;
  for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
    const std::string path = entry.path().lexically_relative(bundle).string();
    if (entry.is_directory()) {
      records.push_back(path + "\x01" + "d " + path);
    } else {
      records.push_back(path + "\x01" + "f " + path + " " + sha256(entry.path()));
    }
  }
  std::sort(records.begin(), records.end());
  std::string manifest = "tamblor-seal 1\nidentifier com.tamblor.app\n";
  for (const std::string& record : records)
    manifest += record.substr(record.find('\x01') + 1) + "\n";
  writeFile(folder / "manifest", manifest);
  writeFile(folder / "signature", platform::cms::signDetached(manifest, developerIdentity()));
}

struct Case {
  const char* name;
  std::function<void(const fs::path&)> tamper;  // the candidate bundle, once signed
  std::string reason;                           // after kRefused
};

class SignatureTamperingTest : public ::testing::Test {
 protected:
  // Runs the updater with a candidate tampered after signing, in an image of its own,
  // and expects it refused for the reason, with the installed application untouched.
  void expectCandidateRefused(const Case& c) {
    SCOPED_TRACE(c.name);
    UpdateScenario s;
    s.installApplication(kInstalled);
    s.makeImage({{"Tamblor.app", kUpdate}}, developerIdentity(), c.tamper);
    s.writePlan(s.plan());
    const auto installedBefore = snapshot(s.target());

    const ProcessResult result = s.runUpdater();

    // An installed candidate may hold a FIFO that the snapshot would wait on for ever.
    ASSERT_EQ(result.status, 1);
    expectFailedRunKeptEverything(s, result, kRefused + c.reason);
    EXPECT_EQ(snapshot(s.target()), installedBefore);
    EXPECT_NO_THROW(validateApplication(s.target(), "com.tamblor.app", kTestTeamIdentifier));
    EXPECT_EQ(s.launches(1), std::vector<std::string>{"1.0"});
  }
};

TEST_F(SignatureTamperingTest, TamperedCandidatesAreRefused) {
  const auto inSignature = [](const fs::path& bundle, const char* name) {
    return bundle / "Contents/_CodeSignature" / name;
  };
  const Case cases[] = {
      {"extra file in the signature folder",
       [&](const fs::path& b) { writeFile(inSignature(b, "extra"), "x"); },
       "an item is not sealed: Contents/_CodeSignature/extra"},
      {"FIFO in the signature folder", [&](const fs::path& b) { makeFifo(inSignature(b, "pipe")); },
       "an item is not sealed: Contents/_CodeSignature/pipe"},
      {"link to /etc/shadow in the signature folder",
       [&](const fs::path& b) { fs::create_symlink("/etc/shadow", inSignature(b, "shadow")); },
       "an item is not sealed: Contents/_CodeSignature/shadow"},
      {"setuid program in the signature folder",
       [&](const fs::path& b) {
         fs::copy_file(b / "Contents/MacOS/Tamblor", inSignature(b, "Tamblor"));
         setMode(inSignature(b, "Tamblor"), 04755);
       },
       "an item is not sealed: Contents/_CodeSignature/Tamblor"},
      {"execute bit added to a sealed file",
       [](const fs::path& b) { setMode(b / "Contents/Resources/readme.txt", 0744); },
       "a sealed item was modified: Contents/Resources/readme.txt (executable bit)"},
      {"execute bit taken from the executable",
       [](const fs::path& b) { setMode(b / "Contents/MacOS/Tamblor", 0644); },
       "a sealed item was modified: Contents/MacOS/Tamblor (executable bit)"},
      {"sealed file replaced by a FIFO",
       [](const fs::path& b) { makeFifo(b / "Contents/Resources/readme.txt"); },
       "an item is a device, FIFO or socket: Contents/Resources/readme.txt"},
      {"signature in the earlier format", signInFormat1,
       "the signature's format is no longer accepted: manifest format 1; re-sign the bundle "
       "with tamblor-codesign sign"},
  };
  for (const Case& c : cases) expectCandidateRefused(c);
}

// Device nodes need root to be made, and set-ID bits show for sure only on the kernel's
// own mount of the image, which needs root too.
TEST_F(SignatureTamperingTest, DevicesAndSetIdBitsAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making device nodes and mounting by the kernel need root";
  const Case cases[] = {
      {"block device in the signature folder",
       [](const fs::path& b) {
         makeNode(b / "Contents/_CodeSignature/disk", S_IFBLK, ::makedev(7, 0));
       },
       "an item is not sealed: Contents/_CodeSignature/disk"},
      {"sealed file replaced by a character device",
       [](const fs::path& b) {
         makeNode(b / "Contents/Resources/readme.txt", S_IFCHR, ::makedev(1, 3));
       },
       "an item is a device, FIFO or socket: Contents/Resources/readme.txt"},
      {"setuid bit on the sealed executable",
       [](const fs::path& b) { setMode(b / "Contents/MacOS/Tamblor", 04755); },
       "an item carries a setuid, setgid or sticky bit: Contents/MacOS/Tamblor"},
      {"setgid bit on a sealed folder",
       [](const fs::path& b) { setMode(b / "Contents/MacOS", 02755); },
       "an item carries a setuid, setgid or sticky bit: Contents/MacOS"},
  };
  for (const Case& c : cases) expectCandidateRefused(c);
}

// A sealed file grown into a huge sparse file on the installed application: refused by
// the installed-application gate from its size, without reading it.
TEST_F(SignatureTamperingTest, InstalledFileGrownHugeIsRefusedBySize) {
  UpdateScenario s;
  s.installApplication(kInstalled);
  s.makeImage({{"Tamblor.app", kUpdate}});
  s.writePlan(s.plan());
  const fs::path readme = s.target() / "Contents/Resources/readme.txt";
  const std::uintmax_t hugeSize = std::uintmax_t{20} << 30;
  fs::resize_file(readme, hugeSize);

  const ProcessResult result = s.runUpdater();

  expectFailedRunKeptEverything(
      s, result, kRefused + "a sealed item was modified: Contents/Resources/readme.txt (size)");
  EXPECT_EQ(s.installedVersion(), "1.0");
  EXPECT_EQ(s.launches(1), std::vector<std::string>{"1.0"});
  EXPECT_EQ(fs::file_size(readme), hugeSize);
}

}  // namespace
}  // namespace TamblorUpdater::testing
