/*
 * Tests the plan decoder, the status encoder and the status writer through their public functions.
 * The decoding tests vary kPlan, either as text or as parsed JSON, and check both that a
 * FormatError is raised and what its message holds. The writing tests run in a temporary folder
 * and read back what was left there.
 */
#include "TamblorUpdater/Plan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "formats/FormatError.h"
#include "tests/support/TempDirectory.h"

namespace TamblorUpdater {
namespace {

using testing::TempDirectory;

// expectedSHA256 is in uppercase and statusPath is relative, so the test below shows that decoding
// neither lowercases nor resolves anything.
const char* const kPlan = R"({
  "dmgPath": "/tmp/Tamblor-2.0.dmg",
  "targetAppPath": "/Applications/Tamblor.app",
  "expectedBundleIdentifier": "com.tamblor.app",
  "expectedTeamIdentifier": "TEAM123456",
  "expectedVersion": "2.0",
  "expectedBuild": "200",
  "expectedSHA256": "ABC",
  "statusPath": "status/status.json",
  "somethingElse": {"nested": [1, 2, 3]}
})";

TEST(DecodeInstallPlanTest, TakesTheEightStringsVerbatimAndIgnoresOtherMembers) {
  const InstallPlan plan = decodeInstallPlan(kPlan, "plan.json");
  EXPECT_EQ(plan.dmgPath, "/tmp/Tamblor-2.0.dmg");
  EXPECT_EQ(plan.targetAppPath, "/Applications/Tamblor.app");
  EXPECT_EQ(plan.expectedBundleIdentifier, "com.tamblor.app");
  EXPECT_EQ(plan.expectedTeamIdentifier, "TEAM123456");
  EXPECT_EQ(plan.expectedVersion, "2.0");
  EXPECT_EQ(plan.expectedBuild, "200");
  // Kept as written: the lowercasing is done by expectedImageDigest, not by the decoder.
  EXPECT_EQ(plan.expectedSHA256, "ABC");
  EXPECT_EQ(plan.statusPath, "status/status.json");
}

// Valid JSON whatever the values of the members the updater does not read.
TEST(DecodeInstallPlanTest, IgnoresOtherMembersWhateverTheirNumbers) {
  std::string plan = kPlan;
  // Inserted just before the closing brace: numbers beyond a double's range in both directions, a
  // 400-digit integer, negative zero, and a key and a string holding "1e400" behind escaped
  // quotes. None of these may fail the decoding.
  plan.insert(plan.rfind('}'), R"(, "x": 1e400, "y": [-1E+999, 0.5e-400, {"z": )" +
                                   std::string(400, '9') +
                                   R"(}], "text \" 1e400": "1e400 \" 2e999", "n": -0)");
  const InstallPlan decoded = decodeInstallPlan(plan, "plan.json");
  EXPECT_EQ(decoded.dmgPath, "/tmp/Tamblor-2.0.dmg");
  EXPECT_EQ(decoded.statusPath, "status/status.json");

  std::string overflowing = kPlan;
  // The five characters "200", quotes included, become the bare number 2e999, so the build must be
  // refused for its type and not for its size.
  overflowing.replace(overflowing.find("\"200\""), 5, "2e999");
  try {
    decodeInstallPlan(overflowing, "plan.json");
    ADD_FAILURE() << "accepted a number as the build";
  } catch (const formats::FormatError& error) {
    EXPECT_NE(
        std::string(error.what()).find("member \"expectedBuild\" must be a string, found number"),
        std::string::npos)
        << error.what();
  }
}

TEST(DecodeInstallPlanTest, AcceptsEmptyStrings) {
  nlohmann::json plan = nlohmann::json::parse(kPlan);
  // Every member becomes an empty string, the nested one included.
  for (auto& [name, value] : plan.items()) value = "";
  const InstallPlan decoded = decodeInstallPlan(plan.dump(), "plan.json");
  EXPECT_EQ(decoded.dmgPath, "");
  EXPECT_EQ(decoded.statusPath, "");
}

TEST(DecodeInstallPlanTest, RefusesWhatIsNotAPlanWithOneLineNamingTheFile) {
  // Each variant changes one member of a parsed kPlan and is dumped back to text in the cases
  // below.
  nlohmann::json numberBuild = nlohmann::json::parse(kPlan);
  numberBuild["expectedBuild"] = 200;
  nlohmann::json nullVersion = nlohmann::json::parse(kPlan);
  nullVersion["expectedVersion"] = nullptr;
  nlohmann::json missingStatus = nlohmann::json::parse(kPlan);
  missingStatus.erase("statusPath");
  nlohmann::json wrongCase = nlohmann::json::parse(kPlan);
  wrongCase.erase("dmgPath");
  // Member names are matched with their case, so this plan counts as lacking dmgPath.
  wrongCase["DmgPath"] = "/tmp/x.dmg";

  // Each case pairs bytes with a piece of the reason its error must hold. They cover syntax
  // errors, including strict number grammar (a leading zero, "1.e5", a lone minus), invalid UTF-8,
  // a top level that is not an object, a wrong type, a missing member and nesting too deep.
  const struct {
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"", "syntax error"},
      {"not json", "syntax error"},
      {"{\"dmgPath\": \"\xff\"}", "invalid"},
      {"[]", "expected a JSON object, found array"},
      {"\"text\"", "expected a JSON object, found string"},
      {numberBuild.dump(), "member \"expectedBuild\" must be a string, found number"},
      {nullVersion.dump(), "member \"expectedVersion\" must be a string, found null"},
      {missingStatus.dump(), "member \"statusPath\" is missing"},
      {wrongCase.dump(), "member \"dmgPath\" is missing"},
      {std::string(100000, '[') + std::string(100000, ']'), "nested too deeply"},
      {"{\"x\": 1e400", "syntax error"},
      {"{\"x\": 01}", "syntax error"},
      {"{\"x\": 1.e5}", "syntax error"},
      {"{\"x\": -}", "syntax error"},
  };
  for (const auto& c : cases) {
    try {
      decodeInstallPlan(c.bytes, "/plans/plan.json");
      ADD_FAILURE() << "accepted: " << c.bytes.substr(0, 40);
    } catch (const formats::FormatError& error) {
      // Every message must name the source path, give the reason, fit on one line and leave out
      // the JSON library's own exception prefix.
      const std::string description = error.what();
      EXPECT_NE(description.find("/plans/plan.json"), std::string::npos) << description;
      EXPECT_NE(description.find(c.reason), std::string::npos) << description;
      EXPECT_EQ(description.find('\n'), std::string::npos) << description;
      EXPECT_EQ(description.find("json.exception"), std::string::npos) << description;
    }
  }
}

TEST(EncodeInstallStatusTest, WritesCompactJsonAndReplacesInvalidUtf8) {
  // Compact output, with the members in this order and "/" left unescaped.
  EXPECT_EQ(
      encodeInstallStatus({.succeeded = true, .message = "Done \"2.0\" / ok", .version = "2.0"}),
      R"({"succeeded":true,"message":"Done \"2.0\" / ok","version":"2.0"})");
  const std::string encoded =
      encodeInstallStatus({.succeeded = false, .message = "bad \xff\xfe bytes", .version = "\xc3"});
  const auto parsed = nlohmann::json::parse(encoded);
  EXPECT_EQ(parsed["message"], "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
  EXPECT_EQ(parsed["version"], "\xEF\xBF\xBD");
  EXPECT_EQ(parsed["succeeded"], false);
}

TEST(WriteStatusTest, CreatesMissingFoldersAndReplacesAnEarlierStatus) {
  const TempDirectory directory;
  const auto statusPath = directory / "a/b/status.json";
  // "a/b" does not exist before the first write, and the second write replaces the first.
  writeStatus({.succeeded = true, .message = "first", .version = "2.0"}, statusPath.string());
  writeStatus({.succeeded = false, .message = "second", .version = "2.0"}, statusPath.string());
  EXPECT_EQ(testing::readFile(statusPath),
            R"({"succeeded":false,"message":"second","version":"2.0"})");
  // Nothing but the status file is left in its folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory / "a/b"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(WriteStatusTest, DropsEveryFailureSilently) {
  const TempDirectory directory;
  testing::writeFile(directory / "file", "not a folder");
  // The status's folder would be a plain file, so creating it and writing into it both fail.
  writeStatus({.succeeded = true, .message = "m", .version = "v"},
              (directory / "file/status.json").string());
  writeStatus({.succeeded = true, .message = "m", .version = "v"}, "");
  // The empty path names no file, and the temporary folder is a folder: neither can take the
  // status.
  writeStatus({.succeeded = true, .message = "m", .version = "v"}, directory.path().string());
  // writeStatus is noexcept, so reaching this line shows that each failure was dropped. The file
  // in the way is left as it was.
  EXPECT_EQ(testing::readFile(directory / "file"), "not a folder");
}

}  // namespace
}  // namespace TamblorUpdater
