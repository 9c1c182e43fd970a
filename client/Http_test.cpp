// The client's HTTP layer on its own, for the bounds its public calls keep too long for
// a test: the minimum average rate of a download.
#include "client/Http.h"

#include <gtest/gtest.h>

#include "client/ClientError.h"
#include "tests/support/FaultServer.h"

namespace {

namespace testing = TamblorUpdater::testing;
using namespace tamblor::internal;

TEST(HttpTest, EndsADownloadThatStaysUnderTheMinimumRate) {
  testing::FaultServer server;
  // Ten bytes a second: never a stall, always far below the floor.
  server.serve("slow.dmg",
               {.body = std::string(4096, 'x'), .trickle = std::chrono::milliseconds(100)});
  HttpOptions options;
  options.timeoutSeconds = 5;
  options.rateWindow = std::chrono::seconds(1);
  std::uint64_t received = 0;
  try {
    fetchRange(server.url("slow.dmg"), 0, options, [&](std::uint64_t, std::string_view bytes) {
      received += bytes.size();
      return true;
    });
    ADD_FAILURE() << "the trickle was taken";
  } catch (const ClientError& error) {
    EXPECT_EQ(error.code(), TAMBLOR_ERROR_NETWORK);
    EXPECT_NE(std::string(error.what()).find("less than 1 KiB/s on average for 1 seconds"),
              std::string::npos)
        << error.what();
  }
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, 4096u);
}

}  // namespace
