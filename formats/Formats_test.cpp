// The record formats: what one side writes, the other reads back the same.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "formats/FormatError.h"
#include "formats/PlanFormat.h"
#include "formats/ReleaseRecord.h"
#include "formats/StatusFormat.h"

namespace TamblorUpdater::formats {
namespace {

TEST(FormatsTest, PlanStatusAndReleaseRecordRoundTrip) {
  const InstallPlan plan{"/d/T \"2\".dmg",     "/A/T.app",        "com.t", "TEAM", "2.0\n", "200",
                         std::string(64, 'a'), "/s/\xce\xb2.json"};
  const InstallPlan decoded = decodeInstallPlan(encodeInstallPlan(plan));
  for (const PlanMember& member : kPlanMembers) {
    EXPECT_EQ(decoded.*member.field, plan.*member.field) << member.name;
  }
  EXPECT_EQ(encodeInstallPlan(plan).find('\n'), std::string::npos);
  EXPECT_TRUE(encodeInstallPlan(plan).starts_with("{\"dmgPath\":"));

  const InstallStatus status{.succeeded = true, .message = "Done \"2.0\".", .version = "2.0"};
  const InstallStatus decodedStatus = decodeInstallStatus(encodeInstallStatus(status));
  EXPECT_TRUE(decodedStatus.succeeded);
  EXPECT_EQ(decodedStatus.message, status.message);
  EXPECT_EQ(decodedStatus.version, status.version);

  const ReleaseRecord record{"com.t", "2.0", "200", "TEAM", std::string(64, 'b'), "T-2.0.dmg"};
  const std::string encoded = encodeReleaseRecord(record);
  EXPECT_TRUE(encoded.ends_with("}\n"));
  const ReleaseRecord decodedRecord = decodeReleaseRecord(encoded);
  for (const ReleaseMember& member : kReleaseMembers) {
    EXPECT_EQ(decodedRecord.*member.field, record.*member.field) << member.name;
  }
}

TEST(FormatsTest, TextThatIsNotUtf8IsRefusedByNameOrReplacedInAStatus) {
  InstallPlan plan{"/d.dmg", "/A.app", "id", "TEAM", "2.0", "2\xff", std::string(64, 'a'), "/s"};
  EXPECT_THROW(
      {
        try {
          encodeInstallPlan(plan);
        } catch (const FormatError& error) {
          EXPECT_STREQ(error.what(), "member \"expectedBuild\" is not UTF-8 text");
          throw;
        }
      },
      FormatError);
  EXPECT_THROW(encodeReleaseRecord({"id", "\xc3", "1", "T", "s", "i"}), FormatError);
  EXPECT_EQ(decodeInstallStatus(encodeInstallStatus({false, "a\xff", "v"})).message,
            "a\xEF\xBF\xBD");
}

TEST(FormatsTest, AStatusIgnoresOtherMembersAndRefusesWrongTypes) {
  EXPECT_EQ(
      decodeInstallStatus(R"({"version":"2","extra":[1],"message":"m","succeeded":false})").version,
      "2");
  // A number beyond a double's range in a member nobody reads does not refuse the record.
  EXPECT_EQ(
      decodeInstallStatus(R"({"succeeded":true,"message":"m","version":"2","n":1e999})").message,
      "m");
  EXPECT_EQ(decodeReleaseRecord(R"({"bundleIdentifier":"i","version":"2","build":"1",
      "teamIdentifier":"T","sha256":"s","image":"x.dmg","size":-1e400})")
                .image,
            "x.dmg");
  for (const char* bytes : {R"({"succeeded":1,"message":"m","version":"2"})",
                            R"({"succeeded":true,"message":null,"version":"2"})", "[]", "{"}) {
    EXPECT_THROW(decodeInstallStatus(bytes), FormatError) << bytes;
  }
}

TEST(FormatsTest, AConfirmationTimeoutIsOptionalAndAboveZeroToTenMinutes) {
  const std::string members = R"({"dmgPath":"/d.dmg","targetAppPath":"/A.app",)"
                              R"("expectedBundleIdentifier":"id","expectedTeamIdentifier":"T",)"
                              R"("expectedVersion":"2","expectedBuild":"2","expectedSHA256":"s",)"
                              R"("statusPath":"/s")";
  EXPECT_EQ(decodeInstallPlan(members + "}").confirmationTimeout, std::nullopt);
  const struct {
    const char* value;
    std::optional<double> accepted;  // none: refused
    const char* reason;
  } cases[] = {
      {"30", 30, ""},
      {"0.5", 0.5, ""},
      {"600", 600, ""},
      {"600.0", 600, ""},
      {"1e-9", 1e-9, ""},
      {"0", std::nullopt, "above 0 and at most 600"},
      {"-1", std::nullopt, "above 0 and at most 600"},
      {"601", std::nullopt, "above 0 and at most 600"},
      {"600.001", std::nullopt, "above 0 and at most 600"},
      {"1e999", std::nullopt, "above 0 and at most 600"},
      {"\"30\"", std::nullopt, "must be a number, found string"},
      {"null", std::nullopt, "must be a number, found null"},
      {"true", std::nullopt, "must be a number, found boolean"},
      {"[30]", std::nullopt, "must be a number, found array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string bytes = members + R"(,"confirmationTimeout":)" + c.value + "}";
    if (c.accepted) {
      const InstallPlan plan = decodeInstallPlan(bytes);
      EXPECT_EQ(plan.confirmationTimeout, c.accepted);
      // What is read is written back the same.
      EXPECT_EQ(decodeInstallPlan(encodeInstallPlan(plan)).confirmationTimeout, c.accepted);
      continue;
    }
    try {
      decodeInstallPlan(bytes);
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with("member \"confirmationTimeout\" must be"))
          << error.what();
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
  }
  // Nor is a value out of range ever written.
  for (const double seconds : {0.0, -1.0, 601.0, std::nan("")}) {
    InstallPlan plan = decodeInstallPlan(members + "}");
    plan.confirmationTimeout = seconds;
    EXPECT_THROW(encodeInstallPlan(plan), FormatError) << seconds;
  }
}

}  // namespace
}  // namespace TamblorUpdater::formats
