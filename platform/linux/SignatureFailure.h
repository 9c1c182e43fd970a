#pragma once

#include <string>
#include <string_view>

#include "platform/CodeSignature.h"
#include "platform/PlatformError.h"

namespace TamblorUpdater::platform {

// A bundle's signature failed a check. The signature code throws it wherever the check
// fails; createStaticCode, checkStaticCodeValidity and copySigningInformation turn it
// into their status. Its description is the status's description, ": " and the detail.
class SignatureFailure : public PlatformError {
 public:
  SignatureFailure(SignatureStatus status, std::string_view detail);

  SignatureStatus status() const noexcept { return status_; }
  // What failed, without the status's description.
  const std::string& detail() const noexcept { return detail_; }

 private:
  SignatureStatus status_;
  std::string detail_;
};

}  // namespace TamblorUpdater::platform
