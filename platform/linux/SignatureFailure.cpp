/*
 * Turns signature problems into readable failures. describeSignatureProblem maps each
 * SignatureProblem to a fixed phrase, and describedWith appends the caller's detail to it. The
 * SignatureFailure constructor hands the resulting text to PlatformError, keeping the problem and
 * the raw detail for callers that need them separately.
 */
#include <string>

#include "platform/CodeSignature.h"

namespace TamblorUpdater::platform {

namespace {

std::string describedWith(SignatureProblem problem, std::string_view detail) {
  std::string description(describeSignatureProblem(problem));
  // An empty detail leaves the phrase bare; otherwise, for example, invalid with detail "main
  // binary" gives "the signature does not verify: main binary".
  if (!detail.empty()) description.append(": ").append(detail);
  return description;
}

}  // namespace

// Both of PlatformError's message arguments receive the same text, together with errnum and a
// false flag.
SignatureFailure::SignatureFailure(SignatureProblem problem, std::string_view detail, int errnum)
    : PlatformError(describedWith(problem, detail), describedWith(problem, detail), errnum, false),
      problem_(problem),
      detail_(detail) {}

std::string_view describeSignatureProblem(SignatureProblem problem) {
  switch (problem) {
    case SignatureProblem::notABundle:
      return "the location is not a bundle folder";
    case SignatureProblem::notSigned:
      return "the code is not signed at all";
    case SignatureProblem::malformed:
      return "the signature data is malformed";
    case SignatureProblem::invalid:
      return "the signature does not verify";
    case SignatureProblem::untrusted:
      return "the signing certificate does not chain to a trusted root";
    case SignatureProblem::noCodeSigningUsage:
      return "the signing certificate does not allow code signing";
    case SignatureProblem::itemMissing:
      return "a sealed item is missing";
    case SignatureProblem::itemModified:
      return "a sealed item was modified";
    case SignatureProblem::itemKindChanged:
      return "a sealed item changed kind";
    case SignatureProblem::itemNotSealed:
      return "an item is not sealed";
    case SignatureProblem::linkEscapes:
      return "a symbolic link leads outside the bundle";
    case SignatureProblem::nestedCodeInvalid:
      return "nested code is not validly signed";
    case SignatureProblem::unreadable:
      return "an item could not be read";
    case SignatureProblem::specialFile:
      return "an item is a device, FIFO or socket";
    case SignatureProblem::specialPermissions:
      return "an item carries a setuid, setgid or sticky bit";
    case SignatureProblem::formatOutdated:
      return "the signature's format is no longer accepted";
  }
  // Reached only by a value outside the listed enumerators, since each case returns.
  return "unknown problem";
}

}  // namespace TamblorUpdater::platform
