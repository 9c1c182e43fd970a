/*
 * Tests parseArguments through a helper that turns each refusal into an empty optional, after
 * checking that the refusal is the invalidArguments case. Two tables check which parent PID texts
 * are taken and which are refused. The other tests cover options found anywhere in the list, the
 * first occurrence winning, and missing options or values.
 */
#include "TamblorUpdater/Driver.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "TamblorUpdater/InstallerError.h"

namespace TamblorUpdater {
namespace {

// Any exception other than InstallerError is not caught here and fails the test.
std::optional<Arguments> parse(std::vector<std::string> arguments) {
  try {
    return parseArguments(arguments);
  } catch (const InstallerError& error) {
    EXPECT_EQ(error.errorCase(), InstallerError::Case::invalidArguments);
    return std::nullopt;
  }
}

TEST(ParseArgumentsTest, AcceptsParentPidTexts) {
  // Leading zeros and a single plus are accepted. "+000000000000000000002" is 22 characters long
  // yet gives 2, so the value counts and not the length. 2147483647 is the largest int32 value.
  const struct {
    const char* text;
    std::int32_t pid;
  } cases[] = {
      {"42", 42},
      {"+42", 42},
      {"0042", 42},
      {"2", 2},
      {"2147483647", 2147483647},
      {"+000000000000000000002", 2},
  };
  for (const auto& c : cases) {
    const auto parsed = parse({"updater", "--plan", "plan.json", "--parent-pid", c.text});
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->parentPID, c.pid) << c.text;
    EXPECT_EQ(parsed->planPath, "plan.json");
  }
}

// Refused texts include values under 2, values outside int32, spaces anywhere, more than one sign,
// hex, and non-ASCII digits.
TEST(ParseArgumentsTest, RefusesParentPidTexts) {
  for (const char* text :
       {"0", "1", "-5", "-0", "2147483648", "-2147483649", "99999999999999999999", "42x", " 42",
        "42 ", "", "+", "-", "++4", "4 2", "0x10", "４２"}) {
    EXPECT_FALSE(parse({"updater", "--plan", "plan.json", "--parent-pid", text})) << text;
  }
}

TEST(ParseArgumentsTest, FindsOptionsAnywhereAndTakesTheFirstOccurrence) {
  // The stray "extra" is skipped, and the later "--plan" and "--parent-pid" are ignored.
  auto parsed = parse({"updater", "--parent-pid", "77", "extra", "--plan", "first.json", "--plan",
                       "second.json", "--parent-pid", "88"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->planPath, "first.json");
  EXPECT_EQ(parsed->parentPID, 77);

  // The plan path is whatever follows the option, even text that looks like an option.
  parsed = parse({"updater", "--plan", "--verbose", "--parent-pid", "5"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->planPath, "--verbose");
  EXPECT_EQ(parsed->parentPID, 5);
  // ...and the PID option's first occurrence may be that very value.
  EXPECT_FALSE(parse({"updater", "--plan", "--parent-pid", "--parent-pid", "5"}));

  parsed = parse({"updater", "--plan", "", "--parent-pid", "5"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->planPath, "");

  // The search starts at the program's own path, whatever it is named.
  parsed = parse({"--plan", "p", "-p", "--parent-pid", "12"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->planPath, "p");
  EXPECT_EQ(parsed->parentPID, 12);
}

TEST(ParseArgumentsTest, RefusesMissingOptionsAndValues) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"updater"},
      {"updater", "--parent-pid", "42"},
      {"updater", "--parent-pid", "42", "--plan"},
      {"updater", "--plan", "plan.json"},
      {"updater", "--plan", "plan.json", "--parent-pid"},
      {"updater", "--PLAN", "plan.json", "--parent-pid", "42"},
      {"updater", "--plan=plan.json", "--parent-pid", "42"},
      // The first occurrence counts even when a later one would be valid.
      {"updater", "--plan", "plan.json", "--parent-pid", "1", "--parent-pid", "42"},
  };
  // PrintToString names the failing argument list in the message.
  for (const auto& arguments : cases) {
    EXPECT_FALSE(parse(arguments)) << ::testing::PrintToString(arguments);
  }
}

}  // namespace
}  // namespace TamblorUpdater
