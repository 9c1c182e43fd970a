/*
 * Checks that each factory's description is its fixed sentence followed by the payload exactly as
 * given, and that what() returns that same text. It also checks that a copy keeps the case, the
 * payload and the description.
 */
#include "TamblorUpdater/InstallerError.h"

#include <gtest/gtest.h>

namespace TamblorUpdater {
namespace {

// The empty, trailing-newline and two-line payloads show that the payload is kept as given: no
// trimming and no joining of lines.
TEST(InstallerErrorTest, DescriptionsPutTheFixedTextBeforeThePayloadVerbatim) {
  const struct {
    InstallerError error;
    const char* description;
  } cases[] = {
      {InstallerError::invalidDiskImage(""), "The update DMG is invalid: "},
      {InstallerError::invalidDiskImage("Could not mount image.\n"),
       "The update DMG is invalid: Could not mount image.\n"},
      {InstallerError::invalidApplication("No matching Tamblor.app was found in the DMG."),
       "The update application is invalid: No matching Tamblor.app was found in the DMG."},
      {InstallerError::installationFailed("Could not relaunch Tamblor."),
       "The application could not be replaced: Could not relaunch Tamblor."},
      {InstallerError::installationFailed("two\nlines"),
       "The application could not be replaced: two\nlines"},
      {InstallerError::invalidArguments(), "The updater received invalid arguments."},
      {InstallerError::parentStillRunning(), "Tamblor did not terminate in time."},
      {InstallerError::checksumMismatch(),
       "The downloaded DMG no longer matches its verified SHA-256 checksum."},
  };
  // what() and errorDescription() must agree, since what() hands out the description's own
  // characters.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.errorDescription(), c.description);
    EXPECT_STREQ(c.error.what(), c.description);
  }
}

TEST(InstallerErrorTest, KeepsItsCaseAndPayloadWhenCopied) {
  const InstallerError original = InstallerError::installationFailed("ditto failed.");
  const InstallerError copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.errorCase(), InstallerError::Case::installationFailed);
  EXPECT_EQ(copy.message(), "ditto failed.");
  EXPECT_EQ(copy.errorDescription(), original.errorDescription());
}

}  // namespace
}  // namespace TamblorUpdater
