#pragma once

#include <filesystem>

#include "TamblorUpdater/Plan.h"
#include "platform/Process.h"
#include "platform/UserFiles.h"

// What a run with more privilege than the user it acts for (as root) may install, and
// where.
namespace TamblorUpdater {

// True when the application at the target (located as installedLocation locates it) is
// installed for all users: the bundle and its folder root's, writable by nobody else.
bool installedForAllUsers(const std::filesystem::path& target);

// For a run with more privilege than the user it acts for (as root): refuses, with
// InstallerError::installationFailed saying why, a target that is neither that user's
// own application (the bundle theirs, in a folder they may write in) nor one installed
// for all users (the bundle and its folder root's, writable by nobody else), and an
// update to an older build (the installed CFBundleVersion newer than the plan's build,
// compared as dot-separated numbers). Nothing to check when there is no bundle at the
// target (locking refuses that plan). Changes nothing.
void requireTargetOpenTo(const InstallPlan& plan, const platform::ProcessUser& user,
                         platform::UserFiles& as);

}  // namespace TamblorUpdater
