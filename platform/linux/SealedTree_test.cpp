/*
 * Exercises the sealed-tree code end to end. Manifests are encoded and decoded with awkward names,
 * refused when malformed or outdated, and read in pieces against a known SHA-256. Link resolution
 * is checked against a fixed list of items that stands for a bundle. TreeForWalks builds a real
 * temporary bundle whose names separate walk order from bytewise order, lists it with listItems
 * and uses that listing as the manifest, so compareWithDisk must accept the untouched tree; each
 * walk case then alters a fresh copy and expects the first difference by problem and detail. The
 * contents case hashes real files with hashFiles, changes two of them and checks them with
 * checkFileContents.
 */
#include "platform/linux/SealedTree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/CodeSignature.h"
#include "platform/Sha256.h"
#include "platform/linux/FileDescriptor.h"
#include "tests/support/TempDirectory.h"

namespace TamblorUpdater::platform::sealed {
namespace {

// Sixty-four lowercase hexadecimal digits, the shape the reader accepts for a file digest; only
// the contents case needs digests of real bytes, and it takes them from hashFiles.
const std::string kDigest(64, 'a');

TEST(ManifestTest, AnyNameSurvivesTheRoundTrip) {
  Manifest manifest;
  // The identifier holds bytes outside "!" to "~" and a literal "%20", which must come back as
  // those three characters and not as a blank.
  manifest.identifier = "com.tamblor.caf\xC3\xA9 %20";
  // The second path holds a blank, line breaks, a tab, a "%" and control bytes, each of which the
  // encoder must escape; its size is the largest 64-bit value, 18446744073709551615.
  manifest.items = {
      {.path = "Contents", .kind = Kind::directory, .linkTarget = {}, .digest = {}},
      {.path = std::string("Contents/a b\n\r\t%\x01\x7F\xFF", 18),
       .kind = Kind::file,
       .linkTarget = {},
       .digest = kDigest,
       .size = 18446744073709551615u,
       .executable = true},
      {.path = "Contents/empty", .kind = Kind::file, .linkTarget = {}, .digest = kDigest},
      {.path = "Contents/link", .kind = Kind::link, .linkTarget = "x y/../%z", .digest = {}},
  };
  // Six lines: the header, the identifier and one record per item, because the escaped line breaks
  // in the second path add none.
  const std::string bytes = encodeManifest(manifest);
  // One record per line whatever the names hold.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 6);
  // The current format's header; a manifest headed "tamblor-seal 1" is refused as outdated.
  EXPECT_TRUE(bytes.starts_with("tamblor-seal 2\n")) << bytes;
  // A file record is kind, path, size, mode and digest; the empty file left size at 0 and
  // executable false, which encode as "0 -".
  EXPECT_NE(bytes.find("\nf Contents/empty 0 - " + kDigest + "\n"), std::string::npos) << bytes;

  const Manifest decoded = decodeManifest(bytes);
  EXPECT_EQ(decoded.identifier, manifest.identifier);
  ASSERT_EQ(decoded.items.size(), manifest.items.size());
  for (std::size_t i = 0; i < manifest.items.size(); ++i) {
    EXPECT_EQ(decoded.items[i].path, manifest.items[i].path);
    EXPECT_EQ(decoded.items[i].kind, manifest.items[i].kind);
    EXPECT_EQ(decoded.items[i].linkTarget, manifest.items[i].linkTarget);
    EXPECT_EQ(decoded.items[i].digest, manifest.items[i].digest);
    EXPECT_EQ(decoded.items[i].size, manifest.items[i].size);
    EXPECT_EQ(decoded.items[i].executable, manifest.items[i].executable);
  }
}

// The format-1 file record has only a path and a digest, with no size or mode; that same shape
// under a format-2 header is malformed instead.
TEST(ManifestTest, TheEarlierFormatIsRefusedWithAdvice) {
  const std::string earlier =
      "tamblor-seal 1\nidentifier com.tamblor.app\nd Contents\nf Contents/a " + kDigest + "\n";
  // Only the header number 1 counts as outdated; the current 2, an unknown 3, a leading zero, 0, a
  // negative number, a missing number and empty bytes all give nullopt.
  EXPECT_EQ(outdatedManifestFormat(earlier), 1);
  try {
    decodeManifest(earlier);
    ADD_FAILURE() << "decoded";
  } catch (const SignatureFailure& failure) {
    EXPECT_EQ(failure.problem(), SignatureProblem::formatOutdated);
    // The outdated failure carries the format number and the way to re-sign, not a parse error.
    EXPECT_EQ(failure.detail(), "manifest format 1; re-sign the bundle with tamblor-codesign sign");
  }
  for (const char* other : {"tamblor-seal 2\n", "tamblor-seal 3\n", "tamblor-seal 01\n",
                            "tamblor-seal 0\n", "tamblor-seal -1\n", "tamblor-seal\n", ""})
    EXPECT_EQ(outdatedManifestFormat(other), std::nullopt) << other;
}

// Read in pieces, as from a file: records that straddle two reads, and the same bytes
// read again once their digest is known, or other bytes in their place.
TEST(ManifestTest, IsReadInPiecesAndAgainOnlyAsItWas) {
  Manifest manifest{.identifier = "com.tamblor.app", .items = {}};
  manifest.items.push_back({.path = "Contents", .kind = Kind::directory});
  // 3001 items: the folder, then 3000 files under sub-folders named by 1 to 50 "n"s, each with its
  // index as its size so that the last record can be checked.
  for (int i = 0; i < 3000; ++i)
    manifest.items.push_back(
        {.path = "Contents/" + std::string(i % 50 + 1, 'n') + "/" + std::to_string(1000 + i),
         .kind = Kind::file,
         .digest = kDigest,
         .size = static_cast<std::uint64_t>(i)});
  // The reader refuses paths out of walk order, so the files are sorted with walkOrderLess;
  // starting at begin() + 1 keeps "Contents" first, since a folder must come before what it holds.
  std::sort(manifest.items.begin() + 1, manifest.items.end(),
            [](const Item& a, const Item& b) { return walkOrderLess(a.path, b.path); });
  const std::string bytes = encodeManifest(manifest);
  // More than 196608 bytes (3 << 16), the size relied on to make the reader take the manifest in
  // several reads.
  ASSERT_GT(bytes.size(), std::size_t{3} << 16);
  const Manifest decoded = decodeManifest(bytes);
  ASSERT_EQ(decoded.items.size(), manifest.items.size());
  EXPECT_EQ(decoded.items.back().path, manifest.items.back().path);
  EXPECT_EQ(decoded.items.back().size, manifest.items.back().size);

  // The digest of the unchanged bytes, as if a signature had been checked over them; both readers
  // below are given it as `expected`.
  const Sha256Digest digest = sha256Of(bytes);
  // The last digest's last digit, in the last piece read.
  const std::string changed = [&] {
    std::string text = bytes;
    // The last byte is the final line break, so size() - 2 is the last digit of the last digest;
    // swapping between 'a' and 'b' keeps it lowercase hex, so every record still parses and only
    // the hash at the end differs.
    text[text.size() - 2] = text[text.size() - 2] == 'a' ? 'b' : 'a';
    return text;
  }();
  // Pairs each text with whether reading it to its end must succeed.
  for (const auto& [text, same] : {std::pair{&bytes, true}, std::pair{&changed, false}}) {
    ManifestReader reader(manifestInMemory(*text), digest);
    EXPECT_EQ(reader.identifier(), "com.tamblor.app");
    std::size_t items = 0;
    try {
      while (reader.next() != nullptr) ++items;
      // Reached only when next() returned nullptr without raising, which must not happen for the
      // changed bytes.
      EXPECT_TRUE(same) << "changed bytes were read to their end";
    } catch (const SignatureFailure& failure) {
      EXPECT_FALSE(same) << failure.what();
      // A digest mismatch at the end is SignatureProblem::invalid, not malformed, because every
      // record was well formed.
      EXPECT_EQ(failure.problem(), SignatureProblem::invalid);
      EXPECT_EQ(failure.detail(), "the manifest changed while it was being checked");
    }
    // Every record of the changed bytes was read before the change showed.
    EXPECT_EQ(items, manifest.items.size());
  }
}

TEST(ManifestTest, RefusesMalformedManifests) {
  const std::string head = "tamblor-seal 2\nidentifier com.tamblor.app\n";
  // Size 1, mode "-" and a good digest: the tail of a valid file record, so the "inside the
  // signature folder" case fails on its path alone.
  const std::string sealed = " 1 - " + kDigest + "\n";
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"unknown format", "tamblor-seal 3\nidentifier x\n"},
      {"format with a leading zero", "tamblor-seal 02\nidentifier x\n"},
      {"no identifier", "tamblor-seal 2\n"},
      {"no final line break", head + "d Contents"},
      {"unknown record", head + "x Contents\n"},
      {"missing field", head + "f Contents/a\n"},
      {"file record of the earlier format", head + "f Contents/a " + kDigest + "\n"},
      {"size with a leading zero", head + "f Contents/a 01 - " + kDigest + "\n"},
      {"negative size", head + "f Contents/a -1 - " + kDigest + "\n"},
      {"size past 64 bits", head + "f Contents/a 18446744073709551616 - " + kDigest + "\n"},
      {"size in hexadecimal", head + "f Contents/a 0x1 - " + kDigest + "\n"},
      {"empty size", head + "f Contents/a  - " + kDigest + "\n"},
      {"unknown mode", head + "f Contents/a 1 X " + kDigest + "\n"},
      {"mode of two letters", head + "f Contents/a 1 xx " + kDigest + "\n"},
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
      {"inside the signature folder", head + "f Contents/_CodeSignature/manifest" + sealed},
      {"the signature folder", head + "d Contents/_CodeSignature\n"},
      {"short digest", head + "f Contents/a 1 - " + kDigest.substr(1) + "\n"},
      {"uppercase digest", head + "f Contents/a 1 - " + std::string(64, 'A') + "\n"},
      {"empty link target", head + "l Contents/a \n"},
      {"repeated", head + "d Contents\nd Contents\n"},
      {"out of order", head + "d Contents/b\nd Contents/a\n"},
      // Plain bytewise order puts "a-b" between "a" and what "a" holds.
      {"bytewise order", head + "d a\nd a-b\nd a/x\n"},
      {"folder after what it holds", head + "d a/x\nd a\n"},
      {"too deep", head + "d " +
                       [] {
                         // "a" followed by 300 "/a" components, 301 in all.
                         std::string path = "a";
                         for (int i = 0; i < 300; ++i) path += "/a";
                         return path;
                       }() +
                       "\n"},
  };
  // Every case must raise malformed; unlike "tamblor-seal 1", format 3 or "02" is not outdated. In
  // the "bytewise order" case, walk order puts "a/x" before "a-b" because "/" ranks before every
  // other byte.
  for (const auto& testCase : cases) {
    try {
      decodeManifest(testCase.bytes);
      ADD_FAILURE() << testCase.name << ": decoded";
    } catch (const SignatureFailure& failure) {
      EXPECT_EQ(failure.problem(), SignatureProblem::malformed) << testCase.name;
    }
  }
}

// deep resolves to Contents and up to the bundle itself, while loop1 leads to loop2, whose target
// goes through loop1 again, so a path through them never resolves.
TEST(LinkTest, ResolvesLinksLikeTheKernel) {
  // In walk order, as listItems returns them.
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
  // Each case is a link at Contents/x, so targets resolve from Contents: ".." reaches the bundle
  // itself (inside) and "../.." its parent (outside).
  for (const auto& testCase : cases) {
    const Item link{
        .path = testCase.path, .kind = Kind::link, .linkTarget = testCase.target, .digest = {}};
    // Trace of "A/B/deep/../..": deep is Contents, so deep/.. is the bundle and the last ".."
    // leaves it, although the lexical reading ends at Contents/A.
    EXPECT_EQ(linkStaysInside(items, link), testCase.inside) << testCase.target;
  }
}

// A bundle whose names tell walk order from plain bytewise order: "-", "." and " " come
// before "/", so bytewise "a-b" sorts between "a" and "a/x". Its listing is its manifest.
struct TreeForWalks {
  // Creating Contents/_CodeSignature also creates Contents, so Contents is listed while the
  // signature folder and its two files are left out.
  TreeForWalks() {
    for (const char* folder : {"Contents/_CodeSignature", "a/x", "a b"})
      std::filesystem::create_directories(root_ / folder);
    for (const char* file :
         {"Contents/_CodeSignature/manifest", "Contents/_CodeSignature/signature", "a/x/y", "a-b",
          "a.b", "a0", "B", "\xC3\xA9", "a b/c"})
      testing::writeFile(root_ / file, "abc");
    // Only a.b gets an execute bit, so the listing shows one executable file and a walk case can
    // drop that bit.
    std::filesystem::permissions(root_ / "a.b", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    // A relative link to "a/x"; listItems records its target without following it.
    std::filesystem::create_symlink("a/x", root_ / "a-link");
    // listItems and compareWithDisk take the bundle as an open directory descriptor; the path
    // string goes alongside it as displayPath.
    bundle_ = FileDescriptor(::open(root_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    manifest_.items = listItems(bundle_.get(), root_.path().string());
    // compareWithDisk reads no file, so a fixed digest serves for every file.
    for (Item& item : manifest_.items)
      if (item.kind == Kind::file) item.digest = kDigest;
  }

  // Encodes the current listing and compares it with the disk in walk order; whatever changed on
  // disk since the listing decides whether this raises.
  void compare() const {
    const std::string bytes = encodeManifest(manifest_);
    ManifestReader reader(manifestInMemory(bytes));
    compareWithDisk(bundle_.get(), root_.path().string(), reader);
  }

  testing::TempDirectory root_;
  FileDescriptor bundle_;
  Manifest manifest_;
};

class WalkTest : public ::testing::Test, protected TreeForWalks {};

TEST_F(WalkTest, TheListingComesInTheManifestsOrder) {
  std::vector<std::string> paths;
  for (const Item& item : manifest_.items) paths.push_back(item.path);
  // "B" comes before the lowercase names bytewise; "a b", "a-b" and "a.b" follow "a/x/y" because
  // walk order puts "/" first, though blank, "-" and "." are all below "/" bytewise.
  EXPECT_EQ(paths, (std::vector<std::string>{"B", "Contents", "a", "a/x", "a/x/y", "a b", "a b/c",
                                             "a-b", "a-link", "a.b", "a0", "\xC3\xA9"}));
  EXPECT_TRUE(
      std::is_sorted(manifest_.items.begin(), manifest_.items.end(),
                     [](const Item& a, const Item& b) { return walkOrderLess(a.path, b.path); }));
  // Index 9 of that order is a.b, written with the three bytes "abc" and given an execute bit;
  // index 11, the last name, was not given one.
  const Item& executable = manifest_.items[9];
  EXPECT_EQ(executable.size, 3u);
  EXPECT_TRUE(executable.executable);
  EXPECT_FALSE(manifest_.items[11].executable);

  // What is listed can be written and read back as it is.
  EXPECT_EQ(decodeManifest(encodeManifest(manifest_)).items.size(), manifest_.items.size());
  // The untouched tree matches its own listing.
  EXPECT_NO_THROW(compare());
}

TEST(WalkComparisonTest, NamesTheFirstDifference) {
  namespace fs = std::filesystem;
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
    SignatureProblem problem;
    const char* detail;
  } cases[] = {
      {"unsealed file deep down", [](auto& r) { testing::writeFile(r / "a/x/z", ""); },
       SignatureProblem::itemNotSealed, "a/x/z"},
      {"unsealed file at the top", [](auto& r) { testing::writeFile(r / "zz", ""); },
       SignatureProblem::itemNotSealed, "zz"},
      {"unsealed folder beside the signature folder",
       [](auto& r) { fs::create_directory(r / "Contents/Extra"); }, SignatureProblem::itemNotSealed,
       "Contents/Extra"},
      {"unsealed item in the signature folder",
       [](auto& r) { fs::create_directory(r / "Contents/_CodeSignature/more"); },
       SignatureProblem::itemNotSealed, "Contents/_CodeSignature/more"},
      {"signature file that is a folder",
       [](auto& r) {
         // The signature folder must hold two regular files; a folder in place of one is
         // malformed, with path and reason as the detail, not itemKindChanged.
         fs::remove(r / "Contents/_CodeSignature/signature");
         fs::create_directory(r / "Contents/_CodeSignature/signature");
       },
       SignatureProblem::malformed, "Contents/_CodeSignature/signature: not a regular file"},
      {"missing between two present", [](auto& r) { fs::remove(r / "a-b"); },
       SignatureProblem::itemMissing, "a-b"},
      {"missing at the end", [](auto& r) { fs::remove(r / "\xC3\xA9"); },
       SignatureProblem::itemMissing, "\xC3\xA9"},
      {"missing folder", [](auto& r) { fs::remove_all(r / "a/x"); }, SignatureProblem::itemMissing,
       "a/x"},
      {"missing in a folder", [](auto& r) { fs::remove(r / "a/x/y"); },
       SignatureProblem::itemMissing, "a/x/y"},
      {"file grown", [](auto& r) { fs::resize_file(r / "a0", 4); }, SignatureProblem::itemModified,
       "a0 (size)"},
      {"execute bit dropped",
       [](auto& r) { fs::permissions(r / "a.b", fs::perms::owner_exec, fs::perm_options::remove); },
       SignatureProblem::itemModified, "a.b (executable bit)"},
      {"link retargeted",
       [](auto& r) {
         // Same kind at the same path, with "a" as its target instead of "a/x", so only the target
         // differs.
         fs::remove(r / "a-link");
         fs::create_symlink("a", r / "a-link");
       },
       SignatureProblem::itemModified, "a-link (link target)"},
      {"file turned into a folder",
       [](auto& r) {
         // B is first in walk order, so its kind change is the first difference found.
         fs::remove(r / "B");
         fs::create_directory(r / "B");
       },
       SignatureProblem::itemKindChanged, "B (sealed as a file, found a folder)"},
      {"sticky folder", [](auto& r) { ::chmod((r / "a b").c_str(), 01755); },
       SignatureProblem::specialPermissions, "a b"},
      {"setgid file", [](auto& r) { ::chmod((r / "a b/c").c_str(), 02644); },
       SignatureProblem::specialPermissions, "a b/c"},
      {"FIFO for a file",
       [](auto& r) {
         fs::remove(r / "a0");
         ::mkfifo((r / "a0").c_str(), 0644);
       },
       SignatureProblem::specialFile, "a0"},
  };
  // Each case changes a fresh tree, so no change leaks into the next case; only the first
  // difference in walk order is named, so removing a/x names a/x even though a/x/y went with it.
  for (const auto& testCase : cases) {
    const TreeForWalks tree;
    testCase.change(tree.root_.path());
    try {
      tree.compare();
      ADD_FAILURE() << testCase.name << ": no difference found";
    } catch (const SignatureFailure& failure) {
      EXPECT_EQ(failure.problem(), testCase.problem) << testCase.name;
      EXPECT_EQ(failure.detail(), testCase.detail) << testCase.name;
    }
  }
}

// Files are hashed as the manifest is read, more of them than wait at once: the first
// that differs in the manifest's order is the one named, whichever fails first, and a
// file of another length differs too.
TEST(ContentsTest, NamesTheFirstFileThatDiffers) {
  // 300 files, f1000 to f1299, each holding the four bytes "same".
  testing::TempDirectory root;
  for (int i = 0; i < 300; ++i) testing::writeFile(root / ("f" + std::to_string(1000 + i)), "same");
  const FileDescriptor bundle(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Manifest manifest{.identifier = "x", .items = listItems(bundle.get(), root.path().string())};
  // Real digests and sizes, so the first check must pass.
  hashFiles(bundle.get(), manifest.items);
  const std::string bytes = encodeManifest(manifest);
  const auto check = [&] {
    ManifestReader reader(manifestInMemory(bytes));
    checkFileContents(bundle.get(), reader);
  };
  EXPECT_NO_THROW(check());
  // f1250 keeps four bytes but changes them, and f1200 grows to six, which shows once the byte
  // past its sealed size is read; f1200 comes earlier in the manifest, so it is the one named
  // whichever file fails first.
  testing::writeFile(root / "f1250", "diff");
  testing::writeFile(root / "f1200", "longer");
  try {
    check();
    ADD_FAILURE() << "no difference found";
  } catch (const SignatureFailure& failure) {
    EXPECT_EQ(failure.problem(), SignatureProblem::itemModified);
    // In this check a change of length is reported as contents, not as size.
    EXPECT_EQ(failure.detail(), "f1200 (contents)");
  }
}

}  // namespace
}  // namespace TamblorUpdater::platform::sealed
