// The sample application cannot use the updater's own code, so it keeps a copy of the
// rule for bundle names: both must agree.
#include "OwnBundle.h"

#include <gtest/gtest.h>

#include "platform/FileManager.h"

namespace sample {
namespace {

TEST(ApplicationBundleName, EndsInDotAppInAnyLetterCase) {
  const struct {
    const char* path;
    bool bundle;
  } cases[] = {
      {"/home/ana/Applications/Tamblor.app", true},
      {"Tamblor.APP", true},
      {"Tamblor.aPp", true},
      {".app", true},
      {"Tamblor.app/Contents", false},
      {"Tamblor.apps", false},
      {"Tamblor.app.zip", false},
      {"Tamblor.ap", false},
      {"Tamblorapp", false},
      {"Tamblor.4pp", false},
      {"app", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TamblorUpdater::platform::hasApplicationExtension(c.path), c.bundle) << c.path;
    EXPECT_EQ(isApplicationBundleName(c.path), c.bundle) << c.path;
  }
}

}  // namespace
}  // namespace sample
