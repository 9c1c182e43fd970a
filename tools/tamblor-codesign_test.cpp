/*
 * Runs the installed tamblor-codesign through the shell and checks its exit status and combined
 * output. A round trip signs a bundle twice, verifies and shows it, then verifies against other
 * anchors and after an edit. Another test signs with --identifier and a team-less identity and
 * reads the nested helper's identity. The last makes signing fail on items that cannot be sealed,
 * checks that the earlier manifest survives and that verify passes once the item is gone, and
 * checks that bad usage gives one usage line and status 1.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/Bundles.h"
#include "tests/support/InstalledPrefix.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestPki.h"

namespace TamblorUpdater {
namespace {

namespace fs = std::filesystem;
using testing::TempDirectory;

struct Outcome {
  // Stays -1 when popen fails or the tool does not exit normally, so it never matches an expected
  // 0 or 1.
  int status = -1;
  std::string output;  // standard output and standard error together
};

// An installation of the built tool whose trust file holds the test root: the tool
// finds its trust file beside its own executable.
fs::path installedTool() {
  // Built once, on first use, and shared by every test in the process.
  static const testing::InstalledPrefix prefix({"bin/tamblor-codesign"});
  return prefix.path() / "bin/tamblor-codesign";
}

// Runs the tool with the arguments (temporary paths and fixed words only).
Outcome codesign(const std::vector<std::string>& arguments) {
  // Each word is wrapped in single quotes so spaces pass through the shell; a quote inside an
  // argument would end the quoting early.
  std::string command = "'" + installedTool().string() + "'";
  for (const std::string& argument : arguments) command += " '" + argument + "'";
  // Standard error joins the pipe, so failure messages land in output beside anything printed to
  // standard output.
  command += " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  Outcome outcome;
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
    outcome.output.append(buffer, got);
  // pclose returns the wait status; a tool ended by a signal gives -1.
  const int wait = ::pclose(pipe);
  outcome.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
  return outcome;
}

// The bundle operand and any --identifier are left for the caller to append.
std::vector<std::string> signArguments(const platform::SigningIdentity& identity) {
  std::vector<std::string> arguments = {"sign", "--key", identity.privateKey.string(), "--cert",
                                        identity.certificate.string()};
  if (identity.chain) {
    arguments.push_back("--chain");
    arguments.push_back(identity.chain->string());
  }
  return arguments;
}

TEST(CodesignToolTest, SignVerifyShowRoundTrip) {
  const TempDirectory directory;
  const fs::path bundle = directory / "Tamblor.app";
  testing::makeBundle(bundle);
  // A relative link that stays within the bundle, unlike the outside link that is refused later.
  fs::create_symlink("../MacOS/Tamblor", bundle / "Contents/Resources/launcher");
  // Names whose walk order is not their bytewise order ("-" and "." come before "/").
  testing::writeFile(bundle / "Contents/Resources/a/x", "x");
  testing::writeFile(bundle / "Contents/Resources/a-b", "a-b");
  testing::writeFile(bundle / "Contents/Resources/a.b/y", "y");

  std::vector<std::string> sign = signArguments(testing::developerIdentity());
  sign.push_back(bundle.string());
  // The message after << is built only on failure, and building it runs the tool a second time to
  // obtain its output.
  ASSERT_EQ(codesign(sign).status, 0) << codesign(sign).output;
  // Signing again replaces the signature.
  ASSERT_EQ(codesign(sign).status, 0);

  const Outcome verified = codesign({"verify", bundle.string()});
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(verified.output, "");
  const Outcome shown = codesign({"show", bundle.string()});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.output, "Identifier=com.tamblor.app\nTeamIdentifier=TAMBLORT01\n");

  // Other anchors: the same signature is not trusted.
  const Outcome untrusted =
      codesign({"verify", "--anchors", testing::untrustedRootsFile().string(), bundle.string()});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_EQ(untrusted.output, "tamblor-codesign: " + bundle.string() +
                                  ": the signing certificate does not chain to a trusted root: "
                                  "unable to get local issuer certificate\n");

  // The edit changes the file's size, which verify names as the reason.
  testing::writeFile(bundle / "Contents/Resources/readme.txt", "changed");
  const Outcome changed = codesign({"verify", bundle.string()});
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(changed.output,
            "tamblor-codesign: " + bundle.string() +
                ": a sealed item was modified: Contents/Resources/readme.txt (size)\n");
}

TEST(CodesignToolTest, IdentifierOptionAndNestedBundles) {
  const TempDirectory directory;
  const fs::path bundle = directory / "Tamblor.app";
  testing::makeBundle(bundle);
  // The helper is sealed along with the outer bundle: show reports its own identifier, not the
  // --identifier override, and verify of the outer bundle still passes.
  testing::makeBundle(bundle / "Contents/Frameworks/Helper.app",
                      {.identifier = "com.tamblor.helper",
                       .version = "1",
                       .build = "1",
                       .executableName = "Helper",
                       .executable = {}});
  std::vector<std::string> sign = signArguments(testing::noTeamIdentity());
  sign.insert(sign.end(), {"--identifier", "com.tamblor.custom", bundle.string()});
  ASSERT_EQ(codesign(sign).status, 0);
  EXPECT_EQ(codesign({"show", bundle.string()}).output,
            "Identifier=com.tamblor.custom\nTeamIdentifier=not set\n");
  EXPECT_EQ(codesign({"show", (bundle / "Contents/Frameworks/Helper.app").string()}).output,
            "Identifier=com.tamblor.helper\nTeamIdentifier=not set\n");
  EXPECT_EQ(codesign({"verify", bundle.string()}).status, 0);
}

TEST(CodesignToolTest, RefusesWhatCannotBeSealedAndBadUsage) {
  const TempDirectory directory;
  const fs::path bundle = directory / "Tamblor.app";
  testing::makeBundle(bundle);
  std::vector<std::string> sign = signArguments(testing::developerIdentity());
  sign.push_back(bundle.string());
  ASSERT_EQ(codesign(sign).status, 0);
  // Kept to show that each refused sign leaves the earlier signature byte for byte.
  const std::string manifest = testing::readFile(bundle / "Contents/_CodeSignature/manifest");

  const fs::path resources = bundle / "Contents/Resources";
  const struct {
    const char* name;
    std::function<void()> add;
    std::function<void()> remove;
    std::string reason;
  } cases[] = {
      {"link leading outside", [&] { fs::create_symlink("/etc/passwd", resources / "outside"); },
       [&] { fs::remove(resources / "outside"); },
       (resources / "outside").string() + ": the link leads outside the bundle"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo((resources / "pipe").c_str(), 0644), 0); },
       [&] { fs::remove(resources / "pipe"); },
       (resources / "pipe").string() + ": cannot seal a special file"},
      {"setuid file", [&] { ::chmod((resources / "readme.txt").c_str(), 04644); },
       [&] { ::chmod((resources / "readme.txt").c_str(), 0644); },
       (resources / "readme.txt").string() +
           ": cannot seal an item with a setuid, setgid or sticky bit"},
      {"sticky folder", [&] { ::chmod(resources.c_str(), 01755); },
       [&] { ::chmod(resources.c_str(), 0755); },
       resources.string() + ": cannot seal an item with a setuid, setgid or sticky bit"},
  };
  for (const auto& testCase : cases) {
    // Each case adds its item, expects sign to fail with status 1 and the exact reason, then
    // removes the item and expects the untouched signature to verify again, so the next case
    // starts from a valid bundle.
    testCase.add();
    const Outcome refused = codesign(sign);
    EXPECT_EQ(refused.status, 1) << testCase.name;
    EXPECT_EQ(refused.output, "tamblor-codesign: sign " + testCase.reason + "\n") << testCase.name;
    // The earlier signature stays as it was.
    EXPECT_EQ(testing::readFile(bundle / "Contents/_CodeSignature/manifest"), manifest)
        << testCase.name;
    testCase.remove();
    EXPECT_EQ(codesign({"verify", bundle.string()}).status, 0) << testCase.name;
  }

  // The temporary directory holds a bundle but is not one itself.
  const Outcome notBundle = codesign({"verify", directory.path().string()});
  EXPECT_EQ(notBundle.status, 1);
  EXPECT_NE(notBundle.output.find("not a bundle"), std::string::npos) << notBundle.output;

  // In order: no command, no operand, an unknown command, sign without its required options,
  // --anchors taking the bundle as its value and so leaving no operand, and an option show does
  // not accept.
  for (const std::vector<std::string>& usage : {std::vector<std::string>{},
                                                {"verify"},
                                                {"frobnicate", bundle.string()},
                                                {"sign", bundle.string()},
                                                {"verify", "--anchors", bundle.string()},
                                                {"show", "--key", "k", bundle.string()}}) {
    const Outcome outcome = codesign(usage);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.output.starts_with("tamblor-codesign: usage:")) << outcome.output;
    // The first newline must be the last character, so the usage message is exactly one line.
    EXPECT_EQ(outcome.output.find('\n'), outcome.output.size() - 1) << outcome.output;
  }
}

}  // namespace
}  // namespace TamblorUpdater
