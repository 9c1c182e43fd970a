/*
 * Builds application bundles on disk for tests. infoPlistXml assembles an XML property list from a
 * BundleSpec's identity fields, an optional CFBundleName and filler document types. makeBundle
 * writes that plist, a resource file holding the version and, unless the spec turns it off, an
 * executable that everyone may read and run. Files are written through writeFile.
 */
#include "tests/support/Bundles.h"

#include "tests/support/TempDirectory.h"

namespace TamblorUpdater::testing {

namespace {

// Adds one dict per pass until the text reaches size bytes, so the list ends up at least size
// bytes long before its closing line. The opening key counts toward size, so a size of 1 still
// emits an empty array. A size of 0 emits nothing.
std::string documentTypes(std::size_t size) {
  if (size == 0) return {};
  std::string types = "\t<key>CFBundleDocumentTypes</key>\n\t<array>\n";
  for (std::size_t i = 0; types.size() < size; ++i) {
    const std::string n = std::to_string(i);
    types += "\t\t<dict><key>CFBundleTypeName</key><string>Document " + n +
             "</string><key>LSItemContentTypes</key><array><string>com.tamblor.type" + n +
             "</string></array></dict>\n";
  }
  return types + "\t</array>\n";
}

}  // namespace

// The CFBundleName pair appears only for a non-empty name. Document types come last, just before
// the closing dict.
std::string infoPlistXml(const BundleSpec& spec) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>)" +
         spec.executableName + R"(</string>
	<key>CFBundleIdentifier</key>
	<string>)" +
         spec.identifier + R"(</string>
	<key>CFBundleShortVersionString</key>
	<string>)" +
         spec.version + R"(</string>
	<key>CFBundleVersion</key>
	<string>)" +
         spec.build + R"(</string>
)" +
         (spec.name.empty() ? std::string()
                            : "\t<key>CFBundleName</key>\n\t<string>" + spec.name + "</string>\n") +
         documentTypes(spec.infoPlistSize) +
         R"(</dict>
</plist>
)";
}

void makeBundle(const std::filesystem::path& at, const BundleSpec& spec) {
  writeFile(at / "Contents/Info.plist", infoPlistXml(spec));
  writeFile(at / "Contents/Resources/readme.txt", "Tamblor " + spec.version + "\n");
  const std::filesystem::path executable = at / "Contents/MacOS" / spec.executableName;
  // Without an executable, Contents/MacOS is still made, so the bundle holds a folder but not the
  // file that Info.plist names.
  if (!spec.withExecutable) {
    std::filesystem::create_directories(executable.parent_path());
    return;
  }
  // An empty spec.executable selects the default logging script.
  writeFile(executable, spec.executable.empty()
                            ? "#!/bin/sh\n[ -n \"$TAMBLOR_LAUNCH_LOG\" ] && echo " + spec.version +
                                  " >> \"$TAMBLOR_LAUNCH_LOG\"\nexit 0\n"
                            : spec.executable);
  // Sets 0755, so the file can be run directly.
  std::filesystem::permissions(
      executable, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec);
}

}  // namespace TamblorUpdater::testing
