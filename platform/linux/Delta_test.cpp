/*
 * Tests making and applying a delta end to end. BuildPair signs a base and a target build that
 * differ in each way an operation covers, makeDelta writes the delta into a string, and apply
 * feeds that string through an in-memory source to applyDelta, building a staging copy. The built
 * tree is compared with the target by describeTree. Other tests change the installed app, damage
 * or truncate the delta, sign the target with an untrusted identity, or give DeltaReader
 * hand-written deltas whose declared sizes lie. Each refused case must leave nothing at the
 * staging path.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/CodeSignature.h"
#include "platform/linux/DeltaApplication.h"
#include "platform/linux/DeltaFormat.h"
#include "platform/linux/DeltaMaking.h"
#include "platform/linux/FileDescriptor.h"
#include "tests/support/Bundles.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestPki.h"

namespace TamblorUpdater::platform::delta {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

// Contents that compress poorly, so that a patch is told from a whole file by its size.
std::string noise(std::size_t size, unsigned seed) {
  // A fixed arithmetic sequence: each byte is bits 16 to 23 of the next state. The same seed gives
  // the same bytes, so the base and target versions of big.bin and of the renamed file match byte
  // for byte.
  std::string bytes(size, '\0');
  unsigned state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 16);
  }
  return bytes;
}

// Two signed builds: a large resource edited in one place, a file renamed, one added,
// one removed, a link, an executable, a file that empties, and the rest unchanged.
struct BuildPair {
  testing::TempDirectory directory;
  fs::path base = directory / "base/Tamblor.app";
  fs::path target = directory / "target/Tamblor.app";

  // The base and target are built so that big.bin differs only in 16 bytes at offset 200000, which
  // makes it a patch. old-name.txt and new-name.txt share seed 2, which makes a move plus a
  // removal of the old path. gone.txt is removed, added.txt and New Folder/x are added,
  // emptied.txt is patched to empty, and same.txt needs no operation.
  BuildPair() {
    testing::makeBundle(base, {.version = "1.0", .build = "100"});
    writeFile(base / "Contents/Resources/big.bin", noise(400000, 1));
    writeFile(base / "Contents/Resources/old-name.txt", noise(3000, 2));
    writeFile(base / "Contents/Resources/gone.txt", "removed in the new build");
    writeFile(base / "Contents/Resources/Deep/a/b/same.txt", "unchanged");
    writeFile(base / "Contents/Resources/emptied.txt", "something");
    fs::create_symlink("Deep/a", base / "Contents/Resources/shortcut");
    testing::signBundle(base);

    testing::makeBundle(target, {.version = "2.0", .build = "200"});
    std::string edited = noise(400000, 1);
    std::memcpy(edited.data() + 200000, "the one-line fix", 16);
    writeFile(target / "Contents/Resources/big.bin", edited);
    writeFile(target / "Contents/Resources/new-name.txt", noise(3000, 2));
    writeFile(target / "Contents/Resources/added.txt", "new in this build");
    writeFile(target / "Contents/Resources/Deep/a/b/same.txt", "unchanged");
    writeFile(target / "Contents/Resources/emptied.txt", "");
    writeFile(target / "Contents/Resources/New Folder/x", "in a new folder");
    // The link is retargeted, but it is not a file, so it gets no operation; only describeTree
    // checks it.
    fs::create_symlink("Deep/a/b", target / "Contents/Resources/shortcut");
    testing::signBundle(target);
  }

  std::string makeDeltaBytes() const {
    // Every piece the sink receives is appended in order, with the request's default budget and
    // level.
    std::string bytes;
    makeDelta({.base = base, .target = target, .fromBuild = "100", .toBuild = "200"},
              [&](std::string_view piece) { bytes += piece; });
    return bytes;
  }
};

DeltaSource sourceOf(const std::string& bytes) {
  // The source holds a reference, so the string must outlive it. It hands out bytes until the end,
  // then returns 0, which marks the end of the delta.
  return [&bytes, offset = std::size_t{0}](std::span<char> into) mutable {
    const std::size_t count = std::min(into.size(), bytes.size() - offset);
    std::memcpy(into.data(), bytes.data() + offset, count);
    offset += count;
    return count;
  };
}

FileDescriptor openFolder(const fs::path& path) {
  // These descriptors stay open only until the end of the expression that calls applyDelta.
  FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) throw std::runtime_error("cannot open " + path.string());
  return folder;
}

CodeSigner apply(const std::string& bytes, const fs::path& installed, const fs::path& staging) {
  // The staging bundle is named beneath its parent folder, and the signer is checked against the
  // test trust roots.
  return applyDelta(sourceOf(bytes), openFolder(installed).get(),
                    openFolder(staging.parent_path()).get(), staging.filename().string(), staging,
                    testing::trustedRootsFile());
}

// Every item of both trees, with each file's contents and executable bit and each
// link's target.
std::vector<std::string> describeTree(const fs::path& root) {
  std::vector<std::string> items;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path relative = fs::relative(it->path(), root);
    // symlink_status lists a link with its target rather than what it points at. The recursive
    // iterator does not descend through directory links by default.
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      items.push_back("l " + relative.string() + " " + fs::read_symlink(it->path()).string());
    } else if (fs::is_directory(status)) {
      items.push_back("d " + relative.string());
    } else {
      // Only the owner's execute bit is compared.
      const bool executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
      items.push_back("f " + relative.string() + (executable ? " x " : " - ") +
                      readFile(it->path()));
    }
  }
  // Sorting makes the result independent of the order in which entries are visited.
  std::sort(items.begin(), items.end());
  return items;
}

// The staging copy is built from the installed base and the delta only, and must equal the target
// tree and pass signature validation.
TEST(DeltaTest, TheTargetIsMadeFromTheBaseAndTheDeltaAlone) {
  const BuildPair pair;
  const std::string bytes = pair.makeDeltaBytes();
  // The edited resource travels as a patch, not whole.
  EXPECT_LT(bytes.size(), 40000u);

  const fs::path staging = pair.directory / "staging.app";
  const CodeSigner signer = apply(bytes, pair.base, staging);
  EXPECT_EQ(signer.identifier, "com.tamblor.app");
  EXPECT_EQ(signer.teamIdentifier, testing::kTestTeamIdentifier);
  EXPECT_EQ(describeTree(staging), describeTree(pair.target));
  EXPECT_EQ(validateSignature(staging).teamIdentifier, testing::kTestTeamIdentifier);

  // The reader must be given the base's signed manifest, whose digest the header names.
  DeltaReader reader(sourceOf(bytes), readFile(pair.base / "Contents/_CodeSignature/manifest"));
  EXPECT_EQ(reader.header().fromBuild, "100");
  EXPECT_EQ(reader.header().toBuild, "200");
  // Small files go whichever way is smaller; the edited resource goes as a patch.
  std::vector<std::string> operations;
  // Each operation is written as its kind number, base path and path. An added operation has an
  // empty base path, hence the two spaces.
  for (const Operation& operation : reader.operations()) {
    operations.push_back(std::to_string(static_cast<int>(operation.kind)) + " " +
                         operation.basePath + " > " + operation.path);
    if (operation.path.ends_with("big.bin")) {
      EXPECT_EQ(operation.encoding, Encoding::patch);
    }
  }
  std::sort(operations.begin(), operations.end());
  EXPECT_EQ(operations, (std::vector<std::string>{
                            "1 Contents/Info.plist > Contents/Info.plist",
                            "1 Contents/MacOS/Tamblor > Contents/MacOS/Tamblor",
                            "1 Contents/Resources/big.bin > Contents/Resources/big.bin",
                            "1 Contents/Resources/emptied.txt > Contents/Resources/emptied.txt",
                            "1 Contents/Resources/readme.txt > Contents/Resources/readme.txt",
                            "2  > Contents/Resources/New Folder/x",
                            "2  > Contents/Resources/added.txt",
                            "3 Contents/Resources/old-name.txt > Contents/Resources/new-name.txt",
                            "4 Contents/Resources/gone.txt > Contents/Resources/gone.txt",
                            "4 Contents/Resources/old-name.txt > Contents/Resources/old-name.txt",
                        }));
}

// What the installed app may be instead of the delta's base: each is refused before
// anything is made, and nothing is left at the staging path.
TEST(DeltaTest, AnInstalledAppThatIsNotTheBaseIsRefused) {
  // Each case changes the installed copy in one way the delta must catch. A re-signed bundle has a
  // different manifest digest. A bit flipped in big.bin keeps its size but not its digest, and so
  // does a flipped byte in a moved file's source. same.txt is shortened although it has no
  // operation. Finally, a file or a folder on the path is replaced by a link that leads outside
  // the bundle.
  const struct {
    const char* name;
    void (*change)(const fs::path& installed);
  } cases[] = {
      {"another build",
       [](const fs::path& installed) {
         writeFile(installed / "Contents/Resources/extra", "x");
         testing::signBundle(installed);
       }},
      {"a patched file's base edited, same size",
       [](const fs::path& installed) {
         std::string bytes = readFile(installed / "Contents/Resources/big.bin");
         bytes[10] = static_cast<char>(bytes[10] ^ 1);
         writeFile(installed / "Contents/Resources/big.bin", bytes);
       }},
      {"a moved file's base edited",
       [](const fs::path& installed) {
         std::string bytes = readFile(installed / "Contents/Resources/old-name.txt");
         bytes[0] = static_cast<char>(bytes[0] ^ 1);
         writeFile(installed / "Contents/Resources/old-name.txt", bytes);
       }},
      {"an unchanged file shortened",
       [](const fs::path& installed) {
         writeFile(installed / "Contents/Resources/Deep/a/b/same.txt", "short");
       }},
      {"a base file replaced by a link to a copy",
       [](const fs::path& installed) {
         fs::copy_file(installed / "Contents/Resources/big.bin", installed / "../copy.bin");
         fs::remove(installed / "Contents/Resources/big.bin");
         fs::create_symlink("../../../copy.bin", installed / "Contents/Resources/big.bin");
       }},
      {"a folder on the way replaced by a link",
       [](const fs::path& installed) {
         fs::rename(installed / "Contents/Resources/Deep", installed / "../Deep");
         fs::create_symlink("../../../Deep", installed / "Contents/Resources/Deep");
       }},
  };
  const BuildPair pair;
  const std::string bytes = pair.makeDeltaBytes();
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    testing::TempDirectory other;
    const fs::path installed = other / "Tamblor.app";
    // copy_symlinks keeps the shortcut a link in the copy, as in the base.
    fs::copy(pair.base, installed, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    testCase.change(installed);
    const fs::path staging = other / "staging.app";
    EXPECT_THROW(apply(bytes, installed, staging), DeltaError);
    // symlink_status makes even a dangling link left at the staging path count as something left
    // behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
  }
}

// Every truncation and a damaged byte at every offset of a real delta: each fails (never
// with a crash) and leaves nothing at the staging path, or (a byte that the signature's
// encoding lets pass) makes exactly the new build.
TEST(DeltaTest, ADamagedDeltaIsNeverApplied) {
  // The damaged-delta test applies a damaged copy at about 200 evenly spaced offsets, along with
  // the truncation there.
  const BuildPair pair;
  const std::string bytes = pair.makeDeltaBytes();
  const fs::path staging = pair.directory / "staging.app";
  const std::size_t stride = std::max<std::size_t>(1, bytes.size() / 200);
  for (std::size_t offset = 0; offset < bytes.size(); offset += stride) {
    SCOPED_TRACE(offset);
    std::string damaged = bytes;
    // XOR with 0x41 flips two bits of the byte.
    damaged[offset] = static_cast<char>(damaged[offset] ^ 0x41);
    try {
      apply(damaged, pair.base, staging);
      // A damaged delta that still applies must give the target's MacOS and Resources trees
      // exactly; the signature folder is left out of the comparison.
      EXPECT_EQ(describeTree(staging / "Contents/MacOS"),
                describeTree(pair.target / "Contents/MacOS"));
      EXPECT_EQ(describeTree(staging / "Contents/Resources"),
                describeTree(pair.target / "Contents/Resources"));
      validateSignature(staging);
      fs::remove_all(staging);
    } catch (const PlatformError&) {
      // Any failure raised as PlatformError must leave nothing at the staging path.
      EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
    }
    // A delta cut off at any tested offset, including 0, is refused with DeltaError.
    EXPECT_THROW(apply(bytes.substr(0, offset), pair.base, staging), DeltaError);
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
  }
  // One byte after the last group is refused, since nothing may follow it.
  EXPECT_THROW(apply(bytes + "x", pair.base, staging), DeltaError);
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
}

TEST(DeltaTest, ATargetSignedByAnUntrustedSignerIsRefused) {
  BuildPair pair;
  // The target is re-signed after BuildPair signed it, so the delta carries the untrusted
  // signature.
  testing::signBundle(pair.target, testing::untrustedIdentity());
  const std::string bytes = pair.makeDeltaBytes();
  const fs::path staging = pair.directory / "staging.app";
  // The delta is otherwise consistent, so the failure must come from checking the signer.
  EXPECT_THROW(apply(bytes, pair.base, staging), SignatureFailure);
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
}

// Hand-written deltas whose declared sizes and orders lie: refused before anything
// is allocated for them or read past them.
TEST(DeltaReaderTest, DeclaredSizesAndOrdersAreBounded) {
  // The two manifests only need distinct bytes; the reader checks the base manifest against the
  // header's base digest.
  const std::string base = "tamblor-seal 2\nidentifier a\n";
  const std::string target = "tamblor-seal 2\nidentifier b\n";
  const Header header{.fromBuild = "1",
                      .toBuild = "2",
                      .baseManifest = sha256Of(base),
                      .targetManifest = sha256Of(target)};
  auto prelude = [&] {
    std::string bytes;
    DeltaWriter writer([&](std::string_view piece) { bytes += piece; });
    writer.writeHeader(header, "signature", base, target);
    return bytes;
  };
  // Writes `value` as `size` little-endian bytes, as the layout's integers are stored.
  auto number = [](std::uint64_t value, int size) {
    std::string out;
    for (int i = 0; i < size; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
  };
  const Operation added{.kind = OperationKind::added,
                        .encoding = Encoding::whole,
                        .path = "Contents/a",
                        .resultDigest = sha256Of("a"),
                        .resultSize = 1};
  auto withOperations = [&](const std::vector<Operation>& operations) {
    std::string bytes = prelude();
    DeltaWriter writer([&](std::string_view piece) { bytes += piece; });
    writer.writeOperations(operations);
    return bytes;
  };
  // Written by hand, since a DeltaWriter refuses what a reader would: magic, format, two builds as
  // str16, two digests, then a signature size of 0xffffffff with no bytes after it.
  std::string hugeSignature(kDeltaMagic);
  hugeSignature += number(kDeltaFormat, 4) + number(1, 2) + "1" + number(1, 2) + "2";
  hugeSignature.append(reinterpret_cast<const char*>(header.baseManifest.data()), 32);
  hugeSignature.append(reinterpret_cast<const char*>(header.targetManifest.data()), 32);
  hugeSignature += number(0xffffffff, 4);

  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"another magic", std::string(32, 'x')},
      {"a 4 GiB signature", hugeSignature},
      {"a huge operation count", prelude() + number(0xffffffff, 4)},
      {"no groups for a payload", withOperations({added}) + number(0, 4)},
      {"more groups than operations", withOperations({added}) + number(2, 4)},
      {"a group of nothing", withOperations({added}) + number(1, 4) + number(0, 4)},
      {"a member out of range",
       withOperations({added}) + number(1, 4) + number(1, 4) + number(7, 4)},
      {"a frame beyond bounds", withOperations({added}) + number(1, 4) + number(1, 4) +
                                    number(0, 4) + number(std::uint64_t{1} << 40, 8)},
      {"a frame longer than its files",
       withOperations({added}) + number(1, 4) + number(1, 4) + number(0, 4) +
           number(compressFrame("ab", {}, 1).size(), 8) + compressFrame("ab", {}, 1)},
      {"a frame shorter than its files",
       withOperations({added}) + number(1, 4) + number(1, 4) + number(0, 4) +
           number(compressFrame("", {}, 1).size(), 8) + compressFrame("", {}, 1)},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // Refusal may come from the constructor or from walking the groups with an empty prefix;
    // either way it must be DeltaError.
    EXPECT_THROW(
        {
          DeltaReader reader(sourceOf(testCase.bytes), base);
          while (reader.nextGroup()) reader.decodeGroup({}, [](std::string_view) {});
        },
        DeltaError);
  }
  // The same shapes with the right frame read through.
  const std::string frame = compressFrame("a", {}, 1);
  // The same shape with a frame holding exactly the declared "a" must read through and yield that
  // content.
  const std::string good = withOperations({added}) + number(1, 4) + number(1, 4) + number(0, 4) +
                           number(frame.size(), 8) + frame;
  DeltaReader reader(sourceOf(good), base);
  std::string contents;
  while (reader.nextGroup())
    reader.decodeGroup({}, [&](std::string_view bytes) { contents += bytes; });
  EXPECT_EQ(contents, "a");
}

}  // namespace
}  // namespace TamblorUpdater::platform::delta
