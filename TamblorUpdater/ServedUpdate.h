#pragma once

#include <chrono>

#include "platform/UpdateService.h"

// The update service's side of one caller's update (ServiceUpdate.h is the caller's):
// only an application installed for all users, only for a caller its settings allow,
// under the installation's lock, with the gates and texts of a user's run. The target
// policy and the downgrade check run when the request comes, once the lock is held, and
// just before the swap. The caller's image and application come as descriptors, and
// nothing the plan names is opened but as the caller. A caller that goes away stops the
// update: what was staged is removed and the image detached; after the swap the update
// stays installed and its backup recorded for the next run to remove.
namespace TamblorUpdater {

// Started on demand, the service does not stay for nothing.
inline constexpr std::chrono::seconds kServiceIdleTime{30};

// Serves the caller at the other end of the connection until the update ends; every
// failure is answered with its description. Never fails.
void serveUpdate(platform::ServiceConnection& connection,
                 const platform::ServiceSettings& settings) noexcept;

// The service: the listening socket that systemd passed, each caller served in a process
// of its own, until no caller came for a while (kServiceIdleTime). Returns the exit status:
// 1, after one line on standard error, when the service cannot run.
int runUpdateService() noexcept;

}  // namespace TamblorUpdater
