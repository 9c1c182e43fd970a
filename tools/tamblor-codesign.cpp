// tamblor-codesign: signs bundles and checks their signatures.
//
//   tamblor-codesign sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] [--identifier ID]
//   BUNDLE tamblor-codesign verify [--anchors ROOTS.pem] BUNDLE tamblor-codesign show BUNDLE

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CodeSignature.h"
#include "platform/linux/Signing.h"
#include "platform/linux/TrustedRoots.h"
#include "tools/ToolMain.h"

namespace TamblorUpdater::tools {
namespace {

constexpr std::string_view kUsage =
    "usage: tamblor-codesign sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] "
    "[--identifier ID] BUNDLE | verify [--anchors ROOTS.pem] BUNDLE | show BUNDLE";

struct Arguments {
  std::map<std::string, std::string> options;
  std::filesystem::path bundle;
};

// Options of the given names, each with a value and at most once, then the bundle.
Arguments parseArguments(const std::vector<std::string>& words,
                         const std::set<std::string>& allowed) {
  Arguments arguments;
  std::size_t i = 0;
  for (; i < words.size() && words[i].starts_with("--"); i += 2) {
    if (!allowed.contains(words[i]) || i + 1 >= words.size() ||
        !arguments.options.emplace(words[i], words[i + 1]).second)
      throw usageError(kUsage);
  }
  if (i + 1 != words.size() || words[i].empty()) throw usageError(kUsage);
  arguments.bundle = words[i];
  return arguments;
}

std::optional<std::string> option(const Arguments& arguments, const std::string& name) {
  const auto found = arguments.options.find(name);
  if (found == arguments.options.end()) return std::nullopt;
  return found->second;
}

// Runs the check, reporting its failure as the bundle and what failed.
template <typename Check>
platform::CodeSigner checked(const std::filesystem::path& bundle, Check check) {
  try {
    return check();
  } catch (const platform::SignatureFailure& failure) {
    throw PlatformError(bundle.string() + ": " + failure.what(), failure.reason(), failure.errnum(),
                        failure.resourceExhausted());
  }
}

int sign(const Arguments& arguments) {
  const auto key = option(arguments, "--key");
  const auto certificate = option(arguments, "--cert");
  if (!key || !certificate) throw usageError(kUsage);
  platform::SigningIdentity identity{
      .privateKey = *key, .certificate = *certificate, .chain = std::nullopt};
  if (const auto chain = option(arguments, "--chain")) identity.chain = *chain;
  platform::signBundle(arguments.bundle, identity, option(arguments, "--identifier"));
  return 0;
}

int verify(const Arguments& arguments) {
  const auto anchors = option(arguments, "--anchors");
  checked(arguments.bundle, [&] {
    return anchors ? platform::validateSignature(arguments.bundle, *anchors)
                   : platform::validateSignature(arguments.bundle);
  });
  return 0;
}

int show(const Arguments& arguments) {
  const platform::CodeSigner signer =
      checked(arguments.bundle, [&] { return platform::signerOf(arguments.bundle); });
  const auto entry = [](const std::optional<std::string>& value) {
    return value ? oneLine(*value) : std::string("not set");
  };
  writeOut("Identifier=" + entry(signer.identifier) + "\n" +
           "TeamIdentifier=" + entry(signer.teamIdentifier) + "\n");
  return 0;
}

}  // namespace
}  // namespace TamblorUpdater::tools

int main(int argc, char** argv) {
  using namespace TamblorUpdater::tools;
  return runTool("tamblor-codesign", [&] {
    const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
    if (words.empty()) throw usageError(kUsage);
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    if (words[0] == "sign")
      return sign(parseArguments(rest, {"--key", "--cert", "--chain", "--identifier"}));
    if (words[0] == "verify") return verify(parseArguments(rest, {"--anchors"}));
    if (words[0] == "show") return show(parseArguments(rest, {}));
    throw usageError(kUsage);
  });
}
