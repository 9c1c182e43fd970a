#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TamblorUpdater/Plan.h"
#include "TamblorUpdater/Subprocess.h"
#include "tests/support/Bundles.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestPki.h"
#include "tests/support/Volumes.h"

namespace TamblorUpdater::testing {

// The update most tests make: Tamblor 1.0 installed, 2.0 in the image.
inline const BundleSpec kInstalled{.version = "1.0", .build = "100"};
inline const BundleSpec kUpdate{.version = "2.0", .build = "200"};

// One update as the application would set it up, in a temporary folder of its own: an
// installation prefix holding copies of the built updater and tools with the test PKI's
// root as its only trusted signer, an Applications folder with Tamblor 1.0 installed
// and signed, and a disk image of Tamblor 2.0 with a plan that names it.
class UpdateScenario {
 public:
  UpdateScenario();
  ~UpdateScenario();

  std::filesystem::path prefix() const { return root_ / "prefix"; }
  std::filesystem::path applications() const { return root_ / "Applications"; }
  std::filesystem::path target() const { return applications() / "Tamblor.app"; }
  std::filesystem::path image() const { return root_ / "Downloads/Tamblor-2.0.dmg"; }
  std::filesystem::path planPath() const { return root_ / "plan.json"; }
  std::filesystem::path statusPath() const { return root_ / "status/status.json"; }
  const std::filesystem::path& root() const { return root_.path(); }

  // A signed bundle.
  void makeSignedBundle(const std::filesystem::path& at, const BundleSpec& spec,
                        const platform::SigningIdentity& identity = developerIdentity());
  // Replaces the installed application.
  void installApplication(const BundleSpec& spec,
                          const platform::SigningIdentity& identity = developerIdentity());
  // Makes the disk image from a folder holding these signed bundles, by relative path.
  // afterSigning may change a bundle once it is signed.
  void makeImage(const std::vector<std::pair<std::string, BundleSpec>>& bundles,
                 const platform::SigningIdentity& identity = developerIdentity(),
                 const std::function<void(const std::filesystem::path&)>& afterSigning = {});

  // A plan for the current image, with its checksum.
  InstallPlan plan() const;
  void writePlan(const InstallPlan& plan) const;
  void writePlan(const InstallPlan& plan, const std::filesystem::path& at) const;

  // Puts a shell script in the place of one of the prefix's tools.
  void replaceTool(const std::string& name, const std::string& script) const;

  // Puts the updater built for tests only in the prefix's place: TAMBLOR_TEST_SHORT_DEADLINE
  // in its environment makes one of its deadlines five seconds
  // (support/ShortToolDeadlines.cpp).
  void useShortDeadlineUpdater() const;

  // Runs the prefix's updater with the plan and a parent that is already gone.
  ProcessResult runUpdater() const;
  ProcessResult runUpdater(pid_t parent) const;
  // Runs it under a wrapper command line, such as env with a variable.
  ProcessResult runUpdaterUnder(const std::vector<std::string>& wrapper) const;
  ProcessResult runUpdaterUnder(const std::vector<std::string>& wrapper, pid_t parent) const;

  // The shell command with which an application of this scenario reports its launch, in
  // the order launches() reads: the first thing its executable does. The executables of
  // the scenario's bundles run it unless the spec brings its own.
  std::string reportLaunch(const std::string& version) const;

  // The versions the launched applications reported: once at least `expected` have, and
  // every application of the scenario still running has reported (all an updater that
  // has ended launched, so that a launch beyond the expected ones is seen too).
  std::vector<std::string> launches(size_t expected) const;

  std::string installedVersion() const;
  std::string status() const;
  // The staging copies and backups in the Applications folder.
  std::vector<std::string> leftovers() const;
  bool imageMounted() const;

 private:
  TempDirectory root_;
};

// A scenario of the update from kInstalled to kUpdate, its plan written.
std::unique_ptr<UpdateScenario> makeReadyScenario();

// Run as root, gives the scenario's folder and everything in it to nobody (65534) and
// returns the words that run the command after them as nobody, without supplementary
// groups. Run as another user, changes nothing and returns no words: the command runs as
// that user.
std::vector<std::string> asNobody(const UpdateScenario& scenario);

// Every item under a folder, by relative path: a file's contents, a link's target, or
// "<dir>"; empty when nothing is there.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

// A process identifier that belonged to a process that has exited and been reaped.
pid_t exitedProcessIdentifier();

// True once the process has ended (gone, or only left for whoever adopted it to reap);
// false when it still runs a minute on.
bool processEnds(pid_t pid);

}  // namespace TamblorUpdater::testing
