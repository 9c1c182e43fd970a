// Code signatures of bundles signed with the test PKI, and the validation of an
// application that reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "TamblorUpdater/InstallerError.h"
#include "TamblorUpdater/Verification.h"
#include "platform/PlatformError.h"
#include "tests/support/Bundles.h"
#include "tests/support/InstallerFailure.h"
#include "tests/support/ShellCommand.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestPki.h"

namespace TamblorUpdater {
namespace {

namespace fs = std::filesystem;
using testing::BundleSpec;
using testing::commandOutput;
using testing::invalidApplicationMessage;
using testing::opensslDigest;
using testing::TempDirectory;
using testing::writeFile;

// ---------------------------------------------------------------------------------
// Code signatures

// Rewrites the bundle's seal by hand from what is on disk now (plain names only), and
// signs it with the openssl command, so that a signature can hold what our signer would
// refuse to make.
void sealByHand(const fs::path& bundle) {
  // Each entry pairs the relative path, used only as the sort key, with the record written to the
  // manifest.
  std::vector<std::pair<std::string, std::string>> lines;  // path, record
  for (auto it = fs::recursive_directory_iterator(bundle); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string path = it->path().lexically_relative(bundle).string();
    // The signature folder is left out of its own seal, and disabling pending recursion keeps the
    // walk from entering it.
    if (path == "Contents/_CodeSignature") {
      it.disable_recursion_pending();
      continue;
    }
    // The symlink test comes first because is_directory follows links, so a link to a folder would
    // otherwise be recorded as a folder.
    if (it->is_symlink())
      lines.emplace_back(path, "l " + path + " " + fs::read_symlink(it->path()).string());
    else if (it->is_directory())
      lines.emplace_back(path, "d " + path);
    else
      lines.emplace_back(path, "f " + path + " " + std::to_string(fs::file_size(it->path())) +
                                   ((fs::status(it->path()).permissions() &
                                     fs::perms::owner_exec) != fs::perms::none
                                        ? " x "
                                        : " - ") +
                                   opensslDigest(it->path()));
  }
  // Walk order: a folder, then what it holds, then its next sibling ("/" before any byte).
  for (auto& [path, line] : lines) std::replace(path.begin(), path.end(), '/', '\0');
  // With '/' turned into '\0', "Contents\0A\0x" sorts before "Contents\0A.txt", because '\0' sorts
  // below '.'. A folder's contents therefore precede its next sibling, and since paths are unique,
  // the record never decides the order.
  std::sort(lines.begin(), lines.end());
  // The header always names com.tamblor.app, whichever bundle is sealed.
  std::string manifest = "tamblor-seal 2\nidentifier com.tamblor.app\n";
  for (const auto& [path, line] : lines) manifest += line + "\n";
  const fs::path folder = bundle / "Contents/_CodeSignature";
  // Clearing the folder drops the old manifest and signature, so only the two new files remain.
  fs::remove_all(folder);
  writeFile(folder / "manifest", manifest);
  const platform::SigningIdentity identity = testing::developerIdentity();
  // The manifest gets a CMS signature in DER form made with the developer identity and its chain,
  // the same identity the checks below expect.
  commandOutput("openssl cms -sign -binary -md sha256 -outform DER -in '" +
                (folder / "manifest").string() + "' -signer '" + identity.certificate.string() +
                "' -inkey '" + identity.privateKey.string() + "' -certfile '" +
                identity.chain->string() + "' -out '" + (folder / "signature").string() + "'");
}

// Each test gets a fresh temporary folder holding an app with a nested helper bundle under PlugIns
// and a relative link inside Resources.
class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::makeBundle(bundle_);
    testing::makeBundle(helper_, BundleSpec{.identifier = "com.tamblor.helper",
                                            .version = "1.0",
                                            .build = "100",
                                            .executableName = "Helper",
                                            .executable = {}});
    // The link resolves to the main executable inside the bundle, so it is sealed as a link record
    // and accepted.
    fs::create_symlink("../MacOS/Tamblor", bundle_ / "Contents/Resources/launcher");
  }

  // The directory is declared first because members are initialized in declaration order, and both
  // paths below are built from it.
  TempDirectory directory_;
  fs::path bundle_ = directory_ / "Tamblor.app";
  fs::path helper_ = bundle_ / "Contents/PlugIns/Helper.app";
};

TEST_F(SignatureTest, SignedBundleReportsIdentifierAndTeam) {
  testing::signBundle(bundle_);
  // Signing the outer bundle also leaves the nested helper with a signature that can be read.
  const SignatureInfo info = signatureInfo(bundle_);
  EXPECT_EQ(info.identifier, "com.tamblor.app");
  EXPECT_EQ(info.teamIdentifier, testing::kTestTeamIdentifier);
  EXPECT_EQ(signatureInfo(helper_).identifier, "com.tamblor.helper");  // signed on its own

  // A hand-made seal of the same tree verifies too: the format is what it says.
  sealByHand(bundle_);
  // The hand-made seal is signed with the developer identity, so the team identifier is still
  // reported.
  EXPECT_EQ(signatureInfo(bundle_).teamIdentifier, testing::kTestTeamIdentifier);
}

TEST_F(SignatureTest, LeafWithoutOrganizationalUnitHasNoTeam) {
  testing::signBundle(bundle_, testing::noTeamIdentity());
  const SignatureInfo info = signatureInfo(bundle_);
  EXPECT_EQ(info.identifier, "com.tamblor.app");
  // A missing team comes back as an empty optional, not as an empty string.
  EXPECT_EQ(info.teamIdentifier, std::nullopt);
}

// Each case starts from a freshly built and signed bundle, so no change leaks into the next case.
TEST_F(SignatureTest, StrictValidationRefusesEveryChange) {
  const fs::path readme = bundle_ / "Contents/Resources/readme.txt";
  const struct {
    const char* name;
    std::function<void()> change;
    const char* reason;
  } cases[] = {
      {"changed file", [&] { writeFile(readme, "changed"); },
       "a sealed item was modified: Contents/Resources/readme.txt"},
      {"added file", [&] { writeFile(bundle_ / "Contents/Resources/extra", "x"); },
       "an item is not sealed: Contents/Resources/extra"},
      {"added folder", [&] { fs::create_directory(bundle_ / "Contents/Extra"); },
       "an item is not sealed: Contents/Extra"},
      {"removed file", [&] { fs::remove(readme); },
       "a sealed item is missing: Contents/Resources/readme.txt"},
      {"file turned into a link",
       [&] {
         // The file is removed first because create_symlink fails when the path already exists.
         fs::remove(readme);
         fs::create_symlink("../Info.plist", readme);
       },
       "a sealed item changed kind: Contents/Resources/readme.txt"},
      {"link retargeted",
       [&] {
         fs::remove(bundle_ / "Contents/Resources/launcher");
         fs::create_symlink("../Info.plist", bundle_ / "Contents/Resources/launcher");
       },
       "a sealed item was modified: Contents/Resources/launcher"},
      {"link leaving the bundle, sealed",
       [&] {
         // From Contents/Resources, three steps up leave the bundle. The hand-made seal is valid,
         // so only the link check can refuse it.
         fs::create_symlink("../../../outside", bundle_ / "Contents/Resources/out");
         sealByHand(bundle_);
       },
       "a symbolic link leads outside the bundle: Contents/Resources/out"},
      {"link leaving through another link, sealed",
       [&] {
         // Read lexically, far ends at Contents/x, inside the bundle. But up resolves to Contents,
         // so following it gives Contents/../../x, which is outside.
         fs::create_symlink("..", bundle_ / "Contents/Resources/up");
         fs::create_symlink("up/../../x", bundle_ / "Contents/Resources/far");
         sealByHand(bundle_);
       },
       "a symbolic link leads outside the bundle: Contents/Resources/far"},
      {"tampered nested bundle", [&] { writeFile(helper_ / "Contents/MacOS/Helper", "x"); },
       "a sealed item was modified: Contents/PlugIns/Helper.app/Contents/MacOS/Helper"},
      {"tampered nested bundle, outer seal redone",
       [&] {
         // Resealing the outer bundle makes its own records match, so the failure comes from the
         // helper's seal, reported with the helper path and then its inner reason.
         writeFile(helper_ / "Contents/MacOS/Helper", "x");
         sealByHand(bundle_);
       },
       "nested code is not validly signed: Contents/PlugIns/Helper.app: a sealed item was "
       "modified: Contents/MacOS/Helper"},
      {"signature removed", [&] { fs::remove_all(bundle_ / "Contents/_CodeSignature"); },
       "the code is not signed at all"},
      {"manifest edited", [&] { writeFile(bundle_ / "Contents/_CodeSignature/manifest", "x\n"); },
       "the signature does not verify"},
      {"signed by an untrusted root",
       [&] { testing::signBundle(bundle_, testing::untrustedIdentity()); },
       "the signing certificate does not chain to a trusted root"},
      {"leaf without code signing",
       [&] { testing::signBundle(bundle_, testing::noCodeSigningIdentity()); },
       "the signing certificate does not allow code signing"},
  };
  // The bundle is deleted before SetUp runs again, since recreating the launcher link over an
  // existing one would fail.
  for (const auto& testCase : cases) {
    fs::remove_all(bundle_);
    SetUp();
    testing::signBundle(bundle_);
    testCase.change();
    // The reason is matched as a prefix because messages can carry detail after it, such as the
    // manifest path an unsigned bundle reports.
    const std::string message = invalidApplicationMessage([&] { signatureInfo(bundle_); });
    EXPECT_TRUE(
        message.starts_with(std::string("Code signature validation failed: ") + testCase.reason))
        << testCase.name << ": " << message;
  }
}

// An unsigned bundle names its missing manifest, while a missing path and a plain file both get
// the same fixed read error with its code.
TEST_F(SignatureTest, UnsignedBundleAndNonBundle) {
  EXPECT_EQ(invalidApplicationMessage([&] { signatureInfo(bundle_); }),
            "Code signature validation failed: the code is not signed at all: "
            "Contents/_CodeSignature/manifest");
  EXPECT_EQ(invalidApplicationMessage([&] { signatureInfo(directory_ / "Missing.app"); }),
            "Could not read code signature (-71001).");
  EXPECT_EQ(invalidApplicationMessage([&] { signatureInfo(bundle_ / "Contents/Info.plist"); }),
            "Could not read code signature (-71001).");
}

TEST_F(SignatureTest, OddNamesAreSealed) {
  // The name holds a newline, a percent sequence and a two-byte UTF-8 character, and it must still
  // be sealed and checked like any other name.
  writeFile(bundle_ / "Contents/Resources/line\nbreak %41 caf\xC3\xA9", "a");
  testing::signBundle(bundle_);
  EXPECT_EQ(signatureInfo(bundle_).identifier, "com.tamblor.app");
  writeFile(bundle_ / "Contents/Resources/line\nbreak %41 caf\xC3\xA9", "b");
  const std::string message = invalidApplicationMessage([&] { signatureInfo(bundle_); });
  EXPECT_NE(message.find("a sealed item was modified"), std::string::npos) << message;
  // The reported message must not contain the raw newline from the file name.
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

// ---------------------------------------------------------------------------------
// Application validation

TEST(ValidateApplicationTest, ChecksInOrderWithTheFixedMessages) {
  const TempDirectory directory;
  const fs::path signedApp = directory / "Signed.app";
  // The identifier is stored precomposed (U+00E9), while the cases below also expect it decomposed
  // as e plus U+0301.
  testing::makeBundle(signedApp, {.identifier = "com.tamblor.caf\u00e9",
                                  .version = "2.0",
                                  .build = "200",
                                  .executableName = "Tamblor",
                                  .executable = {}});
  testing::signBundle(signedApp);
  const fs::path noTeam = directory / "NoTeam.app";
  testing::makeBundle(noTeam);
  testing::signBundle(noTeam, testing::noTeamIdentity());
  const fs::path otherSigningId = directory / "OtherId.app";
  testing::makeBundle(otherSigningId);
  // The identity is the right one, but the signing identifier differs from the bundle's, and this
  // must fail as an identity mismatch.
  testing::signBundle(otherSigningId, testing::developerIdentity(), "com.tamblor.other");
  const fs::path unsignedApp = directory / "Unsigned.app";
  testing::makeBundle(unsignedApp);
  const fs::path noInfo = directory / "NoInfo.app";
  // Contents exists but holds no Info.plist, so reading the plist is what fails.
  fs::create_directories(noInfo / "Contents");

  const std::string team = testing::kTestTeamIdentifier;
  const std::string decomposed = "com.tamblor.cafe\u0301";
  const std::nullopt_t none = std::nullopt;
  // The cases fix the order: the identifier and Info.plist are checked before the signature, and
  // version before build. Both compare exactly, so a case change in the identifier or team is
  // refused, while a decomposed accent is accepted. A nullopt version or build is skipped, but an
  // empty string is still compared.
  const struct {
    const char* name;
    fs::path bundle;
    std::string identifier;
    std::string team;
    std::optional<std::string> version;
    std::optional<std::string> build;
    std::string message;  // empty: accepted
  } cases[] = {
      {"all match", signedApp, "com.tamblor.caf\u00e9", team, "2.0", "200", ""},
      {"decomposed expectation", signedApp, decomposed, team, "2.0", "200", ""},
      {"version and build not compared", signedApp, decomposed, team, none, none, ""},
      {"identifier in other case, checked before the signature", unsignedApp, "com.Tamblor.app",
       team, none, none,
       "Bundle identifier does not match (expected com.Tamblor.app, found "
       "com.tamblor.app)."},
      {"unreadable Info.plist before the signature", noInfo, "com.tamblor.app", team, none, none,
       "Could not read Info.plist: "},
      {"version and build both differ", signedApp, decomposed, team, "1.0", "100",
       "Version does not match the feed (expected 1.0, found 2.0)."},
      {"empty version is compared", signedApp, decomposed, team, "", "200",
       "Version does not match the feed (expected , found 2.0)."},
      {"build differs", signedApp, decomposed, team, "2.0", "201",
       "Build number does not match the feed (expected 201, found 200)."},
      {"unsigned", unsignedApp, "com.tamblor.app", team, "1.0", "100",
       "Code signature validation failed: the code is not signed at all"},
      {"other team", signedApp, decomposed, "OTHERTEAM1", none, none,
       "Developer ID identity does not match the installed app."},
      {"team in other case", signedApp, decomposed, "tamblort01", none, none,
       "Developer ID identity does not match the installed app."},
      {"no team", noTeam, "com.tamblor.app", team, none, none,
       "Developer ID identity does not match the installed app."},
      {"signing identifier differs", otherSigningId, "com.tamblor.app", team, none, none,
       "Developer ID identity does not match the installed app."},
  };
  // An empty expected message means validation has to return without throwing.
  for (const auto& testCase : cases) {
    if (testCase.message.empty()) {
      EXPECT_NO_THROW(validateApplication(testCase.bundle, testCase.identifier, testCase.team,
                                          testCase.version, testCase.build))
          << testCase.name;
      continue;
    }
    const std::string message = invalidApplicationMessage([&] {
      validateApplication(testCase.bundle, testCase.identifier, testCase.team, testCase.version,
                          testCase.build);
    });
    // A prefix match lets the Info.plist case accept whatever detail follows its colon.
    EXPECT_TRUE(message.starts_with(testCase.message)) << testCase.name << ": " << message;
  }
}

}  // namespace
}  // namespace TamblorUpdater
