// Taking the last update's status at the application's start: read once, then gone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TamblorUpdater/Plan.h"
#include "formats/UpdateOutcome.h"
#include "tamblor/client.hpp"
#include "tests/support/TempDirectory.h"

namespace {

namespace fs = std::filesystem;
using TamblorUpdater::testing::TempDirectory;
using TamblorUpdater::testing::writeFile;

// True when the folder has no entries. It is used to show that taking a status leaves nothing
// behind.
bool isEmpty(const fs::path& folder) { return fs::is_empty(folder); }

TEST(ClientStatusTest, ReadsWhatTheUpdaterWroteOnceThenThereIsNone) {
  const TempDirectory directory;
  const fs::path statusPath = directory / "state/update-status.json";
  // Written by the updater's own code, message with characters JSON escapes.
  TamblorUpdater::writeStatus({.succeeded = true,
                               .message = "Tamblor was updated to \"2.0\"\n\xce\xb2 / ok.",
                               .version = "2.0"},
                              statusPath.string());

  // The first take returns what the updater wrote, with the quotes, newline and non-ASCII bytes of
  // the message intact. It also removes the file.
  const std::optional<tamblor::Status> taken = tamblor::takeStatus(statusPath);
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->succeeded);
  EXPECT_EQ(taken->message, "Tamblor was updated to \"2.0\"\n\xce\xb2 / ok.");
  EXPECT_EQ(taken->version, "2.0");
  // Its folder is now empty, so the file is gone and nothing else was left there.
  EXPECT_TRUE(isEmpty(statusPath.parent_path()));
  EXPECT_EQ(tamblor::takeStatus(statusPath), std::nullopt);

  // A failure with a plain message does not set deltaNotApplied.
  TamblorUpdater::writeStatus({.succeeded = false, .message = "failed", .version = "3.0"},
                              statusPath.string());
  const auto failed = tamblor::takeStatus(statusPath);
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->succeeded);
  EXPECT_EQ(failed->version, "3.0");
  EXPECT_FALSE(failed->deltaNotApplied);

  // The updater's own words for a delta it could not apply: the image is the way next.
  TamblorUpdater::writeStatus(
      {.succeeded = false,
       .message = "Tamblor update failed: The delta update could not be applied: it ends early.",
       .version = "3.0"},
      statusPath.string());
  // Only the message differs from the previous write, and this wording sets deltaNotApplied.
  EXPECT_TRUE(tamblor::takeStatus(statusPath)->deltaNotApplied);
}

// Every outcome the updater names reaches the application as its value, in C and C++;
// a status without one, or with one newer than the library, as unknown.
TEST(ClientStatusTest, TheOutcomeComesAsTheUpdaterNamedIt) {
  const TempDirectory directory;
  const fs::path statusPath = directory / "status.json";
  // Goes through each C outcome from UPDATED to DELTA_NOT_APPLIED. C value v matches the updater's
  // UpdateOutcome v - 1.
  for (int value = TAMBLOR_OUTCOME_UPDATED; value <= TAMBLOR_OUTCOME_DELTA_NOT_APPLIED; ++value) {
    const auto outcome = static_cast<TamblorUpdater::formats::UpdateOutcome>(value - 1);
    const std::string name(TamblorUpdater::formats::outcomeName(outcome));
    TamblorUpdater::writeStatus(
        {.succeeded = false, .message = "m", .version = "2", .outcome = name}, statusPath.string());
    const auto taken = tamblor::takeStatus(statusPath);
    ASSERT_TRUE(taken.has_value());
    // The C++ outcome, cast to int, must equal the C value the loop started from.
    EXPECT_EQ(static_cast<int>(taken->outcome), value) << name;
  }
  const struct {
    const char* contents;
    tamblor_update_outcome outcome;
  } cases[] = {
      {R"({"succeeded":true,"message":"m","version":"2"})", TAMBLOR_OUTCOME_UNKNOWN},
      {R"({"succeeded":false,"message":"m","version":"2","outcome":"fellOver"})",
       TAMBLOR_OUTCOME_UNKNOWN},
      {R"({"outcome":"checksumMismatch","succeeded":false,"message":"m","version":"2"})",
       TAMBLOR_OUTCOME_CHECKSUM_MISMATCH},
  };
  for (const auto& c : cases) {
    writeFile(statusPath, c.contents);
    tamblor_status status{};
    // Starts from a value no case expects, so the check below shows the call wrote the outcome.
    tamblor_update_outcome outcome = TAMBLOR_OUTCOME_SYSTEM_FAILURE;
    tamblor_error error{};
    ASSERT_EQ(tamblor_take_status_with_outcome(statusPath.c_str(), &status, &outcome, &error),
              TAMBLOR_OK)
        << error.message;
    EXPECT_EQ(outcome, c.outcome) << c.contents;
    // found is set even when the outcome is unknown. Each status is freed before the next case.
    EXPECT_EQ(status.found, 1);
    tamblor_status_free(&status);
  }
}

// A missing file and a missing folder both give no status rather than an error.
TEST(ClientStatusTest, NoFileAndNoFolderMeanNoStatus) {
  const TempDirectory directory;
  EXPECT_EQ(tamblor::takeStatus(directory / "status.json"), std::nullopt);
  EXPECT_EQ(tamblor::takeStatus(directory / "never-made/status.json"), std::nullopt);
}

TEST(ClientStatusTest, AMalformedStatusIsAnErrorAndIsClearedAllTheSame) {
  // Each case names a cause the error message must contain. "too large" is 2 << 20 = 2,097,152
  // spaces, and the FIFO and link cases make their own file.
  const struct {
    const char* name;
    std::string contents;  // written as a file, unless a FIFO or a link
    const char* reason;
  } cases[] = {
      {"not JSON", "Tamblor was updated", "syntax error"},
      {"empty", "", "syntax error"},
      {"an array", "[true, \"m\", \"2.0\"]", "expected a JSON object, found array"},
      {"no succeeded", R"({"message":"m","version":"2.0"})", "member \"succeeded\" is missing"},
      {"succeeded as text", R"({"succeeded":"true","message":"m","version":"2.0"})",
       "member \"succeeded\" must be a boolean, found string"},
      {"message as a number", R"({"succeeded":true,"message":1,"version":"2.0"})",
       "member \"message\" must be a string, found number"},
      {"no version", R"({"succeeded":true,"message":"m"})", "member \"version\" is missing"},
      {"too large", std::string(2 << 20, ' '), "too large"},
      {"a FIFO", "", "not a regular file"},
      {"a symbolic link", "", "symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so whatever one case leaves cannot affect the next.
    const TempDirectory directory;
    const fs::path statusPath = directory / "status.json";
    if (std::string(c.name) == "a FIFO") {
      ASSERT_EQ(::mkfifo(statusPath.c_str(), 0600), 0);
    } else if (std::string(c.name) == "a symbolic link") {
      writeFile(directory / "elsewhere.json", R"({"succeeded":true,"message":"m","version":"2"})");
      // The link points to a valid status, yet the status path is refused because it is a link.
      fs::create_symlink(directory / "elsewhere.json", statusPath);
    } else {
      writeFile(statusPath, c.contents);
    }
    try {
      tamblor::takeStatus(statusPath);
      ADD_FAILURE() << "accepted";
    } catch (const tamblor::Error& error) {
      EXPECT_EQ(error.code(), TAMBLOR_ERROR_MALFORMED_STATUS);
      const std::string message = error.what();
      // Every refusal starts with the status path and " is malformed: ", followed by the reason.
      EXPECT_TRUE(
          message.starts_with("The update status " + statusPath.string() + " is malformed: "))
          << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
    // symlink_status examines the entry itself without following it. The file, FIFO or link was
    // removed even though it was refused.
    EXPECT_FALSE(fs::exists(fs::symlink_status(statusPath)));
    // After clearing, a second take finds nothing.
    EXPECT_EQ(tamblor::takeStatus(statusPath), std::nullopt);
  }
}

// Anybody who may write to the status could put words in the updater's mouth.
TEST(ClientStatusTest, AStatusOthersMayChangeIsRefusedAndCleared) {
  const std::string valid = R"({"succeeded":true,"message":"m","version":"2.0"})";
  const struct {
    const char* name;
    mode_t mode;
    uid_t owner;  // the test's own user when -1
    const char* reason;
  } cases[] = {
      {"writable by others", 0666, static_cast<uid_t>(-1), "other users may change it"},
      {"writable by its group", 0620, static_cast<uid_t>(-1), "other users may change it"},
      {"another user's", 0644, 65534, "it belongs to user 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving the file to another user needs root, so that case is skipped for any other user.
    if (c.owner != static_cast<uid_t>(-1) && ::geteuid() != 0) continue;  // needs chown
    const TempDirectory directory;
    const fs::path statusPath = directory / "status.json";
    writeFile(statusPath, valid);
    ASSERT_EQ(::chmod(statusPath.c_str(), c.mode), 0);
    if (c.owner != static_cast<uid_t>(-1)) {
      // The file goes to user 65534 and group 0. The message must name that uid.
      ASSERT_EQ(::chown(statusPath.c_str(), c.owner, 0), 0);
    }
    try {
      tamblor::takeStatus(statusPath);
      ADD_FAILURE() << "accepted";
    } catch (const tamblor::Error& error) {
      EXPECT_EQ(error.code(), TAMBLOR_ERROR_MALFORMED_STATUS);
      // The whole message is compared, not just a part of it.
      EXPECT_EQ(std::string(error.what()),
                "The update status " + statusPath.string() + " is malformed: " + c.reason);
    }
    // Even a refused status is removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(statusPath)));
  }
}

TEST(ClientStatusTest, AFolderInThePlaceOfTheStatusIsRefusedAndLeftAlone) {
  const TempDirectory directory;
  const fs::path statusPath = directory / "status.json";
  // Writing "inside" makes status.json a folder with a file in it.
  writeFile(statusPath / "inside", "x");
  try {
    tamblor::takeStatus(statusPath);
    ADD_FAILURE() << "accepted a folder";
  } catch (const tamblor::Error& error) {
    EXPECT_EQ(error.code(), TAMBLOR_ERROR_MALFORMED_STATUS) << error.what();
  }
  // The folder and its contents stay. Only a status file is removed after being read.
  EXPECT_TRUE(fs::exists(statusPath / "inside"));
}

TEST(ClientStatusTest, TheCInterfaceLeavesTheStatusEmptyUnlessOneWasFound) {
  const TempDirectory directory;
  // found and succeeded start at 1, so the checks below show that a failed call reset them.
  tamblor_status status{1, 1, nullptr, nullptr};
  tamblor_error error{};
  // A relative path is refused as an invalid argument, and found is cleared.
  EXPECT_EQ(tamblor_take_status("status.json", &status, &error), TAMBLOR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(status.found, 0);
  EXPECT_EQ(tamblor_take_status(nullptr, &status, &error), TAMBLOR_ERROR_INVALID_ARGUMENT);
  // A null status is refused, and a null error pointer is accepted.
  EXPECT_EQ(tamblor_take_status(directory.path().c_str(), nullptr, nullptr),
            TAMBLOR_ERROR_INVALID_ARGUMENT);

  writeFile(directory / "status.json", R"({"succeeded":false,"message":"m","version":"2.0"})");
  ASSERT_EQ(tamblor_take_status((directory / "status.json").c_str(), &status, &error), TAMBLOR_OK);
  EXPECT_EQ(status.found, 1);
  EXPECT_EQ(status.succeeded, 0);
  EXPECT_STREQ(status.message, "m");
  EXPECT_STREQ(status.version, "2.0");
  // Freeing sets message to null. The second call, on the emptied status, is expected to return
  // normally.
  tamblor_status_free(&status);
  EXPECT_EQ(status.message, nullptr);
  tamblor_status_free(&status);
}

}  // namespace
