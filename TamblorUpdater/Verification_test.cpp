/*
 * Tests the checksum and Info.plist reading. Digests are compared with openssl's at sizes around
 * the 1 MiB chunk, and a failed open must leave no descriptor behind. XML and binary property
 * lists must give the same record, and each way Info.plist can fail must give its one message.
 * Files are written into a temporary directory, and binary property lists are built with libplist.
 */
#include "TamblorUpdater/Verification.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "TamblorUpdater/InstallerError.h"
#include "platform/PlatformError.h"
#include "platform/PropertyList.h"
#include "tests/support/Bundles.h"
#include "tests/support/InstallerFailure.h"
#include "tests/support/ShellCommand.h"
#include "tests/support/TempDirectory.h"

namespace TamblorUpdater {
namespace {

namespace fs = std::filesystem;
using testing::BundleSpec;
using testing::invalidApplicationMessage;
using testing::opensslDigest;
using testing::TempDirectory;
using testing::writeFile;

// Counts the entries of /proc/self/fd. The iterator's own descriptor is open during every count,
// so it cancels out when two counts are compared.
std::size_t openDescriptorCount() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

// Seeded with the size, so a given size always gets the same bytes. Each char keeps the low byte
// of a 64-bit draw.
std::string pseudoRandomBytes(std::size_t size) {
  std::mt19937_64 generator(size);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// ---------------------------------------------------------------------------------
// Checksum

TEST(Sha256Test, MatchesOpensslAtChunkBoundaries) {
  const TempDirectory directory;
  // Empty, exactly one chunk, one byte past a chunk, and 24 chunks plus a partial one. These cover
  // the loop ending on an empty first read, on a full chunk and on a short one.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1'048'576}, std::size_t{1'048'577},
                                 std::size_t{24 * 1'048'576 + 12'345}}) {
    const fs::path file = directory / ("file-" + std::to_string(size));
    writeFile(file, pseudoRandomBytes(size));
    const std::string digest = sha256(file);
    EXPECT_EQ(digest, opensslDigest(file)) << size << " bytes";
    // Also checks the digest's form: lowercase hex digits only.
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
  // A directory fails on read rather than on open. The count taken after shows that neither
  // failure left a file open.
  EXPECT_THROW(sha256(directory.path()), PlatformError);  // a folder fails on read
  EXPECT_EQ(openDescriptorCount(), before);
}

// ---------------------------------------------------------------------------------
// Bundle metadata

std::string toBinaryPlist(const std::string& xml) {
  // plist_from_xml leaves root null when the XML does not parse. The binary bytes are copied into
  // the string before being released with std::free.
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
  // A non-ASCII identifier, a padded version, an empty build and a non-string entry that is
  // ignored. All of it must come back exactly as written, from either form.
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
  // Contents exists but Info.plist does not, so the read fails with the platform's "No such file"
  // text behind the read prefix.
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
  // Pads the valid plist with newlines to an exact byte size. Every size used here exceeds
  // valid.size(), so the subtraction cannot wrap.
  const auto withSize = [&](std::size_t size) {
    writeFile(bundle / "Contents/Info.plist", valid + std::string(size - valid.size(), '\n'));
  };

  // A file of exactly the limit is still accepted.
  withSize(platform::kMaxPropertyListSize);
  EXPECT_EQ(applicationMetadata(bundle).bundleIdentifier, "com.tamblor.app");

  // One byte over, and 9 MiB (9 << 20 = 9,437,184 bytes), must give the same text, ending with the
  // limit of 8388608 bytes (8 MiB).
  for (const std::size_t size : {platform::kMaxPropertyListSize + 1, std::size_t{9} << 20}) {
    withSize(size);
    const std::string message = invalidApplicationMessage([&] { applicationMetadata(bundle); });
    EXPECT_TRUE(message.starts_with("Could not read Info.plist: ")) << size << ": " << message;
    EXPECT_TRUE(message.ends_with("larger than 8388608 bytes")) << size << ": " << message;
  }
  // Far past the bound, refused without reading: a sparse file of 100 MiB.
  fs::resize_file(bundle / "Contents/Info.plist", std::uintmax_t{100} << 20);
  // Only the size changed, so the message must be the same as for the smaller files.
  EXPECT_TRUE(invalidApplicationMessage([&] {
                applicationMetadata(bundle);
              }).ends_with("larger than 8388608 bytes"));
}

TEST(ApplicationMetadataTest, BadContentGivesTheMetadataMessage) {
  const std::string identity =
      "<key>CFBundleIdentifier</key><string>com.tamblor.app</string>"
      "<key>CFBundleShortVersionString</key><string>1.0</string>";
  // 100,000 nested arrays: this must be refused with the metadata message, not parsed into a
  // record.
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

  // Each case either fails to parse or parses without all three string entries, and each must give
  // the one metadata message.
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
    // Each case gets its own folder named after it, so the cases do not overwrite one another.
    const fs::path bundle = directory / testCase.name / "Tamblor.app";
    writeFile(bundle / "Contents/Info.plist", testCase.bytes);
    // The whole message is compared, so no parser detail may leak into it.
    EXPECT_EQ(invalidApplicationMessage([&] { applicationMetadata(bundle); }),
              "Info.plist has missing or invalid version metadata.")
        << testCase.name;
  }
}

}  // namespace
}  // namespace TamblorUpdater
