/*
 * Checks an InstallPlan and writes it to disk. checkPlan requires every member listed in
 * kPlanMembers to be non-empty and free of NUL characters, with path members absolute and the
 * SHA-256 member exactly 64 hex digits. checkConfirmationFolder refuses a status folder where
 * other users may create names when a confirmation is asked for. writePlan runs both checks,
 * encodes the plan, and writes it atomically with mode 0600, so a refused plan leaves no file
 * behind.
 */
#include "client/PlanWriter.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "client/ClientError.h"
#include "client/Files.h"
#include "formats/ConfirmationFolder.h"
#include "formats/FormatError.h"
#include "formats/PlanFormat.h"
#include "platform/Users.h"

namespace tamblor::internal {

namespace {

using TamblorUpdater::InstallPlan;
namespace formats = TamblorUpdater::formats;

constexpr std::string_view kOperation = "Cannot write the install plan";
constexpr std::size_t kSha256Digits = 64;

// Comparing pointers to members picks out the three members that must be absolute paths.
bool isPathMember(std::string InstallPlan::*field) {
  return field == &InstallPlan::dmgPath || field == &InstallPlan::targetAppPath ||
         field == &InstallPlan::statusPath;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string reason(const formats::PlanMember& member, std::string_view problem) {
  return "member \"" + std::string(member.name) + "\" " + std::string(problem);
}

}  // namespace

void checkPlan(const InstallPlan& plan) {
  for (const formats::PlanMember& member : formats::kPlanMembers) {
    // Each entry of kPlanMembers names a string member of the plan by pointer, read here through
    // .*.
    const std::string& value = plan.*member.field;
    std::string problem;
    // Only the first problem found for a member is reported, and the first member with a problem
    // raises the error.
    if (value.empty()) {
      problem = reason(member, "is empty");
    } else if (value.find('\0') != std::string::npos) {
      problem = reason(member, "holds a NUL character");
    } else if (isPathMember(member.field) && value.front() != '/') {
      problem = reason(member, "is not an absolute path");
    } else if (member.field == &InstallPlan::expectedSHA256 &&
               (value.size() != kSha256Digits ||
                !std::all_of(value.begin(), value.end(), isHexDigit))) {
      problem = reason(member, "is not 64 hexadecimal digits");
    }
    if (!problem.empty()) {
      throw ClientError(TAMBLOR_ERROR_INVALID_PLAN, std::string(kOperation) + ": " + problem);
    }
  }
  // deltaPath is optional and is left unset when absent; when it is set, it must be non-empty,
  // absolute, and free of NUL characters.
  if (plan.deltaPath && (plan.deltaPath->empty() || plan.deltaPath->front() != '/' ||
                         plan.deltaPath->find('\0') != std::string::npos)) {
    throw ClientError(TAMBLOR_ERROR_INVALID_PLAN,
                      std::string(kOperation) + ": member \"deltaPath\" is not an absolute path");
  }
}

// With a confirmation, the status folder must be one where nobody else can take the
// confirmation's name first: the updater refuses the plan otherwise. A folder not made
// yet is made by the updater, for the user alone.
void checkConfirmationFolder(const InstallPlan& plan) {
  // Without a confirmation timeout, the status folder is not checked at all.
  if (!plan.confirmationTimeout) return;
  const std::filesystem::path folder = std::filesystem::path(plan.statusPath).parent_path();
  struct stat status {};
  // If stat fails for any reason, the check returns without raising an error.
  if (::stat(folder.c_str(), &status) != 0) return;
  const uid_t user = TamblorUpdater::platform::userOfThisProcess();
  // A status path whose parent is not a directory is refused. Only the permission and special bits
  // (07777, which includes sticky and setgid) are passed to the test.
  if (!S_ISDIR(status.st_mode) ||
      formats::othersMayCreateNames(
          status.st_uid, status.st_mode & 07777, user,
          TamblorUpdater::platform::isPrivateGroupOf(status.st_gid, user))) {
    throw ClientError(TAMBLOR_ERROR_INVALID_PLAN,
                      std::string(kOperation) + ": member \"statusPath\" is in " + folder.string() +
                          ", where other users may create names: no confirmation can count there");
  }
}

void writePlan(const InstallPlan& plan, const std::string& planPath) {
  checkPlan(plan);
  checkConfirmationFolder(plan);
  std::string bytes;
  try {
    // An encoding failure becomes TAMBLOR_ERROR_INVALID_PLAN, the same code the member checks
    // raise.
    bytes = formats::encodeInstallPlan(plan);
  } catch (const formats::FormatError& failure) {
    throw ClientError(TAMBLOR_ERROR_INVALID_PLAN, std::string(kOperation) + ": " + failure.what());
  }
  // The plan names files on the user's machine: for the user alone.
  writeFileAtomically(kOperation, planPath, bytes, 0600);
}

}  // namespace tamblor::internal
