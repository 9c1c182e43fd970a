#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace TamblorUpdater::testing {

struct BundleSpec {
  std::string identifier = "com.tamblor.app";
  std::string version = "1.0";
  std::string build = "100";
  std::string executableName = "Tamblor";
  // The executable's contents; by default a script that appends the version to the file
  // named by TAMBLOR_LAUNCH_LOG, when that variable is set.
  std::string executable;
  // False leaves the executable out, though Info.plist names it.
  bool withExecutable = true;
  // Document types, as an app that opens many kinds of file declares them, enough for
  // Info.plist to take at least this many bytes.
  std::size_t infoPlistSize = 0;
  // CFBundleName, the name the texts give the application; empty: none.
  std::string name;
};

// Writes an unsigned application bundle: Contents/Info.plist (XML), an executable in
// Contents/MacOS and a resource file.
void makeBundle(const std::filesystem::path& at, const BundleSpec& spec = {});

// The XML Info.plist text for the three identity keys and CFBundleExecutable.
std::string infoPlistXml(const BundleSpec& spec);

}  // namespace TamblorUpdater::testing
