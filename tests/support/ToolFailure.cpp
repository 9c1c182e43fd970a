/*
 * Checks the shape of a failed tool run with gtest expectations, so a single call reports every
 * way the output misses that shape.
 */
#include "tests/support/ToolFailure.h"

#include <gtest/gtest.h>

namespace TamblorUpdater::testing {

void expectOneLineFailure(std::string_view tool, int status, const std::string& standardOutput,
                          const std::string& standardError) {
  EXPECT_NE(status, 0);
  EXPECT_EQ(standardOutput, "");
  ASSERT_FALSE(standardError.empty());
  EXPECT_TRUE(standardError.starts_with(std::string(tool) + ": ")) << standardError;
  // The first newline must be the last character, so the error text is exactly one line that ends
  // in a newline.
  EXPECT_EQ(standardError.find('\n'), standardError.size() - 1) << standardError;
}

}  // namespace TamblorUpdater::testing
