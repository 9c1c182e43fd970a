// ditto SRC DST: copies the bundle tree at SRC to DST, which must not exist yet. DST is
// a real directory even when SRC is a symbolic link. The copy belongs to the user the
// tool runs as, with plain modes and no extended attributes, whoever made SRC; devices,
// FIFOs and sockets are refused. On failure nothing is left at DST. The tool ends with the
// process that started it, so that a killed update does not go on copying; what it copied
// so far stays at DST.
#include <sys/stat.h>

#include <filesystem>

#include "platform/ParentDeath.h"
#include "platform/PlatformError.h"
#include "platform/linux/TreeCopy.h"
#include "tools/ToolMain.h"

namespace {

const TamblorUpdater::formats::Program kProgram{
    .name = "ditto",
    .purpose =
        "Copies the app bundle at SOURCE to DESTINATION (absolute paths; DESTINATION must "
        "not exist) with plain modes, for the updater.",
    .commands = {{.operands = {"SOURCE", "DESTINATION"}}},
    .fixedOrder = true,
};

}  // namespace

int main(int argc, char** argv) {
  using namespace TamblorUpdater;
  return tools::runProgram(kProgram, argc, argv, [&](const formats::CommandArguments& arguments) {
    platform::endWithParent();
    const std::filesystem::path source = arguments.operands()[0];
    const std::filesystem::path destination = arguments.operands()[1];
    for (const auto& path : {source, destination}) {
      if (!path.is_absolute()) throw PlatformError("copy", path, "the path is not absolute");
    }
    struct stat existing {};
    if (::lstat(destination.c_str(), &existing) == 0) {
      throw PlatformError("copy", destination, "the destination already exists");
    }
    platform::copyTree(source, destination, {.followSourceLink = true, .asOwnFiles = true});
    return 0;
  });
}
