/*
 * Tests two steps of installing from a disk image: reading the result of an attach into a
 * MountedImage, and finding the application bundle on a mounted volume. The attach cases are a
 * table of process results, each made of an exit status, standard output and standard error. Each
 * is expected to yield a mount point and optional device, an InstallerError of case
 * invalidDiskImage with a given message, or a PlatformError. The find cases build bundles in
 * temporary directories and expect either a path or the invalidApplication error that
 * expectNoApplication checks.
 */
#include "TamblorUpdater/DiskImages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "TamblorUpdater/InstallerError.h"
#include "platform/PlatformError.h"
#include "platform/PropertyList.h"
#include "tests/support/Bundles.h"
#include "tests/support/TempDirectory.h"

namespace TamblorUpdater {
namespace {

// ---------------------------------------------------------------------------------------
// The attach report

std::string plist(std::string_view root) {
  // Wraps the given root element in the XML declaration and plist element, so each case writes
  // only the part that matters to it.
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">)" +
         std::string(root) + "</plist>\n";
}

// Puts the entities in a system-entities array under a root dictionary, the shape every accepted
// case has.
std::string report(std::string_view entities) {
  return plist("<dict><key>system-entities</key><array>" + std::string(entities) +
               "</array></dict>");
}

// The cases pin down the rules. Only the last entity with a mount-point key counts, so a non-text
// value there fails even after a valid earlier one. The device is kept only when dev-entry is
// text. A non-zero exit fails even with a good report. Trimmed standard error becomes the message,
// else "Could not mount image.". Output that is not a property list throws PlatformError.
TEST(AttachReport, ChoosesTheLastEntityWithAMountPointOrFails) {
  // Chooses which of the three checks the loop applies to a case.
  enum class Outcome { mounted, invalidDiskImage, platformError };
  static const struct {
    const char* name;
    int status;
    std::string standardOutput;
    std::string standardError;
    Outcome outcome;
    std::string mountPoint;             // when mounted
    std::optional<std::string> device;  // when mounted
    std::string message;                // when invalidDiskImage
  } cases[] = {
      {"whole disk and partition without mount point, then the volume", 0,
       report("<dict><key>dev-entry</key><string>/dev/disk4</string>"
              "<key>content-hint</key><string>GUID_partition_scheme</string></dict>"
              "<dict><key>dev-entry</key><string>/dev/disk4s1</string></dict>"
              "<dict><key>dev-entry</key><string>/dev/disk4s2</string>"
              "<key>mount-point</key><string>/Volumes/Tamblor</string></dict>"),
       "", Outcome::mounted, "/Volumes/Tamblor", "/dev/disk4s2", ""},
      {"mount point without device", 0,
       report("<dict><key>mount-point</key><string>/tmp/tamblor-volume-a</string></dict>"), "",
       Outcome::mounted, "/tmp/tamblor-volume-a", std::nullopt, ""},
      {"device that is not text", 0,
       report("<dict><key>mount-point</key><string>/v</string>"
              "<key>dev-entry</key><integer>4</integer></dict>"),
       "", Outcome::mounted, "/v", std::nullopt, ""},
      {"two mounted entities: the later gives both", 0,
       report("<dict><key>mount-point</key><string>/first</string>"
              "<key>dev-entry</key><string>/dev/first</string></dict>"
              "<dict><key>mount-point</key><string>/second</string>"
              "<key>dev-entry</key><string>/dev/second</string></dict>"),
       "", Outcome::mounted, "/second", "/dev/second", ""},
      {"two mounted entities: the later has no device", 0,
       report("<dict><key>mount-point</key><string>/first</string>"
              "<key>dev-entry</key><string>/dev/first</string></dict>"
              "<dict><key>mount-point</key><string>/second</string></dict>"),
       "", Outcome::mounted, "/second", std::nullopt, ""},
      {"an empty entity after the volume is passed over", 0,
       report("<dict><key>mount-point</key><string>/v</string></dict><dict/>"), "",
       Outcome::mounted, "/v", std::nullopt, ""},
      {"other root keys are ignored", 0,
       plist("<dict><key>other</key><true/><key>system-entities</key><array><dict>"
             "<key>mount-point</key><string>/v</string></dict></array></dict>"),
       "", Outcome::mounted, "/v", std::nullopt, ""},
      {"non-text last mount point, valid earlier one", 0,
       report("<dict><key>mount-point</key><string>/first</string></dict>"
              "<dict><key>mount-point</key><true/></dict>"),
       "", Outcome::invalidDiskImage, "", std::nullopt, "Could not mount image."},
      {"no entity with a mount point", 0,
       report("<dict><key>dev-entry</key><string>/dev/disk4</string></dict>"), "",
       Outcome::invalidDiskImage, "", std::nullopt, "Could not mount image."},
      {"empty system-entities", 0, report(""), "", Outcome::invalidDiskImage, "", std::nullopt,
       "Could not mount image."},
      {"missing system-entities", 0, plist("<dict/>"), "", Outcome::invalidDiskImage, "",
       std::nullopt, "Could not mount image."},
      {"system-entities not an array", 0,
       plist("<dict><key>system-entities</key><dict><key>mount-point</key>"
             "<string>/v</string></dict></dict>"),
       "", Outcome::invalidDiskImage, "", std::nullopt, "Could not mount image."},
      {"an entity that is not a dictionary", 0,
       report("<dict><key>mount-point</key><string>/v</string></dict><string>x</string>"), "",
       Outcome::invalidDiskImage, "", std::nullopt, "Could not mount image."},
      {"root array", 0,
       plist("<array><dict><key>mount-point</key><string>/v</string></dict></array>"), "",
       Outcome::invalidDiskImage, "", std::nullopt, "Could not mount image."},
      {"unusable report with error text", 0, report(""), "  partial attach\n",
       Outcome::invalidDiskImage, "", std::nullopt, "partial attach"},
      {"non-zero exit with error text", 1, "", "hdiutil: attach failed: no mountable file system\n",
       Outcome::invalidDiskImage, "", std::nullopt,
       "hdiutil: attach failed: no mountable file system"},
      {"non-zero exit without error text", 1, "", "", Outcome::invalidDiskImage, "", std::nullopt,
       "Could not mount image."},
      {"non-zero exit with blank error text", 255, "", " \n", Outcome::invalidDiskImage, "",
       std::nullopt, "Could not mount image."},
      {"non-zero exit despite a good report", 1,
       report("<dict><key>mount-point</key><string>/v</string></dict>"), "",
       Outcome::invalidDiskImage, "", std::nullopt, "Could not mount image."},
      {"output that is not a property list", 0, "/tmp/tamblor-volume-a\n", "",
       Outcome::platformError, "", std::nullopt, ""},
      {"no output at all", 0, "", "", Outcome::platformError, "", std::nullopt, ""},
  };
  for (const auto& testCase : cases) {
    // Labels any failed expectation with the case's name, since all cases share one test.
    SCOPED_TRACE(testCase.name);
    // Built in the order status, standard output, standard error, matching the table's fields.
    const ProcessResult result{testCase.status, testCase.standardOutput, testCase.standardError};
    switch (testCase.outcome) {
      case Outcome::mounted: {
        const MountedImage image = mountedImageFromAttachResult(result);
        EXPECT_EQ(image.mountPoint, testCase.mountPoint);
        EXPECT_EQ(image.device, testCase.device);
        break;
      }
      case Outcome::invalidDiskImage:
        // Only InstallerError is caught, so a PlatformError thrown here escapes and fails the
        // whole test.
        try {
          mountedImageFromAttachResult(result);
          ADD_FAILURE() << "accepted";
        } catch (const InstallerError& error) {
          EXPECT_EQ(error.errorCase(), InstallerError::Case::invalidDiskImage);
          EXPECT_EQ(error.message(), testCase.message);
        }
        break;
      case Outcome::platformError:
        EXPECT_THROW(mountedImageFromAttachResult(result), PlatformError);
        break;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Finding the application

constexpr const char* kIdentifier = "com.tamblor.app";

// Every other field keeps the spec's default, so only the identifier differs from a normal bundle.
testing::BundleSpec withIdentifier(std::string identifier) {
  testing::BundleSpec spec;
  spec.identifier = std::move(identifier);
  return spec;
}

// A bundle with the expected identifier whose Info.plist has no build.
void makeBundleWithoutBuild(const std::filesystem::path& at) {
  // The default spec is what makeBundle also uses when given no spec, so the XML rebuilt here
  // matches the bundle on disk.
  const testing::BundleSpec spec;
  testing::makeBundle(at, spec);
  std::string info = testing::infoPlistXml(spec);
  const std::string_view buildKey = "<key>CFBundleVersion</key>";
  // Renames the key and keeps its value, so the file stays a valid property list that simply lacks
  // CFBundleVersion.
  info.replace(info.find(buildKey), buildKey.size(), "<key>Build</key>");
  // Overwrites the Info.plist that makeBundle wrote.
  testing::writeFile(at / "Contents/Info.plist", info);
}

// Every way of finding nothing must give the same error case and the same message, whatever the
// cause.
void expectNoApplication(const std::filesystem::path& volume) {
  try {
    const std::filesystem::path found = findApplication(volume, kIdentifier);
    ADD_FAILURE() << "found " << found;
  } catch (const InstallerError& error) {
    EXPECT_EQ(error.errorCase(), InstallerError::Case::invalidApplication);
    EXPECT_EQ(error.message(), "No matching Tamblor.app was found in the DMG.");
  }
}

// Tamblor.app at the top of the volume is returned, although A/Early.app and Another.app carry the
// same identifier.
TEST(FindApplication, DirectCandidateWinsOverOtherMatches) {
  testing::TempDirectory volume;
  testing::makeBundle(volume / "Tamblor.app");
  testing::makeBundle(volume / "A/Early.app");
  testing::makeBundle(volume / "Another.app");
  EXPECT_EQ(findApplication(volume.path(), kIdentifier), volume / "Tamblor.app");
}

// The top-level Tamblor.app has another identifier, so the search descends two folders and matches
// on identifier, not on name.
TEST(FindApplication, WalkFindsABundleByIdentifierWhateverItsName) {
  testing::TempDirectory volume;
  testing::makeBundle(volume / "Tamblor.app", withIdentifier("com.tamblor.other"));
  testing::makeBundle(volume / "Folder/Deeper/Renamed.app");
  EXPECT_EQ(findApplication(volume.path(), kIdentifier), volume / "Folder/Deeper/Renamed.app");
}

// "e" followed by a combining acute accent and the precomposed "é" are different bytes, so
// identifiers are compared after Unicode normalization.
TEST(FindApplication, CanonicallyEquivalentIdentifiersMatch) {
  testing::TempDirectory volume;
  testing::makeBundle(volume / "Tamblor.app", withIdentifier("com.tamblor.cafe\u0301"));
  EXPECT_EQ(findApplication(volume.path(), "com.tamblor.caf\u00e9"), volume / "Tamblor.app");
}

// Each name gets a fresh volume, so a match can only come from that one bundle.
TEST(FindApplication, ExtensionLetterCaseDoesNotMatter) {
  for (const char* name : {"Folder/Upper.APP", "Mixed.aPp"}) {
    testing::TempDirectory volume;
    testing::makeBundle(volume / name);
    EXPECT_EQ(findApplication(volume.path(), kIdentifier), volume / name);
  }
}

// Each builder fills a fresh volume in which findApplication must find nothing.
TEST(FindApplication, PassesOverWhatMustNotBeFound) {
  static const struct {
    const char* name;
    void (*build)(const std::filesystem::path& volume);
  } cases[] = {
      {"empty volume", [](const std::filesystem::path&) {}},
      {"identifier differs in letter case",
       [](const std::filesystem::path& volume) {
         // A difference in letter case or a trailing space is enough to refuse, so the comparison
         // is exact apart from normalization.
         testing::makeBundle(volume / "Tamblor.app", withIdentifier("com.Tamblor.app"));
         testing::makeBundle(volume / "Other.app", withIdentifier("com.tamblor.app "));
       }},
      {"bundle inside a bundle",
       [](const std::filesystem::path& volume) {
         testing::makeBundle(volume / "Tamblor.app", withIdentifier("com.tamblor.other"));
         // A matching bundle nested inside another bundle is not returned, whether the outer one
         // is named Tamblor.app or not.
         testing::makeBundle(volume / "Tamblor.app/Contents/Helpers/Helper.app");
         testing::makeBundle(volume / "Outer.app", withIdentifier("com.tamblor.outer"));
         testing::makeBundle(volume / "Outer.app/Contents/Tamblor.app");
       }},
      {"bundle inside a hidden folder or hidden itself",
       [](const std::filesystem::path& volume) {
         // A dot at the start of a folder's name or of the bundle's own name hides it from the
         // search.
         testing::makeBundle(volume / ".hidden/Tamblor.app");
         testing::makeBundle(volume / "Folder/.Tamblor.app");
       }},
      {"not an application extension",
       [](const std::filesystem::path& volume) {
         // The name must end in exactly ".app": a further suffix, a longer extension, or no dot at
         // all is refused.
         testing::makeBundle(volume / "Tamblor.app.zip");
         testing::makeBundle(volume / "Tamblor.application");
         testing::makeBundle(volume / "Tamblorapp");
       }},
      {"Info.plist past the size bound",
       [](const std::filesystem::path& volume) {
         testing::makeBundle(volume / "Tamblor.app");
         const std::string info = testing::infoPlistXml({});
         // Pads with newlines so the file is one byte over kMaxInfoPlistSizeInImage: the size is
         // info.size() plus (bound + 1 − info.size()).
         testing::writeFile(
             volume / "Tamblor.app/Contents/Info.plist",
             info + std::string(platform::kMaxInfoPlistSizeInImage + 1 - info.size(), '\n'));
       }},
      {"identifier of half a million combining marks",
       [](const std::filesystem::path& volume) {
         // Each append adds two marks of two UTF-8 bytes each, so the loop stops at 524288 bytes
         // after 131072 appends.
         std::string marks;
         while (marks.size() < (1 << 19)) marks += "\u0301\u0316";
         testing::makeBundle(volume / "Tamblor.app",
                             withIdentifier(std::string(kIdentifier) + marks));
       }},
      {"bundle lacking the build key",
       [](const std::filesystem::path& volume) {
         // Neither the top-level candidate nor a bundle found by the walk is accepted without a
         // build key.
         makeBundleWithoutBuild(volume / "Tamblor.app");
         makeBundleWithoutBuild(volume / "Folder/Other.app");
       }},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    testing::TempDirectory volume;
    testCase.build(volume.path());
    expectNoApplication(volume.path());
  }
}

// Real applications with many document types have Info.plist files of some MiB.
TEST(FindApplication, FindsABundleWithALargeInfoPlistUpToTheBound) {
  testing::TempDirectory volume;
  testing::makeBundle(volume / "Tamblor.app");
  const std::string info = testing::infoPlistXml({});
  // Padding to exactly the bound must still be read, the counterpart of the case one byte over it.
  testing::writeFile(volume / "Tamblor.app/Contents/Info.plist",
                     info + std::string(platform::kMaxInfoPlistSizeInImage - info.size(), '\n'));
  EXPECT_EQ(findApplication(volume.path(), kIdentifier), volume / "Tamblor.app");
}

// An incomplete top-level candidate does not end the search: the walk goes on to
// Folder/Complete.app.
TEST(FindApplication, IncompleteBundleIsPassedOverForALaterOne) {
  testing::TempDirectory volume;
  makeBundleWithoutBuild(volume / "Tamblor.app");
  testing::makeBundle(volume / "Folder/Complete.app");
  EXPECT_EQ(findApplication(volume.path(), kIdentifier), volume / "Folder/Complete.app");
}

TEST(FindApplication, DoesNotFollowLinksOutOfTheVolume) {
  testing::TempDirectory outside;
  testing::makeBundle(outside / "Applications/Tamblor.app");
  testing::TempDirectory volume;
  // The link points outside the volume, so the bundle behind it is never reached.
  std::filesystem::create_directory_symlink(outside / "Applications", volume / "Applications");
  expectNoApplication(volume.path());
}

TEST(FindApplication, LinkNamedLikeABundleIsReadThroughTheLink) {
  testing::TempDirectory volume;
  testing::makeBundle(volume / "Payload/Bundle");
  // A relative link inside the volume is followed, and the path returned is the link's own path,
  // not the folder it points to.
  std::filesystem::create_directory_symlink("Payload/Bundle", volume / "Linked.app");
  EXPECT_EQ(findApplication(volume.path(), kIdentifier), volume / "Linked.app");
}

TEST(FindApplication, MissingVolumeFindsNothing) {
  testing::TempDirectory directory;
  // A volume path that does not exist gives the same invalidApplication error, not a platform
  // error.
  expectNoApplication(directory / "missing");
}

}  // namespace
}  // namespace TamblorUpdater
