// The disk image from its checksum to its mount, and the copy out of it, through the real
// updater and tools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/UpdateScenario.h"

namespace TamblorUpdater::testing {
namespace {

namespace fs = std::filesystem;

const BundleSpec kInstalled{.version = "1.0", .build = "100"};
const BundleSpec kUpdate{.version = "2.0", .build = "200"};

// Runs the updater with a budget of processor time, so that a regression that reads an
// endless file ends with a signal instead of keeping a core busy for ever.
ProcessResult runWithProcessorBudget(const UpdateScenario& scenario) {
  return scenario.runUpdaterUnder({"/usr/bin/prlimit", "--cpu=30", "--"});
}

// The image's name is given to another validly signed 2.0 between the checksum and the
// mount, as whoever can write to the download folder could do: the update installed is
// still the one whose bytes were checked.
TEST(ImageAndCopy, TheImageMountedIsTheImageWhoseChecksumWasChecked) {
  UpdateScenario scenario;
  scenario.installApplication(kInstalled);
  BundleSpec swapped = kUpdate;
  swapped.executable =
      "#!/bin/sh\necho swapped >> '" + (scenario.root() / "launches.log").string() + "'\n";
  scenario.makeImage({{"Tamblor.app", swapped}});
  const fs::path other = scenario.root() / "Downloads/other.dmg";
  fs::rename(scenario.image(), other);
  scenario.makeImage({{"Tamblor.app", kUpdate}});
  scenario.writePlan(scenario.plan());
  const fs::path tools = scenario.prefix() / "libexec/tamblor";
  fs::copy_file(tools / "hdiutil", tools / "hdiutil-real");
  scenario.replaceTool("hdiutil", "if [ \"$1\" = attach ]; then mv -f '" + other.string() + "' '" +
                                      scenario.image().string() + "' || exit 9; fi\n" + "exec '" +
                                      (tools / "hdiutil-real").string() + "' \"$@\"\n");

  const ProcessResult result = scenario.runUpdater();

  EXPECT_EQ(result.status, 0) << result.stderr;
  EXPECT_FALSE(fs::exists(other));  // the stand-in did swap the name
  EXPECT_EQ(scenario.installedVersion(), "2.0");
  EXPECT_EQ(readFile(scenario.target() / "Contents/MacOS/Tamblor").find("swapped"),
            std::string::npos);
  EXPECT_EQ(scenario.launches(1), std::vector<std::string>{"2.0"});
  EXPECT_EQ(scenario.leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(scenario.imageMounted());
}

// Only a regular file is an image: a device or a FIFO fails the checksum gate at once
// rather than being read for ever, or waited on.
TEST(ImageAndCopy, AnImageThatIsNotARegularFileFailsTheChecksumGateAtOnce) {
  const struct {
    const char* name;
    std::function<fs::path(const UpdateScenario&)> make;
  } cases[] = {
      {"a device", [](const UpdateScenario&) { return fs::path("/dev/zero"); }},
      {"a FIFO",
       [](const UpdateScenario& s) {
         const fs::path fifo = s.root() / "Downloads/Tamblor-2.0.fifo.dmg";
         EXPECT_EQ(mkfifo(fifo.c_str(), 0644), 0);
         return fifo;
       }},
      {"a link to a device",
       [](const UpdateScenario& s) {
         const fs::path link = s.root() / "Downloads/Tamblor-2.0.link.dmg";
         fs::create_symlink("/dev/urandom", link);
         return link;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateScenario s;
    s.installApplication(kInstalled);
    const fs::path image = c.make(s);
    InstallPlan plan = s.plan();
    plan.dmgPath = image.string();
    s.writePlan(plan);
    const auto installedBefore = snapshot(s.target());

    const ProcessResult result = runWithProcessorBudget(s);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.stdout, "");
    EXPECT_EQ(result.stderr, "TamblorUpdater: read " + image.string() + ": not a regular file\n");
    if (fs::exists(s.statusPath())) {
      const auto status = nlohmann::json::parse(s.status());
      EXPECT_EQ(status["succeeded"], false);
      EXPECT_EQ(status["message"],
                "Tamblor update failed: read " + image.string() + ": not a regular file");
    } else {
      ADD_FAILURE() << "no status written";
    }
    EXPECT_EQ(mountsOf(image), std::vector<fs::path>{});
    EXPECT_EQ(snapshot(s.target()), installedBefore);
    EXPECT_EQ(s.launches(1), std::vector<std::string>{"1.0"});
  }
}

}  // namespace
}  // namespace TamblorUpdater::testing
