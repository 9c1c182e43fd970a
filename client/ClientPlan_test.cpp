// Writing the install plan through the library's public interface, read back by the
// updater's own decoder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>

#include "TamblorUpdater/Plan.h"
#include "tamblor/client.hpp"
#include "tests/support/TempDirectory.h"

namespace {

namespace fs = std::filesystem;
using TamblorUpdater::testing::readFile;
using TamblorUpdater::testing::TempDirectory;
using TamblorUpdater::testing::writeFile;

// Builds a plan the writer accepts: the first test decodes it back unchanged. The target path
// holds double quotes the JSON writer must escape, the version holds non-ASCII bytes, and every
// refusal case in the table starts from this plan and changes one member.
tamblor::Plan validPlan() {
  tamblor::Plan plan;
  plan.dmgPath = "/home/ana/Downloads/Tamblor-2.0.dmg";
  plan.targetAppPath = "/home/ana/Applications/Tamblor \"Pro\".app";
  plan.expectedBundleIdentifier = "com.tamblor.app";
  plan.expectedTeamIdentifier = "TEAM123456";
  plan.expectedVersion = "2.0 \xce\xb2";
  plan.expectedBuild = "200";
  // 32 'a' plus 32 'F' is 64 hex digits in mixed case. The refusal cases shorten it to 63,
  // lengthen it to 65, or put a non-hex character at index 10 or at the end.
  plan.expectedSHA256 = std::string(32, 'a') + std::string(32, 'F');
  plan.statusPath = "/home/ana/.tamblor/status.json";
  return plan;
}

// The C form of a plan, pointing into it.
tamblor_plan cPlanOf(const tamblor::Plan& plan) {
  // The pointers borrow the strings of `plan`, so the result is usable only while that plan lives
  // unchanged. The braces fill tamblor_plan by position, so their order must follow its members:
  // dmg, target, bundle, team, version, build, SHA-256, status.
  return {plan.dmgPath.c_str(),
          plan.targetAppPath.c_str(),
          plan.expectedBundleIdentifier.c_str(),
          plan.expectedTeamIdentifier.c_str(),
          plan.expectedVersion.c_str(),
          plan.expectedBuild.c_str(),
          plan.expectedSHA256.c_str(),
          plan.statusPath.c_str()};
}

// Sorted file names of a folder, so the comparison does not depend on directory order. The tests
// use it to show that no temporary or backup file is left beside plan.json.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Every sequence complete; the texts here hold only one- and two-byte characters.
bool isWholeUtf8(const std::string& text) {
  // Accepts ASCII bytes and two-byte sequences only. For a message cut right after a lead byte
  // 0xC3 at its end, i + 1 reaches size and the function returns false.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) continue;
    // A lead byte of a two-byte sequence has 110 as its top bits, so masking with 0xE0 must give
    // 0xC0. The next byte must be a continuation, 10 in its top bits.
    if ((byte & 0xE0) != 0xC0 || i + 1 >= text.size() ||
        (static_cast<unsigned char>(text[i + 1]) & 0xC0) != 0x80)
      return false;
    // Steps over the continuation byte the condition above has already checked.
    ++i;
  }
  return true;
}

// An existing file at the path must be replaced. The bytes written must decode through the
// updater's own decoder into every member unchanged.
TEST(ClientPlanTest, WritesWhatTheUpdaterDecodesWithMode0600AndReplacesAnEarlierPlan) {
  const TempDirectory directory;
  const fs::path planPath = directory / "plan.json";
  writeFile(planPath, "an earlier plan");
  // With the umask at zero nothing strips permission bits, so the 0600 seen later is exactly what
  // writePlan set and not what the process mask removed. The earlier mask is restored right after
  // the call.
  const mode_t previousMask = ::umask(0);
  tamblor::writePlan(validPlan(), planPath);
  ::umask(previousMask);

  const TamblorUpdater::InstallPlan decoded =
      TamblorUpdater::decodeInstallPlan(readFile(planPath), planPath);
  const tamblor::Plan expected = validPlan();
  EXPECT_EQ(decoded.dmgPath, expected.dmgPath);
  EXPECT_EQ(decoded.targetAppPath, expected.targetAppPath);
  EXPECT_EQ(decoded.expectedBundleIdentifier, expected.expectedBundleIdentifier);
  EXPECT_EQ(decoded.expectedTeamIdentifier, expected.expectedTeamIdentifier);
  EXPECT_EQ(decoded.expectedVersion, expected.expectedVersion);
  EXPECT_EQ(decoded.expectedBuild, expected.expectedBuild);
  EXPECT_EQ(decoded.expectedSHA256, expected.expectedSHA256);
  EXPECT_EQ(decoded.statusPath, expected.statusPath);
  struct stat status {};
  ASSERT_EQ(::stat(planPath.c_str(), &status), 0);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits from st_mode.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  // A lone plan.json shows the replacement left no temporary file behind.
  EXPECT_EQ(namesIn(directory.path()), std::vector<std::string>{"plan.json"});
}

// Each case changes one member of a valid plan. writePlan must throw tamblor::Error with the
// expected code and a message naming that member in double quotes, and the plan already on disk
// must survive every case.
TEST(ClientPlanTest, RefusesEveryMemberTheUpdaterWouldRefuseAndWritesNothing) {
  using Change = std::function<void(tamblor::Plan&)>;
  // One refusal case: the member name the message must quote, the change applied to a fresh valid
  // plan, and the expected error code.
  const struct {
    const char* member;
    Change change;
    int code;
  } cases[] = {
      {"dmgPath", [](auto& p) { p.dmgPath = ""; }, TAMBLOR_ERROR_INVALID_PLAN},
      {"targetAppPath", [](auto& p) { p.targetAppPath = ""; }, TAMBLOR_ERROR_INVALID_PLAN},
      {"expectedBundleIdentifier", [](auto& p) { p.expectedBundleIdentifier = ""; },
       TAMBLOR_ERROR_INVALID_PLAN},
      {"expectedTeamIdentifier", [](auto& p) { p.expectedTeamIdentifier = ""; },
       TAMBLOR_ERROR_INVALID_PLAN},
      {"expectedVersion", [](auto& p) { p.expectedVersion = ""; }, TAMBLOR_ERROR_INVALID_PLAN},
      {"expectedBuild", [](auto& p) { p.expectedBuild = ""; }, TAMBLOR_ERROR_INVALID_PLAN},
      {"expectedSHA256", [](auto& p) { p.expectedSHA256 = ""; }, TAMBLOR_ERROR_INVALID_PLAN},
      {"statusPath", [](auto& p) { p.statusPath = ""; }, TAMBLOR_ERROR_INVALID_PLAN},
      {"dmgPath", [](auto& p) { p.dmgPath = "Downloads/Tamblor-2.0.dmg"; },
       TAMBLOR_ERROR_INVALID_PLAN},
      {"targetAppPath", [](auto& p) { p.targetAppPath = "./Tamblor.app"; },
       TAMBLOR_ERROR_INVALID_PLAN},
      {"statusPath", [](auto& p) { p.statusPath = "status.json"; }, TAMBLOR_ERROR_INVALID_PLAN},
      {"expectedSHA256", [](auto& p) { p.expectedSHA256.pop_back(); }, TAMBLOR_ERROR_INVALID_PLAN},
      {"expectedSHA256", [](auto& p) { p.expectedSHA256 += "0"; }, TAMBLOR_ERROR_INVALID_PLAN},
      {"expectedSHA256", [](auto& p) { p.expectedSHA256[10] = 'g'; }, TAMBLOR_ERROR_INVALID_PLAN},
      {"expectedSHA256", [](auto& p) { p.expectedSHA256.back() = '\n'; },
       TAMBLOR_ERROR_INVALID_PLAN},
      {"expectedVersion", [](auto& p) { p.expectedVersion = "2.0\xff"; },
       TAMBLOR_ERROR_INVALID_PLAN},
      {"dmgPath", [](auto& p) { p.dmgPath += std::string("\0.x", 3); }, TAMBLOR_ERROR_INVALID_PLAN},
      {"expectedBuild", [](auto& p) { p.expectedBuild = std::string("2\0", 2); },
       TAMBLOR_ERROR_INVALID_PLAN},
      // Where anyone may create names, sticky or not, anyone could confirm first.
      {"statusPath",
       [](auto& p) {
         p.statusPath = "/tmp/status.json";
         // Only this pairing is tried: a status in /tmp together with a confirmation timeout. The
         // table has no case with /tmp and no timeout.
         p.confirmationTimeout = 30;
       },
       TAMBLOR_ERROR_INVALID_PLAN},
  };
  const TempDirectory directory;
  const fs::path planPath = directory / "plan.json";
  writeFile(planPath, "the previous plan");
  // Every case writes to the same path. Since each must be refused, the earlier contents should
  // stay in place through the whole loop.
  for (const auto& c : cases) {
    tamblor::Plan plan = validPlan();
    c.change(plan);
    try {
      tamblor::writePlan(plan, planPath);
      // Reached only when writePlan returned normally, which means the bad plan was accepted.
      ADD_FAILURE() << "accepted a bad " << c.member;
    } catch (const tamblor::Error& error) {
      EXPECT_EQ(error.code(), c.code) << error.what();
      // For a SHA-256 case the message must contain "expectedSHA256" with its double quotes, so a
      // mere mention of the word elsewhere does not pass.
      EXPECT_NE(std::string(error.what()).find(std::string("\"") + c.member + "\""),
                std::string::npos)
          << error.what();
    }
  }
  // After every refused case the file still holds the text written before the loop.
  EXPECT_EQ(readFile(planPath), "the previous plan");
  EXPECT_EQ(namesIn(directory.path()), std::vector<std::string>{"plan.json"});
}

TEST(ClientPlanTest, TheCInterfaceRefusesAMissingMemberAndReportsPathFailures) {
  const TempDirectory directory;
  const std::string sha = std::string(64, '0');
  // expected_build is null, which the C interface reports as a missing member. The SHA-256 is 64
  // zero digits, so only the build is wrong.
  tamblor_plan plan{"/i.dmg", "/A.app", "id", "TEAM", "2.0", nullptr, sha.c_str(), "/s.json"};
  tamblor_error error{};
  // The code comes back both as the return value and in error.code, with the message filled in.
  EXPECT_EQ(tamblor_write_plan(&plan, (directory / "plan.json").c_str(), &error),
            TAMBLOR_ERROR_INVALID_PLAN);
  EXPECT_EQ(error.code, TAMBLOR_ERROR_INVALID_PLAN);
  EXPECT_STREQ(error.message, "Cannot write the install plan: member \"expectedBuild\" is missing");
  // A null plan is an invalid argument, and a null error pointer is accepted by the call.
  EXPECT_EQ(tamblor_write_plan(nullptr, "/p.json", nullptr), TAMBLOR_ERROR_INVALID_ARGUMENT);

  plan.expected_build = "200";
  // A relative plan path is refused as an invalid argument. The next line checks that no file
  // appeared in the current directory.
  EXPECT_EQ(tamblor_write_plan(&plan, "plan.json", &error), TAMBLOR_ERROR_INVALID_ARGUMENT);
  EXPECT_FALSE(fs::exists("plan.json"));

  // A missing folder: a system failure with its errno, in a message cut to fit at a
  // character boundary.
  std::string longFolder = (directory / "").string();
  // Each round adds 50 two-byte sequences and a slash, 101 bytes, until the path is at least twice
  // the message buffer. The error message that quotes it must therefore be cut.
  while (longFolder.size() < 2 * TAMBLOR_ERROR_MESSAGE_SIZE) {
    for (int i = 0; i < 50; ++i) longFolder += "\xc3\xa9";
    longFolder += "/";
  }
  // The last folder does not exist, so creating the plan inside it fails with ENOENT.
  longFolder += "\xc3\xa9";
  EXPECT_EQ(tamblor_write_plan(&plan, (longFolder + "/plan.json").c_str(), &error),
            TAMBLOR_ERROR_SYSTEM);
  EXPECT_EQ(error.system_errno, ENOENT);
  const std::string message = error.message;
  // The message fits its buffer with room for the terminator, and more than SIZE - 4 bytes remain.
  // A cut moved back to a character boundary loses only a few bytes.
  EXPECT_LT(message.size(), TAMBLOR_ERROR_MESSAGE_SIZE);
  EXPECT_GT(message.size(), TAMBLOR_ERROR_MESSAGE_SIZE - 4u);
  EXPECT_TRUE(isWholeUtf8(message)) << "cut inside a character";
  // The start of the message survives, so the cut was made at its end.
  EXPECT_TRUE(message.starts_with("Cannot write the install plan " + directory.path().string()));

  // A successful call resets the caller's error to TAMBLOR_OK and an empty message, so the failure
  // above does not linger.
  EXPECT_EQ(tamblor_write_plan(&plan, (directory / "plan.json").c_str(), &error), TAMBLOR_OK);
  EXPECT_EQ(error.code, TAMBLOR_OK);
  EXPECT_STREQ(error.message, "");
}

// The options as an application built with an older or a newer header passes them: the
// library reads options->size bytes and no more, and refuses what it cannot carry out.
TEST(ClientPlanTest, OptionsAreReadUpToTheirSizeAndAZeroMemberIsLeftOut) {
  const TempDirectory directory;
  const fs::path planPath = directory / "plan.json";
  const tamblor::Plan plan = validPlan();
  const tamblor_plan cPlan = cPlanOf(plan);
  // Removes the plan first, so the existence check reflects only this call. Returns the bytes
  // written, or "error N" for a failed call, so each outcome can be compared in one EXPECT_EQ.
  const auto written = [&](const tamblor_plan_options* options) {
    fs::remove(planPath);
    tamblor_error error{};
    const int code = tamblor_write_plan_with_options(&cPlan, options, planPath.c_str(), &error);
    // A failed call must leave no file, and a successful one must leave one.
    EXPECT_EQ(code == TAMBLOR_OK, fs::exists(planPath)) << error.message;
    return code == TAMBLOR_OK ? readFile(planPath) : "error " + std::to_string(code);
  };
  const auto decoded = [&](const std::string& bytes) {
    return TamblorUpdater::decodeInstallPlan(bytes, planPath);
  };

  tamblor_error error{};
  // The plain write with no options is the baseline. Options at their defaults must reproduce it
  // byte for byte.
  ASSERT_EQ(tamblor_write_plan(&cPlan, planPath.c_str(), &error), TAMBLOR_OK);
  const std::string plain = readFile(planPath);
  EXPECT_TRUE(plain.starts_with("{\"formatVersion\":1,")) << plain;
  EXPECT_EQ(written(nullptr), plain);
  // The initializer leaves the timeout and delta path at zero. Zero members are left out, so the
  // output equals the plain plan.
  tamblor_plan_options options = TAMBLOR_PLAN_OPTIONS_INIT;
  EXPECT_EQ(written(&options), plain);
  options.confirmation_timeout = 30;
  EXPECT_EQ(decoded(written(&options)).confirmationTimeout, 30);
  // A delta path raises formatVersion from 1 to 3 and is decoded back unchanged.
  options.delta_path = "/home/ana/Downloads/Tamblor-2.0-from-100.delta";
  const std::string withDelta = written(&options);
  EXPECT_TRUE(withDelta.starts_with("{\"formatVersion\":3,")) << withDelta;
  EXPECT_EQ(decoded(withDelta).deltaPath, options.delta_path);
  options.delta_path = "Downloads/Tamblor-2.0-from-100.delta";
  EXPECT_EQ(written(&options), "error " + std::to_string(TAMBLOR_ERROR_INVALID_PLAN));
  // Cleared so the cases below test the timeout alone.
  options.delta_path = nullptr;

  // The caller's options end at size: what lies beyond is not read.
  struct {
    tamblor_plan_options options;
    unsigned char beyond[64];
  } older{};
  // Every byte, the options' own members included, becomes 0xff. Any read past size would meet
  // nonzero bytes, such as a delta pointer that is not null.
  std::memset(&older, 0xff, sizeof older);
  // The size ends just after confirmation_timeout, so only the members up to it are read. The 0xff
  // bytes beyond are ignored, and the timeout of 2 is used.
  older.options.size = offsetof(tamblor_plan_options, confirmation_timeout) + sizeof(double);
  older.options.confirmation_timeout = 2;
  EXPECT_EQ(decoded(written(&older.options)).confirmationTimeout, 2);
  // With size set to sizeof(std::size_t) the call is refused as an invalid argument.
  older.options.size = sizeof(std::size_t);
  EXPECT_EQ(written(&older.options), "error " + std::to_string(TAMBLOR_ERROR_INVALID_ARGUMENT));

  // A newer caller's members this library does not know: ignored only while zero.
  struct {
    tamblor_plan_options options;
    double unknown;
  } newer{};
  // The size takes in a member this library does not know. Value-initialisation left that member
  // zero, so it is ignored.
  newer.options.size = sizeof newer;
  EXPECT_EQ(written(&newer.options), plain);
  newer.unknown = 1;
  EXPECT_EQ(written(&newer.options), "error " + std::to_string(TAMBLOR_ERROR_UNSUPPORTED));

  // The timeout is refused below zero, at 601 and as NaN. The 30 and 2 used above are accepted.
  for (const double outOfRange : {-1.0, 601.0, std::nan("")}) {
    options.confirmation_timeout = outOfRange;
    EXPECT_EQ(written(&options), "error " + std::to_string(TAMBLOR_ERROR_INVALID_PLAN));
  }
  // Where a confirmation was asked for by its own call or set in C++, zero is refused.
  EXPECT_EQ(tamblor_write_plan_with_confirmation(&cPlan, 0, planPath.c_str(), &error),
            TAMBLOR_ERROR_INVALID_PLAN);
  tamblor::Plan zero = validPlan();
  zero.confirmationTimeout = 0;
  EXPECT_THROW(tamblor::writePlan(zero, planPath), tamblor::Error);
  EXPECT_FALSE(fs::exists(planPath));
}

// A write that fails half-way (here: the file-size limit, in a child process) leaves the
// previous plan whole and no temporary file behind.
TEST(ClientPlanTest, AFailedWriteLeavesThePreviousPlanWhole) {
  const TempDirectory directory;
  const fs::path planPath = directory / "plan.json";
  const std::string previous = "{\"the previous plan\": true}";
  writeFile(planPath, previous);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const tamblor::Plan plan = validPlan();
    tamblor_error error{};
    const tamblor_plan cPlan = cPlanOf(plan);
    // The child exits 0 only for a system error carrying EFBIG, so any other failure or a success
    // shows up in the parent. _exit skips the atexit handlers and destructors the child inherited
    // from the test process.
    const int code = tamblor_write_plan(&cPlan, planPath.c_str(), &error);
    ::_exit(code == TAMBLOR_ERROR_SYSTEM && error.system_errno == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Bit 7 set: the child did not fail with EFBIG as expected.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write did not fail with EFBIG";
  EXPECT_EQ(readFile(planPath), previous);
  EXPECT_EQ(namesIn(directory.path()), std::vector<std::string>{"plan.json"});
}

}  // namespace
