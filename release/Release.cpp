/*
 * Turns a built application bundle into a release in an output folder. It copies the bundle into a
 * hidden staging folder inside output, signs the copy with the layout's signing tool, and checks
 * that signature. It then builds a disk image and checks the bundle again as mounted from that
 * image. For each earlier image asked for, makeCheckedDelta mounts it, writes a delta from its
 * bundle to the signed one, applies the delta into a scratch folder and has the signing tool
 * verify the result. Only after all of these steps succeed are the image and then each delta
 * renamed out of staging and the record written. A ScopeGuard removes the staging folder on every
 * exit.
 */
#include "release/Release.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TamblorUpdater/DiskImages.h"
#include "TamblorUpdater/InstallerError.h"
#include "TamblorUpdater/ScopeGuard.h"
#include "TamblorUpdater/Subprocess.h"
#include "TamblorUpdater/Verification.h"
#include "formats/BuildNumber.h"
#include "platform/FileManager.h"
#include "platform/PlatformError.h"
#include "platform/linux/DeltaApplication.h"
#include "platform/linux/DeltaMaking.h"
#include "platform/linux/FileDescriptor.h"
#include "platform/linux/TrustedRoots.h"
#include "release/CertificateTeam.h"
#include "release/TrustAdvice.h"

namespace TamblorUpdater::tools {

namespace fs = std::filesystem;

namespace {

// Runs the tool and turns a nonzero exit status into one PlatformError prefixed by the step's
// wording. Its text comes from messageFromOutput, given the tool's standard error and "<tool file
// name> failed" as fallback text.
void runStep(const fs::path& tool, const std::vector<std::string>& arguments,
             const std::string& step) {
  const ProcessResult result = run(tool, arguments);
  if (result.status != 0) {
    throw PlatformError(
        step + ": " +
        messageFromOutput(result.standardError, tool.filename().string() + " failed"));
  }
}

// A name that can stand in a file name: no folders, no hidden or special names.
void requireFileNamePart(const std::string& value, const std::string& what) {
  // Four cases are refused: empty, a leading dot (which also covers "." and ".."), any slash, and
  // an embedded NUL. For example, version "2.0/x" fails on the slash and ".." fails on the dot.
  if (value.empty() || value.starts_with('.') || value.find('/') != std::string::npos ||
      value.find('\0') != std::string::npos) {
    throw PlatformError("The " + what + " \"" + value + "\" cannot be part of a file name");
  }
}

// Rewraps the InstallerError from applicationMetadata as a PlatformError starting with the
// bundle's path, so metadata failures reach the caller as the same type as every other step here.
ApplicationMetadata readMetadata(const fs::path& bundle) {
  try {
    return applicationMetadata(bundle);
  } catch (const InstallerError& error) {
    throw PlatformError(bundle.string() + ": " + error.message());
  }
}

fs::path makeStagingFolder(const fs::path& output, const std::string& baseName) {
  // The leading dot hides the folder among the releases. Because it sits inside output, the final
  // renames stay within output's own folder tree.
  std::string pattern = (output / ("." + baseName + ".release-XXXXXX")).string();
  // mkdtemp replaces the trailing six X characters in place, so on success pattern's buffer names
  // the folder it created.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw PlatformError::fromErrno("create a staging folder in", output, errno);
  }
  // For example, output/.Tamblor-2.0.release-a1B2c3, with the random suffix filled in by mkdtemp.
  return pattern;
}

// Declared noexcept because it runs from ScopeGuards during unwinding. symlink_status looks at the
// entry itself, not a link target, so a path that is already gone is simply skipped.
void removeQuietly(const fs::path& path) noexcept {
  ignoringFailure([&] {
    if (fs::exists(fs::symlink_status(path))) platform::removeItem(path);
  });
}

// The signature checked as the updater will, in words that say what to do.
void verifySignature(const fs::path& bundle, const TrustQuestion& trust, const std::string& where) {
  try {
    platform::validateSignature(bundle, trust.trustFile);
  } catch (const platform::SignatureFailure& failure) {
    // Only the untrusted problem gets the advice text. Every other SignatureFailure becomes a
    // plain message, and where names the image when the check ran on the mounted copy.
    if (failure.problem() == platform::SignatureProblem::untrusted) {
      throw PlatformError(untrustedAdvice(trust, failure));
    }
    throw PlatformError("The signed bundle does not verify" + where + ": " + failure.what());
  }
}

// The signature of the bundle as the image holds it, which is what users receive.
void verifyInImage(const fs::path& image, const std::string& bundleName,
                   const TrustQuestion& trust) {
  const MountedImage mounted = attachDiskImage(image);
  // The guard runs noexcept and so swallows every exception from detaching. It is declared after
  // mounted, so the volume stays attached for the check and is detached before mounted goes away.
  const ScopeGuard detach([&]() noexcept {
    try {
      detachDiskImage(mounted);
    } catch (...) {
    }
  });
  // Checks the bundle of the same name at the mount point, the copy users download, not the staged
  // one.
  verifySignature(mounted.mountPoint / bundleName, trust,
                  " in the image " + image.filename().string());
}

// Every member is a reference to one of makeRelease's locals, so a DeltaBuild must not outlive the
// call that builds it.
struct DeltaBuild {
  const fs::path& staged;  // the signed new bundle
  const ApplicationMetadata& metadata;
  const std::string& baseName;
  const fs::path& staging;
  const fs::path& codesign;
  const std::optional<fs::path>& anchors;
};

platform::FileDescriptor openForDelta(const fs::path& path, int flags) {
  // O_CLOEXEC keeps the descriptor out of the tools this process runs. Mode 0644 matters only when
  // O_CREAT is among the flags.
  platform::FileDescriptor file(platform::openAt(AT_FDCWD, path.c_str(), flags | O_CLOEXEC, 0644));
  if (!file.valid()) throw PlatformError::fromErrno("open", path, errno);
  return file;
}

// The delta from the bundle in an earlier image, applied to that bundle and checked
// before it is kept: what users of that build will receive makes exactly the new bundle.
ReleaseDelta makeCheckedDelta(const fs::path& previousImage, const DeltaBuild& build) {
  const std::string bundleName = build.staged.filename().string();
  const MountedImage mounted = attachDiskImage(previousImage);
  // Detaches the earlier image however this function leaves, including when the delta fails to
  // apply or verify.
  const ScopeGuard detach([&]() noexcept { ignoringFailure([&] { detachDiskImage(mounted); }); });
  const fs::path base = mounted.mountPoint / bundleName;
  // symlink_status refuses a symlink named like the bundle; only a real directory in the image can
  // be the base.
  if (!fs::is_directory(fs::symlink_status(base)))
    throw PlatformError(previousImage.string() + ": the image holds no " + bundleName);
  const ApplicationMetadata previous = readMetadata(base);
  // The base needs the same identifier and a strictly lower build. Because a result of zero also
  // refuses, a delta from build 200 to build 200 fails here.
  if (previous.bundleIdentifier != build.metadata.bundleIdentifier ||
      formats::compareBuildNumbers(previous.build, build.metadata.build) >= 0)
    throw PlatformError(previousImage.string() + ": not an earlier build of " +
                        build.metadata.bundleIdentifier);
  // The earlier build becomes part of the delta's file name, so it is held to the same rule as the
  // version.
  requireFileNamePart(previous.build, "build");

  // For example, staging/Tamblor-2.0-from-100.delta. Because of O_EXCL below, a second
  // --delta-from image with the same build fails, since that file already exists.
  const fs::path file = build.staging / (build.baseName + "-from-" + previous.build + ".delta");
  {
    // The enclosing block closes the write descriptor before the file is reopened for reading
    // below.
    const platform::FileDescriptor out = openForDelta(file, O_WRONLY | O_CREAT | O_EXCL);
    // makeDelta hands its output to the callback in pieces, and each piece is written in full to
    // the open file.
    platform::delta::makeDelta(
        {.base = base,
         .target = build.staged,
         .fromBuild = previous.build,
         .toBuild = build.metadata.build},
        [&](std::string_view bytes) { platform::writeAll(out.get(), bytes, file); });
  }

  // One scratch folder per earlier build, removed by removeCheck whatever the outcome, so several
  // deltas can be checked in turn inside the same staging folder.
  const fs::path check = build.staging / ("check-" + previous.build);
  platform::createDirectory(check);
  const ScopeGuard removeCheck([&]() noexcept { removeQuietly(check); });
  {
    const platform::FileDescriptor in = openForDelta(file, O_RDONLY);
    const platform::FileDescriptor installed = openForDelta(base, O_RDONLY | O_DIRECTORY);
    try {
      const platform::FileDescriptor folder = openForDelta(check, O_RDONLY | O_DIRECTORY);
      // Rebuilds the new bundle from the mounted base, as a client would, against the given
      // anchors or the installed trust file. A PlatformError is rewrapped so it names the earlier
      // image.
      platform::delta::applyDelta(
          platform::delta::deltaInFile(in.get(), file), installed.get(), folder.get(), bundleName,
          check / bundleName, build.anchors ? *build.anchors : platform::installedTrustedRoots());
    } catch (const PlatformError& failure) {
      throw PlatformError("The delta from " + previousImage.string() +
                          " does not apply: " + failure.what());
    }
  }
  // Builds codesign verify [--anchors ROOTS] check/NAME.app: the bundle rebuilt from the delta
  // must carry a valid signature, or the delta is refused.
  std::vector<std::string> arguments{"verify"};
  if (build.anchors) arguments.insert(arguments.end(), {"--anchors", build.anchors->string()});
  arguments.push_back((check / bundleName).string());
  runStep(build.codesign, arguments,
          "The delta from " + previousImage.string() + " makes another bundle");

  // baseManifestSha256 hashes the earlier bundle's signature manifest. The name is the bare file
  // name, such as Tamblor-2.0-from-100.delta, while file still points into staging until
  // makeRelease moves it.
  return {.file = file,
          .entry = {.fromBuild = previous.build,
                    .baseManifestSha256 = sha256(base / "Contents/_CodeSignature/manifest"),
                    .name = file.filename().string(),
                    .size = fs::file_size(file),
                    .sha256 = sha256(file)}};
}

}  // namespace

Release makeRelease(const ReleaseRequest& request, const platform::InstalledLayout& layout) {
  const fs::path bundle = fs::absolute(request.bundle).lexically_normal();
  const std::string bundleName =
      (bundle.has_filename() ? bundle : bundle.parent_path()).filename().string();
  if (!platform::hasApplicationExtension(bundleName) || !fs::is_directory(bundle)) {
    throw PlatformError(bundle.string() + ": not an application bundle (a NAME.app folder)");
  }
  // Drops the last four characters, the extension: "Tamblor.app" gives "Tamblor".
  const std::string name = bundleName.substr(0, bundleName.size() - 4);
  const ApplicationMetadata metadata = readMetadata(bundle);
  requireFileNamePart(name, "application name");
  requireFileNamePart(metadata.version, "version");
  // Derived from the certificate before output is created, so a failure here leaves no new folder
  // behind.
  const std::string team = certificateTeam(request.certificate);

  const fs::path output = fs::absolute(request.output).lexically_normal();
  platform::createDirectory(output);
  // For example, "Tamblor-2.0"; the image, the record and every delta are named from it.
  const std::string baseName = name + "-" + metadata.version;
  const fs::path codesign = layout.prefix / "bin/tamblor-codesign";

  const fs::path staging = makeStagingFolder(output, baseName);
  // Declared right after the folder exists so it is removed on every exit. On success the kept
  // files have already been renamed out of it.
  const ScopeGuard removeStaging([&]() noexcept { removeQuietly(staging); });
  const fs::path staged = staging / "image" / bundleName;
  platform::createDirectory(staged.parent_path());
  // The layout's copy tool makes the copy, so signing never touches the developer's bundle.
  runStep(layout.copyTool, {bundle.string(), staged.string()}, "Cannot copy the bundle");

  std::vector<std::string> sign{"sign", "--key", fs::absolute(request.privateKey).string(),
                                "--cert", fs::absolute(request.certificate).string()};
  // --chain goes before the bundle path, which must stay the last argument.
  if (request.chain) sign.insert(sign.end(), {"--chain", fs::absolute(*request.chain).string()});
  sign.push_back(staged.string());
  runStep(codesign, sign, "Cannot sign the bundle");
  // trustFile falls back to the installed trusted roots, the same set verifySignature and
  // untrustedAdvice check against.
  const TrustQuestion trust{
      .certificate = fs::absolute(request.certificate),
      .chain = request.chain ? std::optional(fs::absolute(*request.chain)) : std::nullopt,
      .trustFile =
          request.anchors ? fs::absolute(*request.anchors) : platform::installedTrustedRoots()};
  // Before the image is made: a signature that cannot be trusted fails quickly.
  verifySignature(staged, trust, "");

  // Made inside the staging folder, so that a failure leaves nothing beside the releases.
  const fs::path newImage = staging / (baseName + ".dmg");
  // -srcfolder is staging/image, which holds only the signed bundle, so NAME.app sits at the root
  // of the image.
  runStep(layout.diskImageTool,
          {"create", "-srcfolder", staged.parent_path().string(), newImage.string()},
          "Cannot make the image");
  verifyInImage(newImage, bundleName, trust);
  // A local so the DeltaBuild references stay valid across the loop.
  std::optional<fs::path> anchors;
  if (request.anchors) anchors = fs::absolute(*request.anchors);
  std::vector<ReleaseDelta> deltas;
  // Processed in request order; the first failure aborts makeRelease, and staging is removed with
  // every delta made so far.
  for (const fs::path& previous : request.deltaFrom) {
    deltas.push_back(
        makeCheckedDelta(fs::absolute(previous).lexically_normal(), {.staged = staged,
                                                                     .metadata = metadata,
                                                                     .baseName = baseName,
                                                                     .staging = staging,
                                                                     .codesign = codesign,
                                                                     .anchors = anchors}));
  }

  // contents.image is the bare file name, while image and record are full paths in output.
  Release release{
      .image = output / (baseName + ".dmg"),
      .record = output / (baseName + ".json"),
      .contents = {.bundleIdentifier = metadata.bundleIdentifier,
                   .version = metadata.version,
                   .build = metadata.build,
                   .teamIdentifier = team,
                   .sha256 = sha256(newImage),
                   .image = baseName + ".dmg"},
      .deltas = {},
  };
  // Encoded before any rename, so a failure to encode happens while nothing new is in output.
  const std::string record = formats::encodeReleaseRecord(release.contents);
  // The image first: a record never names an image that is not there yet.
  if (::rename(newImage.c_str(), release.image.c_str()) != 0) {
    throw PlatformError::fromErrno("move the image to", release.image, errno);
  }
  for (ReleaseDelta& delta : deltas) {
    // rename replaces a file of the same name, which is how releasing the same version again
    // overwrites its image and deltas.
    const fs::path kept = output / delta.file.filename();
    if (::rename(delta.file.c_str(), kept.c_str()) != 0)
      throw PlatformError::fromErrno("move the delta to", kept, errno);
    delta.file = kept;
    release.deltas.push_back(std::move(delta));
  }
  // Written last, so a record only appears once its image and deltas are in place; an earlier
  // record of the same version is replaced.
  platform::writeFileAtomically(release.record, record);
  return release;
}

}  // namespace TamblorUpdater::tools
