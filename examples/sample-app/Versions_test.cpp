/*
 * Checks compareVersions against a table of pairs, each also run with its sides swapped.
 */
#include "Versions.h"

#include <gtest/gtest.h>

namespace sample {
namespace {

TEST(CompareVersionsTest, OrdersVersionsAsPeopleReadThem) {
  const struct {
    const char* left;
    const char* right;
    int order;
  } cases[] = {
      {"2.0", "1.0", 1},    {"2.10", "2.9", 1},
      {"2.0.1", "2.0", 1},  {"2.0", "2", 0},
      {"2.0", "2.0.0", 0},  {"02.1", "2.1", 0},
      {"1.0", "1.0.1", -1}, {"2.0b", "2.0a", 1},
      {"10", "9", 1},       {"", "0", 0},
      {"1.2", "1.10", -1},  {"99999999999999999999.1", "99999999999999999999.0", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.left, c.right), c.order) << c.left << " vs " << c.right;
    // Swapping the sides must negate the result: "2.10" vs "2.9" is 1, so "2.9" vs "2.10" must be
    // -1, and equal pairs must stay 0.
    EXPECT_EQ(compareVersions(c.right, c.left), -c.order) << c.right << " vs " << c.left;
  }
}

}  // namespace
}  // namespace sample
