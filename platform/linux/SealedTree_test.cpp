#include "platform/linux/SealedTree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace TamblorUpdater::platform::sealed {
namespace {

const std::string kDigest(64, 'a');

TEST(ManifestTest, AnyNameSurvivesTheRoundTrip) {
  Manifest manifest;
  manifest.identifier = "com.tamblor.caf\xC3\xA9 %20";
  manifest.items = {
      {.path = "Contents", .kind = Kind::directory, .linkTarget = {}, .digest = {}},
      {.path = std::string("Contents/a b\n\r\t%\x01\x7F\xFF", 18),
       .kind = Kind::file,
       .linkTarget = {},
       .digest = kDigest},
      {.path = "Contents/link", .kind = Kind::link, .linkTarget = "x y/../%z", .digest = {}},
  };
  const std::string bytes = encodeManifest(manifest);
  // One record per line whatever the names hold.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 5);

  Manifest decoded;
  ASSERT_EQ(decodeManifest(bytes, decoded), std::nullopt);
  EXPECT_EQ(decoded.identifier, manifest.identifier);
  ASSERT_EQ(decoded.items.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(decoded.items[i].path, manifest.items[i].path);
    EXPECT_EQ(decoded.items[i].kind, manifest.items[i].kind);
    EXPECT_EQ(decoded.items[i].linkTarget, manifest.items[i].linkTarget);
    EXPECT_EQ(decoded.items[i].digest, manifest.items[i].digest);
  }
}

TEST(ManifestTest, RefusesMalformedManifests) {
  const std::string head = "tamblor-seal 1\nidentifier com.tamblor.app\n";
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"unknown format", "tamblor-seal 2\nidentifier x\n"},
      {"no identifier", "tamblor-seal 1\n"},
      {"no final line break", head + "d Contents"},
      {"unknown record", head + "x Contents\n"},
      {"missing field", head + "f Contents/a\n"},
      {"extra field", head + "d Contents extra\n"},
      {"two blanks", head + "d  Contents\n"},
      {"raw control byte", head + "d Con\ttents\n"},
      {"lowercase escape", head + "d Contents%2f\n"},
      {"truncated escape", head + "d Contents%2\n"},
      {"escaped NUL", head + "d Contents%00\n"},
      {"absolute path", head + "d /Contents\n"},
      {"dot-dot component", head + "d Contents/../x\n"},
      {"dot component", head + "d ./Contents\n"},
      {"empty component", head + "d Contents//x\n"},
      {"trailing slash", head + "d Contents/\n"},
      {"inside the signature folder",
       head + "f Contents/_CodeSignature/manifest " + kDigest + "\n"},
      {"the signature folder", head + "d Contents/_CodeSignature\n"},
      {"short digest", head + "f Contents/a " + kDigest.substr(1) + "\n"},
      {"uppercase digest", head + "f Contents/a " + std::string(64, 'A') + "\n"},
      {"empty link target", head + "l Contents/a \n"},
      {"repeated", head + "d Contents\nd Contents\n"},
      {"out of order", head + "d Contents/b\nd Contents/a\n"},
      {"too deep", head + "d " +
                       [] {
                         std::string path = "a";
                         for (int i = 0; i < 300; ++i) path += "/a";
                         return path;
                       }() +
                       "\n"},
  };
  for (const auto& testCase : cases) {
    Manifest manifest;
    EXPECT_NE(decodeManifest(testCase.bytes, manifest), std::nullopt) << testCase.name;
  }
}

TEST(LinkTest, ResolvesLinksLikeTheKernel) {
  // Sorted by path, as listItems returns them.
  const std::vector<Item> items = {
      {.path = "Contents", .kind = Kind::directory, .linkTarget = {}, .digest = {}},
      {.path = "Contents/A", .kind = Kind::directory, .linkTarget = {}, .digest = {}},
      {.path = "Contents/A/B", .kind = Kind::directory, .linkTarget = {}, .digest = {}},
      {.path = "Contents/A/B/deep", .kind = Kind::link, .linkTarget = "../..", .digest = {}},
      {.path = "Contents/loop1", .kind = Kind::link, .linkTarget = "loop2", .digest = {}},
      {.path = "Contents/loop2", .kind = Kind::link, .linkTarget = "loop1/..", .digest = {}},
      {.path = "Contents/up", .kind = Kind::link, .linkTarget = "..", .digest = {}},
  };
  const struct {
    const char* path;
    const char* target;
    bool inside;
  } cases[] = {
      {"Contents/x", "A/B", true},
      {"Contents/x", "../Contents/A", true},
      {"Contents/x", "..", true},  // the bundle itself
      {"Contents/x", "../..", false},
      {"Contents/x", "/etc/passwd", false},
      {"Contents/x", "", false},
      {"Contents/x", "missing/../../..", false},
      {"Contents/x", "A/B/deep/..", true},      // deep is Contents, so this is the bundle
      {"Contents/x", "A/B/deep/../..", false},  // lexically inside, really outside
      {"Contents/x", "up/../../x", false},
      {"Contents/x", "up/Contents/up/Contents/A", true},
      {"Contents/x", "loop1/../../..", true},  // never resolves: too many links
  };
  for (const auto& testCase : cases) {
    const Item link{
        .path = testCase.path, .kind = Kind::link, .linkTarget = testCase.target, .digest = {}};
    EXPECT_EQ(linkStaysInside(items, link), testCase.inside) << testCase.target;
  }
}

}  // namespace
}  // namespace TamblorUpdater::platform::sealed
