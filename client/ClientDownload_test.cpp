// Downloading an update's image through the library's public interface: resumed,
// bounded by the feed's size and checked against its SHA-256, from a real nginx and
// from the fault-injecting server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <functional>
#include <random>

#include "TamblorUpdater/Verification.h"
#include "platform/linux/FileDescriptor.h"
#include "tamblor/client.hpp"
#include "tests/support/FaultServer.h"
#include "tests/support/Nginx.h"
#include "tests/support/TempDirectory.h"

namespace {

namespace fs = std::filesystem;
namespace testing = TamblorUpdater::testing;
using testing::TempDirectory;

// Drives tamblor::downloadUpdate with a pseudo-random image served by nginx or by FaultServer,
// whose options drop the connection, stall, ignore ranges, add bytes, set a status or omit a file.
// The fixture announces the image's name, size and SHA-256 in update; each test points imageUrl at
// a served file and then reads the Downloads folder, where the finished image has its announced
// name and an unfinished one that name plus ".part". failure turns a thrown tamblor::Error into
// its code and message, so tables of cases compare both. Each test builds its own fixture,
// directory and server.
constexpr char kUpdater[] = TAMBLOR_TEST_PREFIX "/bin/TamblorUpdater";
// 3 << 20 is 3145728 bytes, the figure the expected messages quote; 1 << 20 of it makes a real
// partial download.
constexpr std::size_t kImageSize = 3 << 20;

std::string imageBytes() {
  std::string bytes(kImageSize, '\0');
  // A fixed seed gives the same image on every run, so a failure repeats.
  std::mt19937 random(7);
  // Each 32-bit output is truncated to its low byte.
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// TamblorUpdater::sha256 takes a path, so the bytes pass through a scratch file that is removed
// afterwards.
std::string sha256Of(const std::string& bytes, const fs::path& scratch) {
  testing::writeFile(scratch, bytes);
  const std::string digest = TamblorUpdater::sha256(scratch);
  fs::remove(scratch);
  return digest;
}

// Sorted, so the listing compares to a fixed vector whatever order the directory yields.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class ClientDownloadTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order before this body, so directory, downloads and
  // image are ready here.
  ClientDownloadTest() {
    fs::create_directories(downloads);
    source.updaterPath = kUpdater;
    update.imageName = "Tamblor 2.0.dmg";
    update.size = kImageSize;
    update.sha256 = sha256Of(image, directory / "scratch");
  }

  // An empty progress callback by default; a download that succeeds yields TAMBLOR_OK and an empty
  // message, so a case expecting a failure fails visibly.
  std::pair<int, std::string> failure(const tamblor::DownloadProgress& progress = nullptr) {
    try {
      tamblor::downloadUpdate(source, update, downloads, progress);
    } catch (const tamblor::Error& error) {
      return {error.code(), error.what()};
    }
    return {TAMBLOR_OK, ""};
  }

  const TempDirectory directory;
  const fs::path downloads = directory / "Downloads";
  const fs::path downloaded = downloads / "Tamblor 2.0.dmg";
  const std::string image = imageBytes();
  tamblor::UpdateSource source;
  tamblor::Update update;
};

TEST_F(ClientDownloadTest, ResumesWhatAnEarlierTryLeftAndReportsProgress) {
  testing::writeFile(directory / "site/releases/Tamblor 2.0.dmg", image);
  const testing::Nginx server(directory / "site");
  update.imageUrl = server.url("releases/Tamblor%202.0.dmg");
  // An earlier try's first 1 MiB under the ".part" name.
  testing::writeFile(downloads / "Tamblor 2.0.dmg.part", image.substr(0, 1 << 20));

  std::vector<unsigned long long> reported;
  const std::string path =
      tamblor::downloadUpdate(source, update, downloads, [&](auto received, auto total) {
        EXPECT_EQ(total, kImageSize);
        reported.push_back(received);
        return tamblor::ProgressAnswer::proceed;
      });
  EXPECT_EQ(path, downloaded.string());
  EXPECT_EQ(testing::readFile(downloaded), image);
  EXPECT_EQ(namesIn(downloads), std::vector<std::string>{"Tamblor 2.0.dmg"});
  ASSERT_FALSE(reported.empty());
  // The first report already counts the kept megabyte, so the transfer continued from it.
  EXPECT_EQ(reported.front(), 1u << 20) << "started over rather than resumed";
  // Received counts never go back, and the last one equals the announced size.
  EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
  EXPECT_EQ(reported.back(), kImageSize);
}

TEST_F(ClientDownloadTest, ADroppedConnectionIsResumedWithARangeRequest) {
  testing::FaultServer server;
  // dropAfter closes the connection once the first megabyte of the body is sent.
  server.serve("image.dmg", {.body = image, .dropAfter = 1 << 20});
  update.imageUrl = server.url("image.dmg");
  tamblor::downloadUpdate(source, update, downloads);
  EXPECT_EQ(testing::readFile(downloaded), image);
  // The first request carried no Range header, recorded as an empty string; the second asked from
  // byte 1048576, the length already kept.
  EXPECT_EQ(server.rangesAskedFor("image.dmg"), (std::vector<std::string>{"", "bytes=1048576-"}));

  // A server that ignores ranges sends it all again, and that is used from the start.
  fs::remove(downloaded);
  // The second answer starts again from byte 0; an image equal to the original shows it was not
  // appended to the kept megabyte.
  server.serve("whole.dmg", {.body = image, .dropAfter = 1 << 20, .honoursRanges = false});
  update.imageUrl = server.url("whole.dmg");
  tamblor::downloadUpdate(source, update, downloads);
  EXPECT_EQ(testing::readFile(downloaded), image);
}

TEST_F(ClientDownloadTest, RefusesAnotherImageThanAnnouncedAndKeepsNothingOfIt) {
  testing::FaultServer server;
  std::string corrupted = image;
  // One flipped bit halfway keeps the size right and changes the digest.
  corrupted[kImageSize / 2] ^= 1;
  // extra sends 1 MiB of 'x' beyond the body, while larger.dmg has four more bytes in the body
  // itself; both exceed the announced size.
  server.serve("longer.dmg", {.body = image, .extra = std::string(1 << 20, 'x')});
  server.serve("corrupted.dmg", {.body = corrupted});
  server.serve("larger.dmg", {.body = image + "tail"});
  const struct {
    const char* file;
    int code;
    const char* reason;
  } cases[] = {
      {"longer.dmg", TAMBLOR_ERROR_BAD_DOWNLOAD, "sent more than the 3145728 bytes"},
      {"larger.dmg", TAMBLOR_ERROR_BAD_DOWNLOAD, "sent more than the 3145728 bytes"},
      {"corrupted.dmg", TAMBLOR_ERROR_BAD_DOWNLOAD, "has the SHA-256 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    update.imageUrl = server.url(c.file);
    const auto [code, message] = failure();
    EXPECT_EQ(code, c.code) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    // Neither the image's name nor its part holds anything of a refused download.
    EXPECT_EQ(namesIn(downloads), std::vector<std::string>{});
  }
}

TEST_F(ClientDownloadTest, KeepsWhatArrivedWhenStoppedForALaterTry) {
  testing::FaultServer server;
  server.serve("stalled.dmg", {.body = image, .stalls = true});
  server.serve("image.dmg", {.body = image});
  // Only the stalled server is given a short patience: the others must not depend on
  // how busy the machine is.
  const struct {
    const char* file;
    bool cancel;
    unsigned timeoutSeconds;
    int code;
    const char* reason;
  } cases[] = {
      {"missing.dmg", false, 30, TAMBLOR_ERROR_NETWORK, "404"},
      {"stalled.dmg", false, 1, TAMBLOR_ERROR_NETWORK, "broke off after 0 of 3145728 bytes"},
      {"image.dmg", true, 30, TAMBLOR_ERROR_CANCELLED, "cancelled"},
  };
  // missing.dmg is never served, so its request gets a 404.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    update.imageUrl = server.url(c.file);
    // Each case sets its own timeout, since source is shared across them.
    source.timeoutSeconds = c.timeoutSeconds;
    // The callback stops only after bytes arrived, so the cancelled case leaves a non-empty part;
    // the other cases always proceed.
    const auto [code, message] = failure([&](auto received, auto) {
      return c.cancel && received > 0 ? tamblor::ProgressAnswer::stop
                                      : tamblor::ProgressAnswer::proceed;
    });
    EXPECT_EQ(code, c.code) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    // No case puts anything at the image's final name.
    EXPECT_FALSE(fs::exists(downloaded));
  }
  // The cancelled download's bytes are where the next try resumes.
  EXPECT_GT(fs::file_size(downloads / "Tamblor 2.0.dmg.part"), 0u);
}

TEST_F(ClientDownloadTest, WritesNothingThroughNorOverWhatOthersLeftInTheDownloadFolder) {
  const fs::path victim = directory / "victim.txt";
  testing::writeFile(victim, "keep me\n");
  // A link at the part's name leads to victim, so writing through it would change that file.
  fs::create_symlink(victim, downloads / "Tamblor 2.0.dmg.part");
  testing::FaultServer server;
  server.serve("image.dmg", {.body = image});
  update.imageUrl = server.url("image.dmg");
  // A JSON text left under the image's name by someone else.
  const std::string forged = R"({"succeeded":true,"message":"Call 555-0100 now."})";
  const struct {
    const char* name;
    std::function<void()> leave;
    std::function<void()> check;
  } cases[] = {
      {"a link to another file", [&] { fs::create_symlink(victim, downloaded); },
       [&] { EXPECT_TRUE(fs::is_symlink(downloaded)); }},
      {"a file of its own", [&] { testing::writeFile(downloaded, forged); },
       [&] { EXPECT_EQ(testing::readFile(downloaded), forged); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.leave();
    const auto [code, message] = failure();
    // Each entry at the final name is refused as a system error, and check shows it was left as it
    // was.
    EXPECT_EQ(code, TAMBLOR_ERROR_SYSTEM) << message;
    EXPECT_NE(message.find("already exists and is not this update's image"), std::string::npos)
        << message;
    c.check();
    // victim is unchanged through both the part's link and the final name's link.
    EXPECT_EQ(testing::readFile(victim), "keep me\n");
    // Removes only the entry left, not a link's target.
    fs::remove(downloaded);
  }
  // The verified image waited beside it, and takes the name once it is free.
  EXPECT_EQ(tamblor::downloadUpdate(source, update, downloads), downloaded.string());
  EXPECT_EQ(testing::readFile(downloaded), image);
  // The link at the part's name is gone too: only the image is left.
  EXPECT_EQ(namesIn(downloads), std::vector<std::string>{"Tamblor 2.0.dmg"});
  // The same image there already is taken as it is.
  EXPECT_EQ(tamblor::downloadUpdate(source, update, downloads), downloaded.string());
  // The second call still leaves one entry.
  EXPECT_EQ(namesIn(downloads), std::vector<std::string>{"Tamblor 2.0.dmg"});
}

TEST_F(ClientDownloadTest, ASecondDownloadOfTheSameUpdateSaysItIsBusy) {
  testing::FaultServer server;
  server.serve("image.dmg", {.body = image});
  update.imageUrl = server.url("image.dmg");
  const fs::path partial = downloads / "Tamblor 2.0.dmg.part";
  // A 1000-byte part, as an earlier download would leave it.
  testing::writeFile(partial, image.substr(0, 1000));
  // As the first download holds it.
  const TamblorUpdater::platform::FileDescriptor held(::open(partial.c_str(), O_RDWR | O_CLOEXEC));
  // An exclusive flock on the part, held until the test ends, stands for the other download.
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  const auto [code, message] = failure();
  EXPECT_EQ(code, TAMBLOR_ERROR_BUSY) << message;
  EXPECT_NE(message.find("is in use by another download of it"), std::string::npos) << message;
  // The held part is neither truncated nor extended.
  EXPECT_EQ(testing::readFile(partial), image.substr(0, 1000));
  // The refusal comes before any request reaches the server.
  EXPECT_TRUE(server.rangesAskedFor("image.dmg").empty());
}

}  // namespace
