#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/Process.h"

namespace TamblorUpdater::platform {

// The backend's owner of an open descriptor.
class FileDescriptor;

// A folder of this process's user that nobody else may enter, made inside a folder of
// another user's, in which this process makes an item for that user: while it is made,
// the user, who may rename, replace and link the names of their own folder, can reach
// nothing of it, so that giving it to them cannot be turned into giving them anything
// else. Handed over, the item is theirs, link by link, and beside this folder.
class HandoverFolder {
 public:
  // Makes the folder `name` in `folder` (found as platform/linux/PathResolution.h finds
  // folders), mode 0700. Raises PlatformError naming it when it cannot be made, or when
  // what is then at the name is not a folder of this process's user closed to others.
  HandoverFolder(const std::filesystem::path& folder, const std::string& name);
  // Removes what is still in it through its descriptor, then the folder when it is still
  // at its name and empty; drops failures.
  ~HandoverFolder();
  HandoverFolder(const HandoverFolder&) = delete;
  HandoverFolder& operator=(const HandoverFolder&) = delete;

  // The folder, open, to be handed to a child process (ProcessOptions::passedDescriptor),
  // which finds the item `name` in it at passedDescriptorPath() + "/" + name.
  int descriptor() const;

  // Gives the item `name` in this folder and everything under it to the user (a link
  // itself, never what it leads to), then moves it beside this folder under the same
  // name, replacing nothing. Raises PlatformError naming the item.
  void handOver(const std::string& name, const ProcessUser& to);

 private:
  std::filesystem::path path_;
  std::unique_ptr<FileDescriptor> parent_;
  std::unique_ptr<FileDescriptor> folder_;
  std::string name_;
};

// Removes a handover folder that a stopped run left at `folder/name`, with what it holds,
// through descriptors: only when it is a folder of this process's user closed to others
// that holds nothing but `expectedItem`, which is all such a run made in it. Raises
// PlatformError naming it otherwise, and leaves it.
void removeLeftHandoverFolder(const std::filesystem::path& folder, const std::string& name,
                              const std::string& expectedItem);

}  // namespace TamblorUpdater::platform
