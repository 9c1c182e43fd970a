// tamblor-codesign: signs bundles and checks their signatures.
//
//   tamblor-codesign sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] [--identifier ID]
//                    BUNDLE
//   tamblor-codesign verify [--anchors ROOTS.pem] BUNDLE
//   tamblor-codesign show BUNDLE

#include <unistd.h>

#include <filesystem>
#include <optional>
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

// main sends every command other than sign and verify to show, so the command names listed here
// and the names compared in main must stay in step.
const formats::Program kProgram{
    .name = "tamblor-codesign",
    .purpose =
        "Signs an app bundle with an X.509 identity, checks a bundle's signature against "
        "the trusted roots, or shows who signed it.",
    .commands = {{.name = "sign",
                  .options = {{.name = "--key",
                               .value = "KEY.pem",
                               .required = true,
                               .help = "the signing identity's private key"},
                              {.name = "--cert",
                               .value = "CERT.pem",
                               .required = true,
                               .help = "its certificate (team: the subject's OU)"},
                              {.name = "--chain",
                               .value = "CHAIN.pem",
                               .help = "the intermediate certificates up to the root"},
                              {.name = "--identifier",
                               .value = "ID",
                               .help = "the signing identifier (default: CFBundleIdentifier)"}},
                  .operands = {"BUNDLE"}},
                 {.name = "verify",
                  .options = {{.name = "--anchors",
                               .value = "ROOTS.pem",
                               .help =
                                   "roots to check against (default: the installed trust file)"}},
                  .operands = {"BUNDLE"}},
                 {.name = "show", .operands = {"BUNDLE"}}},
    .epilogue =
        "verify exits 0 when the signature is valid and chains to a trusted root; show "
        "prints Identifier= and TeamIdentifier=.",
};

// Runs the check, reporting its failure as the bundle and what failed.
template <typename Check>
platform::CodeSigner checked(const std::filesystem::path& bundle, Check check) {
  // Only SignatureFailure is rewritten: its message gains the bundle path in front, as in "BUNDLE:
  // the signing certificate does not chain to a trusted root: ...", while its reason, errnum and
  // resourceExhausted flag are carried over; any other exception passes through untouched.
  try {
    return check();
  } catch (const platform::SignatureFailure& failure) {
    throw PlatformError(bundle.string() + ": " + failure.what(), failure.reason(), failure.errnum(),
                        failure.resourceExhausted());
  }
}

int sign(const formats::CommandArguments& arguments) {
  // --key and --cert are required options in kProgram, so their values are dereferenced directly,
  // while --chain is passed on as an optional.
  platform::SigningIdentity identity{.privateKey = *arguments.value("--key"),
                                     .certificate = *arguments.value("--cert"),
                                     .chain = arguments.value("--chain")};
  // Not wrapped in checked, so failures keep the form signBundle gives them, which the tests
  // expect as "sign PATH: reason". An absent --identifier is passed on unset.
  platform::signBundle(arguments.operands()[0], identity, arguments.value("--identifier"));
  return 0;
}

int verify(const formats::CommandArguments& arguments) {
  const std::filesystem::path bundle = arguments.operands()[0];
  const auto anchors = arguments.value("--anchors");
  // The result is discarded: a valid signature shows only as no exception being thrown, and the
  // tool then exits 0 without printing anything. Without --anchors the one-argument overload is
  // called.
  checked(bundle, [&] {
    return anchors ? platform::validateSignature(bundle, *anchors)
                   : platform::validateSignature(bundle);
  });
  return 0;
}

int show(const formats::CommandArguments& arguments) {
  const std::filesystem::path bundle = arguments.operands()[0];
  const platform::CodeSigner signer = checked(bundle, [&] { return platform::signerOf(bundle); });
  // An absent identifier or team prints as "not set", which is what a team-less identity shows.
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
  using namespace TamblorUpdater;
  return tools::runProgram(tools::kProgram, argc, argv,
                           [](const formats::CommandArguments& arguments) {
                             // Only sign and verify are compared; every other command, including
                             // show, falls through to show.
                             if (arguments.command() == "sign") return tools::sign(arguments);
                             if (arguments.command() == "verify") return tools::verify(arguments);
                             return tools::show(arguments);
                           });
}
