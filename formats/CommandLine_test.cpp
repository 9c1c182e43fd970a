// The programs' one reader of command lines: options, operands, commands, --help and
// --version, and the updater's first-occurrence grammar.
#include "formats/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace TamblorUpdater::formats {
namespace {

// A program without commands: a mix of "--" and single-dash names, a flag (-quiet) and one
// operand.
const Program kFetch{
    .name = "fetch",
    .purpose = "Fetches.",
    .commands = {{.options = {{.name = "--feed", .value = "URL", .required = true, .help = "feed"},
                              {.name = "--status", .value = "PATH", .help = "status"},
                              {.name = "-quiet", .help = "say less"}},
                  .operands = {"FOLDER"}}},
};

// Named commands; "show" has no options, so "--key" after it is unknown.
const Program kSigner{
    .name = "signer",
    .purpose = "Signs.",
    .commands = {{.name = "sign",
                  .options = {{.name = "--key", .value = "KEY", .required = true}},
                  .operands = {"BUNDLE"}},
                 {.name = "show", .operands = {"BUNDLE"}}},
};

// The first-occurrence grammar, with two required options and no operands.
const Program kUpdater{
    .name = "updater",
    .purpose = "Updates.",
    .commands = {{.options = {{.name = "--plan", .value = "PLAN", .required = true},
                              {.name = "--parent-pid", .value = "PID", .required = true}}}},
    .firstOccurrenceCounts = true,
};

// The fixed-order grammar: the words must match "attach -readonly -srcfolder DIR IMAGE" exactly.
const Program kTool{
    .name = "tool",
    .purpose = "Attaches.",
    .commands = {{.name = "attach",
                  .options = {{.name = "-readonly", .required = true},
                              {.name = "-srcfolder", .value = "DIR", .required = true}},
                  .operands = {"IMAGE"}}},
    .fixedOrder = true,
};

// Two forms: a release of a bundle, or with --refresh the feed alone.
const Program kRelease{
    .name = "release",
    .purpose = "Releases.",
    .commands = {{.options = {{.name = "--key", .value = "KEY", .required = true},
                              {.name = "--from", .value = "IMAGE", .repeatable = true}},
                  .operands = {"BUNDLE"}},
                 {.selectedBy = "--refresh",
                  .options = {{.name = "--key", .value = "KEY", .required = true},
                              {.name = "--refresh", .value = "FEED", .required = true}}}},
};

TEST(CommandLineTest, FormsChosenByTheirOptionAndRepeatableOptions) {
  // --from is given twice and the operand stands between options; without --refresh, the form with
  // no selector is chosen.
  const std::vector<std::string> release{"--from", "a", "B.app", "--key", "k", "--from", "b"};
  const CommandArguments arguments = *parseCommandLine(kRelease, release).arguments;
  // Both --from values are kept in the order given, though an operand and another option stand
  // between them.
  EXPECT_EQ(arguments.values("--from"), (std::vector<std::string>{"a", "b"}));
  // value() of a repeatable option is its first value.
  EXPECT_EQ(arguments.value("--from"), "a");
  // An option of the other form reads as absent.
  EXPECT_EQ(arguments.values("--refresh"), std::vector<std::string>{});
  EXPECT_EQ(arguments.operands(), std::vector<std::string>{"B.app"});

  const std::vector<std::string> refresh{"--key", "k", "--refresh", "f"};
  // --refresh selects the second form, which takes no operands.
  const CommandArguments refreshing = *parseCommandLine(kRelease, refresh).arguments;
  EXPECT_EQ(refreshing.value("--refresh"), "f");
  EXPECT_TRUE(refreshing.operands().empty());

  // The forms are joined by " |", each with its own options and operands.
  EXPECT_EQ(
      usageLine(kRelease),
      "usage: release --key KEY [--from IMAGE] ... BUNDLE | release --key KEY --refresh FEED");
  // Once --refresh chooses the second form, only its options and operand count apply: --from is
  // unknown there and B.app is one operand too many.
  const struct {
    std::vector<std::string> words;
    const char* reason;
  } refusals[] = {
      {{"--key", "k", "--refresh", "f", "B.app"}, "(one operand too many: B.app)"},
      {{"--key", "k", "--refresh", "f", "--from", "a"}, "(unknown option --from)"},
      {{"--key", "k", "--refresh", "f", "--refresh", "g"}, "(--refresh is given twice)"},
  };
  // Each refusal must throw; reaching ADD_FAILURE means the words were accepted.
  for (const auto& c : refusals) {
    try {
      parseCommandLine(kRelease, c.words);
      ADD_FAILURE() << c.reason << ": accepted";
    } catch (const UsageError& error) {
      // Only the end is compared, since what() begins with the usage line.
      EXPECT_TRUE(std::string(error.what()).ends_with(c.reason)) << error.what();
    }
  }
}

TEST(CommandLineTest, ReadsOptionsFlagsAndOperandsInAnyOrder) {
  // "-x" is taken as --feed's value despite its dash, and after "--" the word "--status" is an
  // operand, so that option stays absent.
  const std::vector<std::string> words{"-quiet", "--feed", "-x", "--", "--status"};
  const ParsedCommandLine parsed = parseCommandLine(kFetch, words);
  ASSERT_EQ(parsed.request, CommandRequest::run);
  const CommandArguments& arguments = *parsed.arguments;
  EXPECT_EQ(arguments.value("--feed"), "-x");
  EXPECT_TRUE(arguments.has("-quiet"));
  EXPECT_EQ(arguments.value("-quiet"), "");
  EXPECT_FALSE(arguments.has("--status"));
  EXPECT_EQ(arguments.operands(), std::vector<std::string>{"--status"});

  // Words standing exactly in the usage's order pass the fixed-order check.
  const std::vector<std::string> attach{"attach", "-readonly", "-srcfolder", "d", "i"};
  EXPECT_EQ(parseCommandLine(kTool, attach).arguments->operands(), std::vector<std::string>{"i"});

  // With named commands, the operand may stand before the options.
  const std::vector<std::string> sign{"sign", "B.app", "--key", "k.pem"};
  const ParsedCommandLine signing = parseCommandLine(kSigner, sign);
  // command() reports the name consumed from the first word.
  EXPECT_EQ(signing.arguments->command(), "sign");
  EXPECT_EQ(signing.arguments->value("--key"), "k.pem");
}

TEST(CommandLineTest, RefusesWhatItCannotRunSayingWhy) {
  // An empty value counts as no value; in the updater's grammar a "--help" that does not stand
  // alone is ignored, so the missing option is reported.
  const struct {
    const Program* program;
    std::vector<std::string> words;
    const char* reason;
  } cases[] = {
      {&kFetch, {"/tmp"}, "(--feed is missing)"},
      {&kFetch, {"--feed", "u"}, "(FOLDER is missing)"},
      {&kFetch, {"--feed", "u", "/a", "/b"}, "(one operand too many: /b)"},
      {&kFetch, {"/tmp", "--feed"}, "(--feed needs URL)"},
      {&kFetch, {"/tmp", "--feed", ""}, "(--feed needs URL)"},
      {&kFetch, {"/tmp", "--feed", "u", "--feed", "v"}, "(--feed is given twice)"},
      {&kFetch, {"/tmp", "--feed", "u", "--fed", "v"}, "(unknown option --fed)"},
      {&kFetch, {"", "--feed", "u"}, "(an empty operand)"},
      {&kSigner, {}, "(no command)"},
      {&kSigner, {"verify", "B.app"}, "(unknown command verify)"},
      {&kSigner, {"show", "--key", "k", "B.app"}, "(unknown option --key)"},
      {&kTool,
       {"attach", "-srcfolder", "d", "-readonly", "i"},
       "(the words must stand in this order)"},
      {&kTool,
       {"attach", "-readonly", "-srcfolder", "d", "--", "i"},
       "(the words must stand in this order)"},
      {&kUpdater, {"--plan", "p"}, "(--parent-pid is missing)"},
      {&kUpdater, {"--parent-pid", "5", "--plan"}, "(--plan needs a value)"},
      {&kUpdater, {"--help", "--plan", "p"}, "(--parent-pid is missing)"},
  };
  for (const auto& c : cases) {
    try {
      parseCommandLine(*c.program, c.words);
      // Reached only if the words were accepted.
      ADD_FAILURE() << c.reason << ": accepted";
    } catch (const UsageError& error) {
      const std::string what = error.what();
      // Every refusal starts with the program's own usage line and a space.
      EXPECT_TRUE(what.starts_with(usageLine(*c.program) + " ")) << what;
      EXPECT_TRUE(what.ends_with(c.reason)) << what;
    }
  }
}

TEST(CommandLineTest, HelpAndVersionWhereverAnOptionMayStand) {
  const struct {
    const Program* program;
    std::vector<std::string> words;
    CommandRequest request;
  } cases[] = {
      {&kFetch, {"--help"}, CommandRequest::help},
      {&kFetch, {"--feed", "u", "--version"}, CommandRequest::version},
      // What follows is not read.
      {&kFetch, {"--help", "--fed"}, CommandRequest::help},
      {&kSigner, {"--version"}, CommandRequest::version},
      {&kSigner, {"sign", "--help"}, CommandRequest::help},
      // After "--" and as a value it is an operand and a value.
      {&kFetch, {"--feed", "--help", "--", "--version"}, CommandRequest::run},
      {&kUpdater, {"--help"}, CommandRequest::help},
      {&kUpdater, {"--version"}, CommandRequest::version},
      // The updater's words are found where they first stand; the rest is ignored.
      {&kUpdater, {"--plan", "--help", "--parent-pid", "5", "--help"}, CommandRequest::run},
  };
  for (const auto& c : cases) {
    // The first word is printed to tell failing cases apart.
    EXPECT_EQ(parseCommandLine(*c.program, c.words).request, c.request)
        << c.program->name << " " << c.words.front();
  }
  // In the first-occurrence grammar, --plan takes the next word, "--parent-pid", while
  // --parent-pid is found first at index 1 and takes index 2; "7" and "x" are ignored.
  const std::vector<std::string> words{"--plan", "--parent-pid", "--parent-pid", "7", "x"};
  const ParsedCommandLine parsed = parseCommandLine(kUpdater, words);
  EXPECT_EQ(parsed.arguments->value("--plan"), "--parent-pid");
  // A value is taken whatever it holds, even an option's own name.
  EXPECT_EQ(parsed.arguments->value("--parent-pid"), "--parent-pid");
}

TEST(CommandLineTest, TheUsageAndTheHelpNameEveryOption) {
  // Optional options are bracketed, and the flag -quiet shows no value.
  EXPECT_EQ(usageLine(kFetch), "usage: fetch --feed URL [--status PATH] [-quiet] FOLDER");
  EXPECT_EQ(usageLine(kSigner), "usage: signer sign --key KEY BUNDLE | signer show BUNDLE");
  // The help column is set by the longest shown option, "--status PATH" (13 characters), plus two
  // spaces.
  EXPECT_EQ(helpText(kFetch),
            "usage: fetch --feed URL [--status PATH] [-quiet] FOLDER\n"
            "\n"
            "Fetches.\n"
            "\n"
            "options:\n"
            "  --feed URL     feed\n"
            "  --status PATH  status\n"
            "  -quiet         say less\n"
            "  --help         show this help and exit\n"
            "  --version      show the version and exit\n");
  // Only the ends are checked, since the version comes from the build.
  EXPECT_TRUE(versionText("fetch").starts_with("fetch "));
  EXPECT_TRUE(versionText("fetch").ends_with("\n"));
}

}  // namespace
}  // namespace TamblorUpdater::formats
