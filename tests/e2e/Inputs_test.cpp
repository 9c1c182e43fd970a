// What the updater is given from outside (its command line, the plan, Info.plists, the
// tools' reports) and the outcomes no other test reaches, through the real updater.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TamblorUpdater/Verification.h"
#include "tests/support/FailedRun.h"
#include "tests/support/TracedUpdate.h"
#include "tests/support/UpdateScenario.h"

namespace TamblorUpdater::testing {
namespace {

namespace fs = std::filesystem;

bool isOneLine(const std::string& text) {
  return !text.empty() && text.find('\n') == text.size() - 1;
}

// The Info.plist of the spec in single quotes throughout, after a byte-order mark.
std::string singleQuotedInfoPlist(const BundleSpec& spec) {
  std::string xml = infoPlistXml(spec);
  xml.erase(0, xml.find("<dict>"));
  return "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?>\n"
         "<!DOCTYPE plist PUBLIC '-//Apple//DTD PLIST 1.0//EN' "
         "'http://www.apple.com/DTDs/PropertyList-1.0.dtd'>\n<plist version='1.0'>\n" +
         xml;
}

std::vector<std::string> signArguments(const platform::SigningIdentity& identity,
                                       const fs::path& bundle) {
  std::vector<std::string> arguments = {"sign", "--key", identity.privateKey.string(), "--cert",
                                        identity.certificate.string()};
  if (identity.chain) {
    arguments.push_back("--chain");
    arguments.push_back(identity.chain->string());
  }
  arguments.push_back(bundle.string());
  return arguments;
}

// The installed app and the image's app both have single-quoted Info.plists with a
// byte-order mark: the updater reads both, the launch tool starts the new one, and the
// signing tool signs and shows it.
TEST(InputsTest, InfoPlistsInSingleQuotesAfterAByteOrderMarkAreReadByEveryTool) {
  UpdateScenario scenario;
  const fs::path codesign = scenario.prefix() / "bin/tamblor-codesign";
  fs::copy_file(TAMBLOR_BUILD_DIR "/bin/tamblor-codesign", codesign);

  scenario.installApplication(kInstalled);
  writeFile(scenario.target() / "Contents/Info.plist", singleQuotedInfoPlist(kInstalled));
  signBundle(scenario.target());

  std::string shown;
  scenario.makeImage({{"Tamblor.app", kUpdate}}, developerIdentity(), [&](const fs::path& app) {
    writeFile(app / "Contents/Info.plist", singleQuotedInfoPlist(kUpdate));
    const ProcessResult signing = run(codesign, signArguments(developerIdentity(), app));
    EXPECT_EQ(signing.status, 0) << signing.standardError;
    const ProcessResult showing = run(codesign, {"show", app.string()});
    EXPECT_EQ(showing.status, 0) << showing.standardError;
    shown = showing.standardOutput;
  });
  EXPECT_NE(shown.find("com.tamblor.app"), std::string::npos) << shown;
  EXPECT_NE(shown.find(kTestTeamIdentifier), std::string::npos) << shown;
  scenario.writePlan(scenario.plan());

  const ProcessResult result = scenario.runUpdater();

  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(scenario.installedVersion(), "2.0");
  EXPECT_EQ(scenario.launches(1), std::vector<std::string>{"2.0"});
}

// A binary Info.plist, which may hold any character in its texts.
std::string binaryInfoPlist(const BundleSpec& spec) {
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "CFBundleExecutable", plist_new_string(spec.executableName.c_str()));
  plist_dict_set_item(root, "CFBundleIdentifier", plist_new_string(spec.identifier.c_str()));
  plist_dict_set_item(root, "CFBundleShortVersionString", plist_new_string(spec.version.c_str()));
  plist_dict_set_item(root, "CFBundleVersion", plist_new_string(spec.build.c_str()));
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  plist_free(root);
  std::string binary(bytes, length);
  std::free(bytes);
  return binary;
}

// Texts from an Info.plist reach the report with their control characters escaped.
TEST(InputsTest, ControlCharactersFromInfoPlistsAreShownEscaped) {
  const std::string c0 = "\nsecond line\x1B[31m\x07\x7F";
  const std::string c0Shown = "\\nsecond line\\u001B[31m\\u0007\\u007F";
  const struct {
    const char* name;
    std::function<void(UpdateScenario&)> arrange;
    std::string line;
  } cases[] = {
      {"unsigned candidate's version",
       [&](UpdateScenario& s) {
         s.makeImage({{"Tamblor.app", kUpdate}}, developerIdentity(), [&](const fs::path& app) {
           writeFile(app / "Contents/Info.plist",
                     binaryInfoPlist({.version = "9.9" + c0, .build = "200"}));
           fs::remove_all(app / "Contents/_CodeSignature");
         });
       },
       "Version does not match the feed (expected 2.0, found 9.9" + c0Shown + ")."},
      {"candidate's build, in XML",
       [&](UpdateScenario& s) {
         s.makeImage({{"Tamblor.app", kUpdate}}, developerIdentity(), [&](const fs::path& app) {
           writeFile(app / "Contents/Info.plist",
                     infoPlistXml({.version = "2.0", .build = "2&#10;&#x9B;2J&#x2028;&#x85;\t"}));
         });
       },
       "Build number does not match the feed (expected 200, found "
       "2\\n\\u009B2J\\u2028\\u0085\\t)."},
      {"installed app's identifier",
       [&](UpdateScenario& s) {
         s.installApplication(kInstalled);
         writeFile(s.target() / "Contents/Info.plist",
                   binaryInfoPlist({.identifier = "com.other" + c0}));
         testing::signBundle(s.target(), developerIdentity(), std::string("com.other"));
       },
       "Bundle identifier does not match (expected com.tamblor.app, found com.other" + c0Shown +
           ")."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateScenario s;
    s.installApplication(kInstalled);
    s.makeImage({{"Tamblor.app", kUpdate}});
    c.arrange(s);
    s.writePlan(s.plan());

    const ProcessResult result = s.runUpdater();

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standardError,
              "TamblorUpdater: The update application is invalid: " + c.line + "\n");
    EXPECT_TRUE(isOneLine(result.standardError)) << result.standardError;
    EXPECT_EQ(result.standardError.find('\x1B'), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(s.status())["message"],
              "Tamblor update failed: The update application is invalid: " + c.line);
  }
}

// A member the updater does not read may hold any valid JSON, numbers beyond a double's
// range included.
// Every program, the updater included, answers --help with its usage and --version with
// its version, on standard output, and exits 0.
TEST(InputsTest, EveryProgramAnswersHelpAndVersion) {
  const fs::path build = TAMBLOR_BUILD_DIR;
  for (const fs::path& program :
       {build / "bin/TamblorUpdater", build / "bin/tamblor-codesign", build / "bin/tamblor-release",
        build / "bin/tamblor-fetch", build / "libexec/tamblor/hdiutil",
        build / "libexec/tamblor/ditto", build / "libexec/tamblor/open"}) {
    const std::string name = program.filename();
    SCOPED_TRACE(name);
    const ProcessResult help = run(program, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.standardOutput.starts_with("usage: " + name + " ")) << help.standardOutput;
    EXPECT_NE(help.standardOutput.find("--version"), std::string::npos);
    EXPECT_EQ(help.standardError, "");
    const ProcessResult version = run(program, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.standardOutput.starts_with(name + " ")) << version.standardOutput;
    EXPECT_TRUE(isOneLine(version.standardOutput)) << version.standardOutput;
  }
  // Anywhere else on the updater's command line they are words it ignores, and a command
  // line it cannot run gets the one sentence it always got.
  const ProcessResult withPlan = run(build / "bin/TamblorUpdater", {"--help", "--plan", "p"});
  EXPECT_EQ(withPlan.status, 1);
  EXPECT_EQ(withPlan.standardOutput, "");
  EXPECT_EQ(withPlan.standardError, "TamblorUpdater: The updater received invalid arguments.\n");
}

TEST(InputsTest, PlanMembersTheUpdaterDoesNotReadAreIgnored) {
  UpdateScenario scenario;
  scenario.installApplication(kInstalled);
  scenario.makeImage({{"Tamblor.app", kUpdate}});
  scenario.writePlan(scenario.plan());
  std::string plan = readFile(scenario.planPath());
  plan.insert(plan.rfind('}'), R"(, "x": 1e400, "y": {"z": [-1e999, "\u0000"]})");
  writeFile(scenario.planPath(), plan);

  const ProcessResult result = scenario.runUpdater();

  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(scenario.installedVersion(), "2.0");
}

// Before a plan is loaded nothing is written and nothing relaunched: one line and exit 1.
// One case of each kind; the argument and plan grammars have their tables in the unit
// tests (Driver_test, Plan_test).
TEST(InputsTest, BadArgumentsAndPlansEndTheRunWithOneLineAndNoTrace) {
  const struct {
    const char* name;
    std::function<std::vector<std::string>(const UpdateScenario&)> arguments;
    std::function<void(const UpdateScenario&)> arrange;
    std::string line;  // the exact line, or its beginning when it ends in "..."
  } cases[] = {
      {"no parent",
       [](auto& s) {
         return std::vector<std::string>{"--plan", s.planPath().string()};
       },
       {},
       "TamblorUpdater: The updater received invalid arguments.\n"},
      {"missing plan",
       [](auto& s) {
         return std::vector<std::string>{"--plan", (s.root() / "missing.json").string(),
                                         "--parent-pid", "4242"};
       },
       {},
       "TamblorUpdater: ..."},
      {"plan that is not JSON",
       [](auto& s) {
         return std::vector<std::string>{"--plan", s.planPath().string(), "--parent-pid", "4242"};
       },
       [](auto& s) { writeFile(s.planPath(), "{\"dmgPath\": \"x\",\n\"\x1B[2J"); },
       "TamblorUpdater: Cannot decode the install plan ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateScenario s;
    s.installApplication(kInstalled);
    s.makeImage({{"Tamblor.app", kUpdate}});
    s.writePlan(s.plan());
    if (c.arrange) c.arrange(s);
    const auto installedBefore = snapshot(s.target());

    const ProcessResult result = run(s.prefix() / "bin/TamblorUpdater", c.arguments(s));

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standardOutput, "");
    if (c.line.ends_with("...")) {
      EXPECT_TRUE(result.standardError.starts_with(c.line.substr(0, c.line.size() - 3)))
          << result.standardError;
    } else {
      EXPECT_EQ(result.standardError, c.line);
    }
    EXPECT_TRUE(isOneLine(result.standardError)) << result.standardError;
    EXPECT_EQ(result.standardError.find('\x1B'), std::string::npos);
    EXPECT_FALSE(fs::exists(s.statusPath()));
    EXPECT_EQ(s.launches(0), std::vector<std::string>{});
    EXPECT_EQ(snapshot(s.target()), installedBefore);
    EXPECT_TRUE(fs::exists(s.image()));
    EXPECT_FALSE(s.imageMounted());
  }
}

// The update run under the tracer, which breaks the bundle once it has been swapped in
// and, when asked, removes the backup too: held at the first call the updater makes after
// renaming the previous application to its backup name, before it validates the result.
ProcessResult runBreakingTheSwappedInBundle(const UpdateScenario& s, bool removeBackup) {
  const auto renamedToBackup = std::make_shared<bool>(false);
  const Injection breakIt{
      .key = {},
      .matches =
          [renamedToBackup](const FileSystemCall& call) {
            if (call.role != "TamblorUpdater") return false;
            if (*renamedToBackup) return true;
            *renamedToBackup = call.name.starts_with("rename") &&
                               call.detail.find("-> <scenario>/Applications/.Tamblor-backup-") !=
                                   std::string::npos;
            return false;
          },
      .action = Injection::Action::runFirst,
      .error = 0,
      .before =
          [&s, removeBackup] {
            std::ofstream(s.target() / "Contents/Resources/readme.txt", std::ios::app)
                << "tampered\n";
            if (!removeBackup) return;
            for (const auto& entry : fs::directory_iterator(s.applications())) {
              if (entry.path().filename().string().starts_with(".Tamblor-backup-")) {
                fs::remove_all(entry.path());
              }
            }
          },
  };
  const UpdateRun run = runTracedUpdate(s, {breakIt});
  EXPECT_EQ(run.trace.injected.size(), 1u);
  return {.status = run.trace.status,
          .standardOutput = readFile(s.root() / "updater.out"),
          .standardError = run.standardError};
}

// The bundle swapped in fails its validation: the previous application goes back, or,
// when its backup has gone meanwhile, none is left; either way the line says why.
TEST(InputsTest, APostSwapValidationFailurePutsThePreviousApplicationBackIfItCan) {
  const struct {
    const char* name;
    bool removeBackup;
    std::vector<std::string> launches;
  } cases[] = {
      {"with its backup", false, {"1.0"}},
      {"without a backup", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateScenario s;
    s.installApplication(kInstalled);
    s.makeImage({{"Tamblor.app", kUpdate}});
    s.writePlan(s.plan());

    const ProcessResult result = runBreakingTheSwappedInBundle(s, c.removeBackup);

    expectFailedRunKeptEverything(
        s, result, "The update application is invalid: Code signature validation failed: ...");
    if (c.removeBackup) {
      EXPECT_FALSE(fs::exists(s.target()));
    } else {
      EXPECT_EQ(s.installedVersion(), "1.0");
      EXPECT_NO_THROW(validateApplication(s.target(), "com.tamblor.app", kTestTeamIdentifier));
    }
    EXPECT_EQ(s.launches(c.launches.size()), c.launches);
  }
}

// The real disk-image tool reports no device; a stand-in that does shows that the image
// is detached by that device, not by its mount point.
TEST(InputsTest, DetachesByTheDeviceTheToolReported) {
  UpdateScenario s;
  s.installApplication(kInstalled);
  s.makeImage({{"Tamblor.app", kUpdate}});
  s.writePlan(s.plan());
  fs::copy_file(TAMBLOR_BUILD_DIR "/libexec/tamblor/hdiutil",
                s.prefix() / "libexec/tamblor/hdiutil.real");
  const fs::path log = s.root() / "hdiutil.log";
  s.replaceTool("hdiutil", R"sh(
here=$(dirname "$0")
echo "$*" >> ')sh" + log.string() +
                               R"sh('
case "$1" in
attach)
  "$here/hdiutil.real" "$@" > "$here/attach.report" || exit 1
  sed 's|<key>mount-point</key>|<key>dev-entry</key><string>/dev/tamblor-test-device</string>&|' \
    "$here/attach.report"
  ;;
detach)
  [ "$2" = /dev/tamblor-test-device ] || { echo "unknown device $2" >&2; exit 1; }
  mountPoint=$(grep -A1 '<key>mount-point</key>' "$here/attach.report" | tail -n1 |
               sed 's|.*<string>\(.*\)</string>.*|\1|')
  exec "$here/hdiutil.real" detach "$mountPoint"
  ;;
esac
)sh");

  const ProcessResult result = s.runUpdater();

  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(s.installedVersion(), "2.0");
  const std::string calls = readFile(log);
  EXPECT_NE(calls.find("\ndetach /dev/tamblor-test-device\n"), std::string::npos) << calls;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 2) << calls;
  EXPECT_FALSE(s.imageMounted());
}

}  // namespace
}  // namespace TamblorUpdater::testing
