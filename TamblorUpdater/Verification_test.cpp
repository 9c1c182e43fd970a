#include "TamblorUpdater/Verification.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "TamblorUpdater/InstallerError.h"
#include "platform/PlatformError.h"
#include "platform/PropertyList.h"
#include "tests/support/Bundles.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestPki.h"

namespace TamblorUpdater {
namespace {

namespace fs = std::filesystem;
using testing::BundleSpec;
using testing::TempDirectory;
using testing::writeFile;

// Runs a shell command line made of fixed words and temporary paths; returns its output.
std::string commandOutput(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
    output.append(buffer, got);
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return output;
}

std::string opensslDigest(const fs::path& file) {
  const std::string output = commandOutput("openssl dgst -sha256 -r '" + file.string() + "'");
  return output.substr(0, 64);
}

std::size_t openDescriptorCount() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

std::string pseudoRandomBytes(std::size_t size) {
  std::mt19937_64 generator(size);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// The message of the InstallerError the call raises; fails the test if none is raised.
std::string invalidApplicationMessage(const std::function<void()>& call) {
  try {
    call();
  } catch (const InstallerError& error) {
    EXPECT_EQ(error.errorCase(), InstallerError::Case::invalidApplication);
    return error.message();
  }
  ADD_FAILURE() << "no InstallerError raised";
  return {};
}

// ---------------------------------------------------------------------------------
// Checksum

TEST(Sha256Test, MatchesOpensslAtChunkBoundaries) {
  const TempDirectory directory;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1'048'576}, std::size_t{1'048'577},
                                 std::size_t{24 * 1'048'576 + 12'345}}) {
    const fs::path file = directory / ("file-" + std::to_string(size));
    writeFile(file, pseudoRandomBytes(size));
    const std::string digest = sha256(file);
    EXPECT_EQ(digest, opensslDigest(file)) << size << " bytes";
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(Sha256Test, MissingFileRaisesThePlatformErrorAndLeavesNothingOpen) {
  const TempDirectory directory;
  const std::size_t before = openDescriptorCount();
  try {
    sha256(directory / "missing.dmg");
    ADD_FAILURE() << "no error";
  } catch (const PlatformError& error) {
    EXPECT_NE(std::string(error.what()).find("missing.dmg"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("No such file"), std::string::npos) << error.what();
  }
  EXPECT_THROW(sha256(directory.path()), PlatformError);  // a folder fails on read
  EXPECT_EQ(openDescriptorCount(), before);
}

// ---------------------------------------------------------------------------------
// Bundle metadata

std::string toBinaryPlist(const std::string& xml) {
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
  if (root == nullptr) throw std::runtime_error("test XML does not parse");
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  plist_free(root);
  std::string binary(bytes, length);
  std::free(bytes);
  return binary;
}

std::string infoPlist(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries +
         "</dict>\n</plist>\n";
}

TEST(ApplicationMetadataTest, XmlAndBinaryGiveTheSameRecord) {
  const TempDirectory directory;
  const std::string xml = infoPlist(
      "<key>CFBundleIdentifier</key><string>com.tamblor.caf\u00e9</string>"
      "<key>CFBundleShortVersionString</key><string> 2.0 </string>"
      "<key>CFBundleVersion</key><string></string>"
      "<key>Other</key><integer>3</integer>");
  for (const auto& [name, bytes] : {std::pair{"xml", xml}, {"binary", toBinaryPlist(xml)}}) {
    const fs::path bundle = directory / name / "Tamblor.app";
    writeFile(bundle / "Contents/Info.plist", bytes);
    const ApplicationMetadata metadata = applicationMetadata(bundle);
    EXPECT_EQ(metadata.bundleIdentifier, "com.tamblor.caf\u00e9") << name;
    EXPECT_EQ(metadata.version, " 2.0 ") << name;  // unchanged, blanks and all
    EXPECT_EQ(metadata.build, "") << name;
  }
}

TEST(ApplicationMetadataTest, UnreadableFileGivesTheReadMessage) {
  const TempDirectory directory;
  fs::create_directories(directory / "Tamblor.app/Contents");
  const std::string message =
      invalidApplicationMessage([&] { applicationMetadata(directory / "Tamblor.app"); });
  EXPECT_TRUE(message.starts_with("Could not read Info.plist: ")) << message;
  EXPECT_NE(message.find("No such file"), std::string::npos) << message;
}

// Every size past the bound gives the same message, whether the parser could take it or not.
TEST(ApplicationMetadataTest, OneSizeBoundWithOneMessage) {
  const TempDirectory directory;
  const std::string valid = infoPlist(
      "<key>CFBundleIdentifier</key><string>com.tamblor.app</string>"
      "<key>CFBundleShortVersionString</key><string>1.0</string>"
      "<key>CFBundleVersion</key><string>100</string>");
  const fs::path bundle = directory / "Tamblor.app";
  const auto withSize = [&](std::size_t size) {
    writeFile(bundle / "Contents/Info.plist", valid + std::string(size - valid.size(), '\n'));
  };

  withSize(platform::kMaxPropertyListSize);
  EXPECT_EQ(applicationMetadata(bundle).bundleIdentifier, "com.tamblor.app");

  for (const std::size_t size : {platform::kMaxPropertyListSize + 1, std::size_t{9} << 20}) {
    withSize(size);
    const std::string message = invalidApplicationMessage([&] { applicationMetadata(bundle); });
    EXPECT_TRUE(message.starts_with("Could not read Info.plist: ")) << size << ": " << message;
    EXPECT_TRUE(message.ends_with("larger than 8388608 bytes")) << size << ": " << message;
  }
  // Far past the bound, refused without reading: a sparse file of 100 MiB.
  fs::resize_file(bundle / "Contents/Info.plist", std::uintmax_t{100} << 20);
  EXPECT_TRUE(invalidApplicationMessage([&] {
                applicationMetadata(bundle);
              }).ends_with("larger than 8388608 bytes"));
}

TEST(ApplicationMetadataTest, BadContentGivesTheMetadataMessage) {
  const std::string identity =
      "<key>CFBundleIdentifier</key><string>com.tamblor.app</string>"
      "<key>CFBundleShortVersionString</key><string>1.0</string>";
  std::string deep = "<plist><array>";
  for (int i = 0; i < 100'000; ++i) deep += "<array>";
  // A binary dictionary whose UTF-16 key holds U+0000.
  std::string nulKey = "bplist00";
  for (const int byte : {0xD1, 1,    2,                      // {key: value}
                         0x62, 0,    0x61, 0, 0,             // UTF-16 "a\0"
                         0x51, 0x78,                         // "x"
                         8,    11,   16,                     // offsets
                         0,    0,    0,    0, 0, 0, 1, 1,    // offset and reference sizes
                         0,    0,    0,    0, 0, 0, 0, 3,    // objects
                         0,    0,    0,    0, 0, 0, 0, 0,    // top object
                         0,    0,    0,    0, 0, 0, 0, 18})  // offset table
    nulKey += static_cast<char>(byte);

  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"integer build", infoPlist(identity + "<key>CFBundleVersion</key><integer>100</integer>")},
      {"integer build, binary",
       toBinaryPlist(infoPlist(identity + "<key>CFBundleVersion</key><integer>100</integer>"))},
      {"missing version", infoPlist("<key>CFBundleIdentifier</key><string>com.tamblor.app</string>"
                                    "<key>CFBundleVersion</key><string>100</string>")},
      {"top-level array", "<plist version=\"1.0\"><array><string>1.0</string></array></plist>"},
      {"not a property list", "CFBundleVersion = 100\n"},
      {"deep nesting", deep},
      {"U+0000 in a binary UTF-16 key", nulKey},
  };
  const TempDirectory directory;
  for (const auto& testCase : cases) {
    const fs::path bundle = directory / testCase.name / "Tamblor.app";
    writeFile(bundle / "Contents/Info.plist", testCase.bytes);
    EXPECT_EQ(invalidApplicationMessage([&] { applicationMetadata(bundle); }),
              "Info.plist has missing or invalid version metadata.")
        << testCase.name;
  }
}

// ---------------------------------------------------------------------------------
// Code signatures

// Rewrites the bundle's seal by hand from what is on disk now (plain names only), and
// signs it with the openssl command, so that a signature can hold what our signer would
// refuse to make.
void sealByHand(const fs::path& bundle) {
  std::vector<std::pair<std::string, std::string>> lines;  // path, record
  for (auto it = fs::recursive_directory_iterator(bundle); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string path = it->path().lexically_relative(bundle).string();
    if (path == "Contents/_CodeSignature") {
      it.disable_recursion_pending();
      continue;
    }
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
  std::sort(lines.begin(), lines.end());
  std::string manifest = "tamblor-seal 2\nidentifier com.tamblor.app\n";
  for (const auto& [path, line] : lines) manifest += line + "\n";
  const fs::path folder = bundle / "Contents/_CodeSignature";
  fs::remove_all(folder);
  writeFile(folder / "manifest", manifest);
  const platform::SigningIdentity identity = testing::developerIdentity();
  commandOutput("openssl cms -sign -binary -md sha256 -outform DER -in '" +
                (folder / "manifest").string() + "' -signer '" + identity.certificate.string() +
                "' -inkey '" + identity.privateKey.string() + "' -certfile '" +
                identity.chain->string() + "' -out '" + (folder / "signature").string() + "'");
}

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::makeBundle(bundle_);
    testing::makeBundle(helper_, BundleSpec{.identifier = "com.tamblor.helper",
                                            .version = "1.0",
                                            .build = "100",
                                            .executableName = "Helper",
                                            .executable = {}});
    fs::create_symlink("../MacOS/Tamblor", bundle_ / "Contents/Resources/launcher");
  }

  TempDirectory directory_;
  fs::path bundle_ = directory_ / "Tamblor.app";
  fs::path helper_ = bundle_ / "Contents/PlugIns/Helper.app";
};

TEST_F(SignatureTest, SignedBundleReportsIdentifierAndTeam) {
  testing::signBundle(bundle_);
  const SignatureInfo info = signatureInfo(bundle_);
  EXPECT_EQ(info.identifier, "com.tamblor.app");
  EXPECT_EQ(info.teamIdentifier, testing::kTestTeamIdentifier);
  EXPECT_EQ(signatureInfo(helper_).identifier, "com.tamblor.helper");  // signed on its own

  // A hand-made seal of the same tree verifies too: the format is what it says.
  sealByHand(bundle_);
  EXPECT_EQ(signatureInfo(bundle_).teamIdentifier, testing::kTestTeamIdentifier);
}

TEST_F(SignatureTest, LeafWithoutOrganizationalUnitHasNoTeam) {
  testing::signBundle(bundle_, testing::noTeamIdentity());
  const SignatureInfo info = signatureInfo(bundle_);
  EXPECT_EQ(info.identifier, "com.tamblor.app");
  EXPECT_EQ(info.teamIdentifier, std::nullopt);
}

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
         fs::create_symlink("../../../outside", bundle_ / "Contents/Resources/out");
         sealByHand(bundle_);
       },
       "a symbolic link leads outside the bundle: Contents/Resources/out"},
      {"link leaving through another link, sealed",
       [&] {
         fs::create_symlink("..", bundle_ / "Contents/Resources/up");
         fs::create_symlink("up/../../x", bundle_ / "Contents/Resources/far");
         sealByHand(bundle_);
       },
       "a symbolic link leads outside the bundle: Contents/Resources/far"},
      {"tampered nested bundle", [&] { writeFile(helper_ / "Contents/MacOS/Helper", "x"); },
       "a sealed item was modified: Contents/PlugIns/Helper.app/Contents/MacOS/Helper"},
      {"tampered nested bundle, outer seal redone",
       [&] {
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
  for (const auto& testCase : cases) {
    fs::remove_all(bundle_);
    SetUp();
    testing::signBundle(bundle_);
    testCase.change();
    const std::string message = invalidApplicationMessage([&] { signatureInfo(bundle_); });
    EXPECT_TRUE(
        message.starts_with(std::string("Code signature validation failed: ") + testCase.reason))
        << testCase.name << ": " << message;
  }
}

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
  writeFile(bundle_ / "Contents/Resources/line\nbreak %41 caf\xC3\xA9", "a");
  testing::signBundle(bundle_);
  EXPECT_EQ(signatureInfo(bundle_).identifier, "com.tamblor.app");
  writeFile(bundle_ / "Contents/Resources/line\nbreak %41 caf\xC3\xA9", "b");
  const std::string message = invalidApplicationMessage([&] { signatureInfo(bundle_); });
  EXPECT_NE(message.find("a sealed item was modified"), std::string::npos) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

// ---------------------------------------------------------------------------------
// Application validation

TEST(ValidateApplicationTest, ChecksInOrderWithTheFixedMessages) {
  const TempDirectory directory;
  const fs::path signedApp = directory / "Signed.app";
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
  testing::signBundle(otherSigningId, testing::developerIdentity(), "com.tamblor.other");
  const fs::path unsignedApp = directory / "Unsigned.app";
  testing::makeBundle(unsignedApp);
  const fs::path noInfo = directory / "NoInfo.app";
  fs::create_directories(noInfo / "Contents");

  const std::string team = testing::kTestTeamIdentifier;
  const std::string decomposed = "com.tamblor.cafe\u0301";
  const std::nullopt_t none = std::nullopt;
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
    EXPECT_TRUE(message.starts_with(testCase.message)) << testCase.name << ": " << message;
  }
}

}  // namespace
}  // namespace TamblorUpdater
