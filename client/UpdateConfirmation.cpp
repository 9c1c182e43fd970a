#include "client/UpdateConfirmation.h"

#include "client/Files.h"
#include "formats/BundleLayout.h"
#include "platform/System.h"

namespace tamblor::internal {

void confirmUpdate(const std::string& statusPath) {
  // "/dir/" would confirm as "/dir/.confirmed", which no updater waits for.
  requireFileName("Cannot confirm the update", statusPath);
  // The rename puts a file of this user's in place even when a link or another user's
  // file had the name; the updater accepts nothing else.
  writeFileAtomically("Cannot confirm the update",
                      TamblorUpdater::formats::confirmedPathFor(statusPath),
                      std::to_string(TamblorUpdater::platform::thisProcessId()) + "\n", 0644);
}

}  // namespace tamblor::internal
