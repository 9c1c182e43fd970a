// The record formats: what one side writes, the other reads back the same.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "formats/BuildNumber.h"
#include "formats/Feed.h"
#include "formats/FormatError.h"
#include "formats/PlanFormat.h"
#include "formats/ReleaseRecord.h"
#include "formats/StatusFormat.h"

namespace TamblorUpdater::formats {
namespace {

// Encodes and decodes each of the three records and compares them member by member. The plan's
// strings carry a quote, a space, a line break and a two-byte UTF-8 character, so escaping is
// exercised both ways.
TEST(FormatsTest, PlanStatusAndReleaseRecordRoundTrip) {
  const InstallPlan plan{"/d/T \"2\".dmg",     "/A/T.app",        "com.t", "TEAM", "2.0\n", "200",
                         std::string(64, 'a'), "/s/\xce\xb2.json"};
  const InstallPlan decoded = decodeInstallPlan(encodeInstallPlan(plan));
  for (const PlanMember& member : kPlanMembers) {
    EXPECT_EQ(decoded.*member.field, plan.*member.field) << member.name;
  }
  // The raw line break in the version must come out escaped: an encoded plan is a single line.
  EXPECT_EQ(encodeInstallPlan(plan).find('\n'), std::string::npos);
  // A plan with no optional member is written as format version 1, and the version comes first in
  // the object, followed by dmgPath.
  EXPECT_TRUE(encodeInstallPlan(plan).starts_with("{\"formatVersion\":1,\"dmgPath\":"));

  // The message holds quotes, so the status encoder must escape them for the decoded text to
  // match.
  const InstallStatus status{.succeeded = true, .message = "Done \"2.0\".", .version = "2.0"};
  const InstallStatus decodedStatus = decodeInstallStatus(encodeInstallStatus(status));
  EXPECT_TRUE(decodedStatus.succeeded);
  EXPECT_EQ(decodedStatus.message, status.message);
  EXPECT_EQ(decodedStatus.version, status.version);

  const ReleaseRecord record{"com.t", "2.0", "200", "TEAM", std::string(64, 'b'), "T-2.0.dmg"};
  const std::string encoded = encodeReleaseRecord(record);
  // Unlike a plan, an encoded release record ends in a closing brace and a line break.
  EXPECT_TRUE(encoded.ends_with("}\n"));
  const ReleaseRecord decodedRecord = decodeReleaseRecord(encoded);
  for (const ReleaseMember& member : kReleaseMembers) {
    EXPECT_EQ(decodedRecord.*member.field, record.*member.field) << member.name;
  }
}

// Bytes that are not UTF-8 are refused by the plan and release record encoders, which name the
// member; a status message is written with the bad byte replaced instead.
TEST(FormatsTest, TextThatIsNotUtf8IsRefusedByNameOrReplacedInAStatus) {
  InstallPlan plan{"/d.dmg", "/A.app", "id", "TEAM", "2.0", "2\xff", std::string(64, 'a'), "/s"};
  EXPECT_THROW(
      {
        try {
          encodeInstallPlan(plan);
        } catch (const FormatError& error) {
          // The reason names only the member; no file is named at this level.
          EXPECT_STREQ(error.what(), "member \"expectedBuild\" is not UTF-8 text");
          throw;
        }
      },
      FormatError);
  // \xc3 opens a two-byte sequence that never ends, so the version is not UTF-8.
  EXPECT_THROW(encodeReleaseRecord({"id", "\xc3", "1", "T", "s", "i"}), FormatError);
  // The stray \xff becomes U+FFFD, the three bytes EF BF BD, and the rest of the message is kept.
  EXPECT_EQ(decodeInstallStatus(encodeInstallStatus({false, "a\xff", "v"})).message,
            "a\xEF\xBF\xBD");
}

TEST(FormatsTest, AStatusIgnoresOtherMembersAndRefusesWrongTypes) {
  // Members may come in any order, and unknown ones of any type are skipped.
  EXPECT_EQ(
      decodeInstallStatus(R"({"version":"2","extra":[1],"message":"m","succeeded":false})").version,
      "2");
  // A number beyond a double's range in a member nobody reads does not refuse the record.
  EXPECT_EQ(
      decodeInstallStatus(R"({"succeeded":true,"message":"m","version":"2","n":1e999})").message,
      "m");
  // The release record decoder does not read size, so -1e400 there leaves the record readable.
  EXPECT_EQ(decodeReleaseRecord(R"({"bundleIdentifier":"i","version":"2","build":"1",
      "teamIdentifier":"T","sha256":"s","image":"x.dmg","size":-1e400})")
                .image,
            "x.dmg");
  // Each of these is refused: a number where true or false belongs, null where text belongs, an
  // array instead of an object, and text cut off inside an object.
  for (const char* bytes : {R"({"succeeded":1,"message":"m","version":"2"})",
                            R"({"succeeded":true,"message":null,"version":"2"})", "[]", "{"}) {
    EXPECT_THROW(decodeInstallStatus(bytes), FormatError) << bytes;
  }
}

// confirmationTimeout may be absent; when present it must be a number of seconds above 0 and at
// most 600, and fractions are allowed.
TEST(FormatsTest, AConfirmationTimeoutIsOptionalAndAboveZeroToTenMinutes) {
  const std::string members = R"({"dmgPath":"/d.dmg","targetAppPath":"/A.app",)"
                              R"("expectedBundleIdentifier":"id","expectedTeamIdentifier":"T",)"
                              R"("expectedVersion":"2","expectedBuild":"2","expectedSHA256":"s",)"
                              R"("statusPath":"/s")";
  // An absent timeout stays none rather than taking a default.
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
  // Accepted values must decode to the same double and survive a re-encode; refused ones must name
  // the member and give the expected reason.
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
    // 1e999 is among the refused values: it is reported as out of range, not as a parse error.
    try {
      decodeInstallPlan(bytes);
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with("member \"confirmationTimeout\" must be"))
          << error.what();
      // The reason is matched as a substring, after the fixed prefix checked above.
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
  }
  // Nor is a value out of range ever written.
  for (const double seconds : {0.0, -1.0, 601.0, std::nan("")}) {
    // Starts from a valid plan, so the timeout is the only bad member; NaN is refused along with
    // 0, -1 and 601.
    InstallPlan plan = decodeInstallPlan(members + "}");
    plan.confirmationTimeout = seconds;
    EXPECT_THROW(encodeInstallPlan(plan), FormatError) << seconds;
  }
}

// The eight required plan members with minimal values and no formatVersion, left without the
// closing brace so each test appends members and closes it.
const std::string kRequiredMembers =
    R"({"dmgPath":"/d.dmg","targetAppPath":"/A.app",)"
    R"("expectedBundleIdentifier":"id","expectedTeamIdentifier":"T",)"
    R"("expectedVersion":"2","expectedBuild":"2",)"
    R"("expectedSHA256":"s","statusPath":"/s")";

// A value each kind of optional member accepts, all of them together too.
nlohmann::json acceptedValue(const OptionalPlanMember& member) {
  // 1.5 seconds fits both seconds ranges tested here (confirmation up to 600, parent exit up to
  // 604800), and true keeps relaunch compatible with a confirmation timeout.
  if (std::holds_alternative<SecondsValue>(member.value)) return nlohmann::json(1.5);
  if (std::holds_alternative<PathValue>(member.value)) return nlohmann::json("/d.delta");
  return nlohmann::json(true);
}

// Returns the decoder's reason, or "accepted" when it decodes, so a test can compare prefixes of
// either outcome.
std::string refusal(const std::string& bytes) {
  try {
    decodeInstallPlan(bytes);
  } catch (const FormatError& error) {
    return error.what();
  }
  return "accepted";
}

// The members of a plan made at the user's quit, in a plan of their version.
TEST(FormatsTest, ParentExitTimeoutAndRelaunchAreCheckedAndGoTogetherWithoutConfirmation) {
  // Each plan states format version 2; an accepted one must re-encode to the same JSON apart from
  // the version, which the encoder sets to what the members need.
  const struct {
    std::string members;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {R"("parentExitTimeout":604800)", ""},
      {R"("parentExitTimeout":0.5,"relaunch":false)", ""},
      {R"("relaunch":true,"confirmationTimeout":30)", ""},
      {R"("parentExitTimeout":604800.5)",
       R"(member "parentExitTimeout" must be a number of seconds above 0 and at most 604800)"},
      {R"("parentExitTimeout":0)", R"(member "parentExitTimeout" must be a number of seconds)"},
      {R"("parentExitTimeout":"60")",
       R"(member "parentExitTimeout" must be a number, found string)"},
      {R"("relaunch":"false")", R"(member "relaunch" must be true or false, found string)"},
      {R"("relaunch":0)", R"(member "relaunch" must be true or false, found number)"},
      {R"("relaunch":false,"confirmationTimeout":30)",
       R"(member "confirmationTimeout" needs the application relaunched, but "relaunch" is false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    const std::string bytes = kRequiredMembers + R"(,"formatVersion":2,)" + c.members + "}";
    if (c.refusal.empty()) {
      const InstallPlan plan = decodeInstallPlan(bytes);
      // Compared as parsed JSON, so member order and spacing do not matter; only formatVersion is
      // replaced by planFormatVersion's result.
      EXPECT_EQ(nlohmann::json::parse(encodeInstallPlan(plan)), [&] {
        nlohmann::json expected = nlohmann::json::parse(bytes);
        expected["formatVersion"] = planFormatVersion(plan);
        return expected;
      }());
    } else {
      EXPECT_TRUE(refusal(bytes).starts_with(c.refusal)) << refusal(bytes);
    }
  }
  // The encoder refuses the same contradiction the decoder does: a confirmation timeout with
  // relaunch set to false.
  InstallPlan contradictory = decodeInstallPlan(kRequiredMembers + "}");
  contradictory.relaunch = false;
  contradictory.confirmationTimeout = 30;
  EXPECT_THROW(encodeInstallPlan(contradictory), FormatError);
}

// Without formatVersion a plan is read as the first version. A version up to kPlanFormatVersion
// passes; a higher one is refused, naming both numbers; one that is not a whole number from 1, or
// not a number, is refused by its value or type.
TEST(FormatsTest, APlanWithoutAFormatVersionIsOfTheFirstAndANewerOneIsRefused) {
  EXPECT_EQ(decodeInstallPlan(kRequiredMembers + "}").dmgPath, "/d.dmg");
  // One past the newest version this code reads.
  const std::string newer = std::to_string(kPlanFormatVersion + 1);
  const struct {
    std::string version;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"1", ""},
      {"1.0", ""},
      {std::to_string(kPlanFormatVersion), ""},
      {newer, "the plan's format version " + newer + " is newer than this updater reads (up to " +
                  std::to_string(kPlanFormatVersion) + ")"},
      {"1e300", "the plan's format version 1e+300 is newer than this updater reads"},
      {"0", "member \"formatVersion\" must be a whole number from 1, found 0"},
      {"-1", "member \"formatVersion\" must be a whole number from 1, found -1"},
      {"1.5", "member \"formatVersion\" must be a whole number from 1, found 1.5"},
      {"\"1\"", "member \"formatVersion\" must be a number, found string"},
      {"null", "member \"formatVersion\" must be a number, found null"},
  };
  // 1.0 counts as the whole number 1, and 1e300 is reported in the form 1e+300.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string bytes = kRequiredMembers + R"(,"formatVersion":)" + c.version + "}";
    if (c.refusal.empty()) {
      EXPECT_EQ(decodeInstallPlan(bytes).statusPath, "/s");
    } else {
      EXPECT_TRUE(refusal(bytes).starts_with(c.refusal)) << refusal(bytes);
    }
  }
  // A newer format may have other members: its version is what is reported.
  EXPECT_TRUE(
      refusal(R"({"formatVersion":)" + newer + "}").starts_with("the plan's format version"));
}

// Every optional member, generically: written back as read, the plan's version the
// newest its members need, and refused in a plan of an older version, which an updater
// of that version would misread by ignoring the member.
TEST(FormatsTest, AnOptionalMemberRaisesTheVersionWrittenAndIsRefusedInAnOlderPlan) {
  // A plan of only required members needs no more than the first format version.
  const InstallPlan required = decodeInstallPlan(kRequiredMembers + "}");
  EXPECT_EQ(planFormatVersion(required), kFirstPlanFormatVersion);
  nlohmann::json all = nlohmann::json::parse(kRequiredMembers + "}");
  for (const OptionalPlanMember& member : kOptionalPlanMembers) {
    SCOPED_TRACE(member.name);
    // Each member is tried alone in a fresh plan and is also collected into all, for the combined
    // check at the end.
    nlohmann::json one = nlohmann::json::parse(kRequiredMembers + "}");
    one[std::string(member.name)] = all[std::string(member.name)] = acceptedValue(member);
    // The plan states exactly the version the member has since, the lowest that may carry it.
    one[std::string(kFormatVersionMember)] = member.sinceVersion;
    const InstallPlan plan = decodeInstallPlan(one.dump());
    EXPECT_EQ(planFormatVersion(plan), member.sinceVersion);
    const nlohmann::json written = nlohmann::json::parse(encodeInstallPlan(plan));
    EXPECT_EQ(written[std::string(member.name)], one[std::string(member.name)]);
    EXPECT_EQ(written[std::string(kFormatVersionMember)], member.sinceVersion);
    // One version lower must be refused, not read with the member ignored.
    if (member.sinceVersion > kFirstPlanFormatVersion) {
      one[std::string(kFormatVersionMember)] = member.sinceVersion - 1;
      EXPECT_TRUE(refusal(one.dump()).find("needs format version") != std::string::npos)
          << refusal(one.dump());
    }
  }
  // All optional members together, at the newest version, must come back unchanged.
  all[std::string(kFormatVersionMember)] = kPlanFormatVersion;
  const InstallPlan everything = decodeInstallPlan(all.dump());
  EXPECT_EQ(nlohmann::json::parse(encodeInstallPlan(everything)), [&] {
    nlohmann::json expected = all;
    expected[std::string(kFormatVersionMember)] = kPlanFormatVersion;
    return expected;
  }());
}

// Build numbers compare part by part as numbers, and missing parts count as zero: 1.0 equals 1,
// 2.10 is above 2.9, 010 is above 9, and a part too long for 64 bits still compares by its value.
TEST(FormatsTest, BuildNumbersCompareAsDotSeparatedNumbers) {
  const struct {
    const char* left;
    const char* right;
    int order;
  } cases[] = {
      {"2.10", "2.9", 1},
      {"1.0", "1", 0},
      {"1.0.1", "1", 1},
      {"010", "9", 1},
      {"200", "1000", -1},
      {"0", "0.0.0", 0},
      {"99999999999999999999999", "1", 1},
      {"3.0.0.1", "3", 1},
      {"1.2", "1.10", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareBuildNumbers(c.left, c.right), c.order) << c.left << " " << c.right;
    // Swapping the operands must negate the result.
    EXPECT_EQ(compareBuildNumbers(c.right, c.left), -c.order) << c.right << " " << c.left;
  }
  // Digits with single dots between them; leading zeros are allowed.
  for (const char* text : {"1", "1.2.3", "007"}) EXPECT_TRUE(isBuildNumber(text)) << text;
  // Refused: empty text, empty parts at either end or between dots, letters, signs and spaces.
  for (const char* text : {"", ".", "1.", ".1", "1..2", "1a", "-1", " 1", "1.0b2"})
    EXPECT_FALSE(isBuildNumber(text)) << text;
}

// Every optional member is set. The image has a space and a folder, the notes a line break, quotes
// and a UTF-8 character, and the digests are runs of b, c and d, so the refusal test can find and
// replace them.
FeedRelease sampleRelease() {
  return {.record = {"com.t", "2.0", "200", "TEAM", std::string(64, 'b'), "r/T 2.0.dmg"},
          .size = 1234,
          .releaseNotes = "Faster.\n\"Quoted\" \xce\xb2",
          .minimumBuild = "150",
          .rolloutPercentage = 30,
          .channel = "beta-2",
          .deltas = {{.fromBuild = "100",
                      .baseManifestSha256 = std::string(64, 'c'),
                      .name = "r/T-from-100.delta",
                      .size = 77,
                      .sha256 = std::string(64, 'd')}}};
}

// A feed of the release, with a serial and an expiry.
Feed sampleFeed() {
  // Serial 42 and this expiry are among the texts the refusal test replaces.
  Feed feed{{sampleRelease()}};
  feed.serial = 42;
  feed.expires = parseUtcTime("2027-01-15T00:00:00Z");
  return feed;
}

TEST(FormatsTest, AFeedRoundTripsWithItsOptionalMembers) {
  Feed feed = sampleFeed();
  // A second release with every optional member cleared checks that absent members are omitted and
  // read back as none.
  feed.releases.push_back(sampleRelease());
  feed.releases[1].record.build = "100";
  feed.releases[1].releaseNotes.reset();
  feed.releases[1].minimumBuild.reset();
  feed.releases[1].rolloutPercentage.reset();
  feed.releases[1].channel.reset();
  feed.releases[1].deltas.clear();
  const std::string bytes = encodeFeed(feed);
  // The serial and the expiry lead the document, indented by two spaces.
  EXPECT_TRUE(bytes.starts_with("{\n  \"serial\": 42,\n  \"expires\": \"2027-01-15T00:00:00Z\",\n"))
      << bytes;
  EXPECT_TRUE(bytes.ends_with("}\n"));
  const Feed decoded = decodeFeed(bytes);
  EXPECT_EQ(decoded.serial, 42u);
  EXPECT_EQ(decoded.expires, feed.expires);
  ASSERT_EQ(decoded.releases.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const FeedRelease& a = feed.releases[i];
    const FeedRelease& b = decoded.releases[i];
    for (const ReleaseMember& member : kReleaseMembers)
      EXPECT_EQ(b.record.*member.field, a.record.*member.field) << member.name;
    EXPECT_EQ(b.size, a.size);
    EXPECT_EQ(b.releaseNotes, a.releaseNotes);
    EXPECT_EQ(b.minimumBuild, a.minimumBuild);
    EXPECT_EQ(b.rolloutPercentage, a.rolloutPercentage);
    EXPECT_EQ(b.channel, a.channel);
    ASSERT_EQ(b.deltas.size(), a.deltas.size());
    for (std::size_t j = 0; j < a.deltas.size(); ++j) {
      EXPECT_EQ(b.deltas[j].fromBuild, a.deltas[j].fromBuild);
      EXPECT_EQ(b.deltas[j].baseManifestSha256, a.deltas[j].baseManifestSha256);
      EXPECT_EQ(b.deltas[j].name, a.deltas[j].name);
      EXPECT_EQ(b.deltas[j].size, a.deltas[j].size);
      EXPECT_EQ(b.deltas[j].sha256, a.deltas[j].sha256);
    }
  }
  // A feed from before serials and expiries: the reader decides what to make of it.
  const Feed old = decodeFeed(R"({"releases":[],"other":1})");
  // The unknown member "other" is ignored; the serial stays 0 and the expiry none, since both were
  // absent.
  EXPECT_TRUE(old.releases.empty());
  EXPECT_EQ(old.serial, 0u);
  EXPECT_EQ(old.expires, std::nullopt);
  // Re-encoded, the absent serial and expiry are left out and the empty release list is kept.
  EXPECT_EQ(encodeFeed(old), "{\n  \"releases\": []\n}\n");
}

// Times must be full UTC as YYYY-MM-DDTHH:MM:SSZ. Lowercase t and z and a fraction of a second are
// accepted; impossible dates, hour 24, second 60, offsets, a missing Z, a space separator,
// one-digit fields, an empty fraction and trailing text are refused.
TEST(FormatsTest, FeedTimesAreUtcOnly) {
  using std::chrono::sys_days;
  const struct {
    const char* text;
    std::optional<UtcTime> time;
  } cases[] = {
      {"2027-01-15T00:00:00Z", sys_days{std::chrono::year{2027} / 1 / 15}},
      {"2024-02-29t23:59:59.250z",
       sys_days{std::chrono::year{2024} / 2 / 29} + std::chrono::seconds(86399)},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2027-01-15T24:00:00Z", std::nullopt},
      {"2027-01-15T00:00:60Z", std::nullopt},
      {"2027-01-15T00:00:00+01:00", std::nullopt},
      {"2027-01-15T00:00:00", std::nullopt},
      {"2027-01-15 00:00:00Z", std::nullopt},
      {"2027-1-15T00:00:00Z", std::nullopt},
      {"2027-01-15T00:00:00.Z", std::nullopt},
      {"2027-01-15T00:00:00ZZ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUtcTime(c.text), c.time) << c.text;
  // The fraction is dropped, not rounded: .9 does not carry into the next second, and T and Z are
  // written as capitals.
  EXPECT_EQ(formatUtcTime(*parseUtcTime("2024-02-29t23:59:59.9Z")), "2024-02-29T23:59:59Z");
}

// Each case edits the good encoded feed in one place, or supplies whole bytes, and expects the
// reason as a substring; release problems carry their release and delta numbers.
TEST(FormatsTest, AFeedWithABadReleaseIsRefusedNamingIt) {
  const std::string good = encodeFeed(sampleFeed());
  // Replaces only the first occurrence of from, and flags the case when from is not found, so a
  // case that no longer matches the good feed cannot pass unnoticed.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string bytes = good;
    const auto at = bytes.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return bytes.replace(at, from.size(), to);
  };
  // 9007199254740993 is 2^53 + 1, one past the limit; 99999999999999999999 is too large for 64
  // bits and is read as another number; 1e999 is reported as out of range.
  const struct {
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"[]", "expected a JSON object"},
      {"{}", "\"releases\" is missing"},
      {R"({"releases":{}})", "must be an array"},
      {R"({"releases":[1]})", "release 1: is number"},
      {replaced("\"200\"", "\"2.0b\""), "\"build\" is not dot-separated"},
      {replaced("\"150\"", "\"x\""), "\"minimumBuild\" is not dot-separated"},
      {replaced("\"200\"", "200"), "\"build\" must be a string"},
      {replaced("1234", "0"), "\"size\" is out of range"},
      {replaced("1234", "-5"), "\"size\" must be a whole number"},
      {replaced("1234", "12.5"), "\"size\" must be a whole number"},
      {replaced("1234", "1e999"), "\"size\" is out of range"},
      {replaced("1234", "9007199254740993"), "\"size\" is out of range"},
      {replaced("1234", "\"1234\""), "\"size\" must be a whole number, found string"},
      {replaced("30", "101"), "\"rolloutPercentage\" is not from 0 to 100"},
      {replaced("30", "99999999999999999999"), "\"rolloutPercentage\" must be a whole number"},
      {replaced("bbbb", "BBBB"), "\"sha256\" is not 64 lowercase"},
      {replaced("r/T 2.0.dmg", "../T.dmg"), "\"image\" is not a relative path"},
      {replaced("r/T 2.0.dmg", "/etc/T.dmg"), "\"image\" is not a relative path"},
      {replaced("r/T 2.0.dmg", "r//T.dmg"), "\"image\" is not a relative path"},
      {replaced("r/T 2.0.dmg", "r/\\u0001.dmg"), "\"image\" is not a relative path"},
      {replaced("\"com.t\"", "\"\""), "\"bundleIdentifier\" is empty"},
      {replaced("beta-2", "Beta"), "\"channel\" is not a channel name"},
      {replaced("beta-2", "-beta"), "\"channel\" is not a channel name"},
      {replaced("42", "0"), "\"serial\" is not from 1 to 2^53"},
      {replaced("42", "-1"), "\"serial\" must be a whole number"},
      {replaced("42", "9007199254740993"), "\"serial\" is not from 1 to 2^53"},
      {replaced("42", "\"42\""), "\"serial\" must be a whole number, found string"},
      {replaced("2027-01-15T00:00:00Z", "next week"), "\"expires\" is not a UTC time"},
      {replaced("\"2027-01-15T00:00:00Z\"", "1800000000"), "\"expires\" must be a string"},
      {replaced("\"100\"", "\"x\""), "delta 1: member \"fromBuild\" is not dot-separated"},
      {replaced("cccc", "CCCC"), "delta 1: member \"baseManifestSha256\" is not 64 lowercase"},
      {replaced("dddd", "dddX"), "delta 1: member \"sha256\" is not 64 lowercase"},
      {replaced("r/T-from-100.delta", "../T.delta"), "delta 1: member \"name\" is not a relative"},
      {replaced("77", "0"), "delta 1: member \"size\" is out of range"},
      {replaced("\"name\"", "\"nom\""), "delta 1: member \"name\" is missing"},
      {replaced("\"deltas\": [", "\"deltas\": 5, \"x\": ["), "\"deltas\" must be an array"},
      {std::string(R"({"releases":[)") + std::string(100, '[') + std::string(100, ']') + "]}",
       "nested too deeply"},
      {good.substr(0, good.size() / 2), "parse error"},
  };
  // Any accepted case is a failure; for a refused one only the presence of the reason in the
  // message is checked.
  for (const auto& c : cases) {
    try {
      decodeFeed(c.bytes);
      ADD_FAILURE() << "accepted: " << c.bytes;
    } catch (const FormatError& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos)
          << error.what() << " for " << c.bytes;
    }
  }
  // The encoder applies the decoder's image rule: a name starting with "." is refused, and nothing
  // is returned.
  Feed bad{{sampleRelease()}};
  bad.releases[0].record.image = ".hidden.dmg";
  EXPECT_THROW(encodeFeed(bad), FormatError);
  // One byte over the 4 MiB limit, all spaces, is refused before parsing.
  EXPECT_THROW(decodeFeed(std::string(kFeedSizeLimit + 1, ' ')), FormatError);
}

}  // namespace
}  // namespace TamblorUpdater::formats
