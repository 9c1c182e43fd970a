// tamblor-release: from a built bundle and a signing identity to a signed bundle inside
// an image, and the record an app's update feed carries for it.
//
//   tamblor-release --key KEY.pem --cert CERT.pem [--chain CHAIN.pem]
//                   [--anchors ROOTS.pem] --output DIR BUNDLE
//
// Writes DIR/NAME-VERSION.dmg and DIR/NAME-VERSION.json and prints their paths.
#include <unistd.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/InstalledLayout.h"
#include "tools/ToolMain.h"
#include "release/Release.h"

namespace TamblorUpdater::tools {
namespace {

constexpr std::string_view kUsage =
    "usage: tamblor-release --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] "
    "[--anchors ROOTS.pem] --output DIR BUNDLE";

ReleaseRequest parseArguments(const std::vector<std::string>& words) {
  const std::set<std::string> allowed{"--key", "--cert", "--chain", "--anchors", "--output"};
  std::map<std::string, std::string> options;
  std::size_t i = 0;
  for (; i < words.size() && words[i].starts_with("--"); i += 2) {
    if (!allowed.contains(words[i]) || i + 1 >= words.size() ||
        !options.emplace(words[i], words[i + 1]).second)
      throw std::runtime_error(std::string(kUsage));
  }
  if (i + 1 != words.size() || words[i].empty() || !options.contains("--key") ||
      !options.contains("--cert") || !options.contains("--output"))
    throw std::runtime_error(std::string(kUsage));

  ReleaseRequest request{.bundle = words[i],
                         .privateKey = options.at("--key"),
                         .certificate = options.at("--cert"),
                         .chain = std::nullopt,
                         .anchors = std::nullopt,
                         .output = options.at("--output")};
  if (options.contains("--chain")) request.chain = options.at("--chain");
  if (options.contains("--anchors")) request.anchors = options.at("--anchors");
  return request;
}

}  // namespace
}  // namespace TamblorUpdater::tools

int main(int argc, char** argv) {
  using namespace TamblorUpdater::tools;
  return runTool("tamblor-release", [&] {
    const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
    const Release release =
        makeRelease(parseArguments(words), TamblorUpdater::platform::installedLayout());
    writeOut(release.image.string() + "\n" + release.record.string() + "\n");
    return 0;
  });
}
