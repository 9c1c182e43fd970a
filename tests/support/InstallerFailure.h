#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "TamblorUpdater/InstallerError.h"

namespace TamblorUpdater::testing {

// The message of the invalidApplication InstallerError the call raises; fails the test if
// it raises none, or another case.
inline std::string invalidApplicationMessage(const std::function<void()>& call) {
  try {
    call();
  } catch (const InstallerError& error) {
    EXPECT_EQ(error.errorCase(), InstallerError::Case::invalidApplication);
    return error.message();
  }
  ADD_FAILURE() << "no InstallerError raised";
  return {};
}

}  // namespace TamblorUpdater::testing
