#include "TamblorUpdater/FileManager.h"

#include "platform/PlatformError.h"

namespace TamblorUpdater {

bool fileExists(const std::filesystem::path& path) { return std::filesystem::exists(path); }
void removeItem(const std::filesystem::path& path) { std::filesystem::remove_all(path); }
void moveItem(const std::filesystem::path& source, const std::filesystem::path& destination) { std::filesystem::rename(source, destination); }
void replaceItem(const std::filesystem::path& target, const std::filesystem::path&, const std::string&) { throw PlatformError("replace", target, "not built yet"); }
void createDirectory(const std::filesystem::path& path) { std::filesystem::create_directories(path); }
std::string readWholeFile(const std::filesystem::path& path, std::size_t) { throw PlatformError("read", path, "not built yet"); }
void writeFileAtomically(const std::filesystem::path& path, std::string_view) { throw PlatformError("write", path, "not built yet"); }

struct DirectoryEnumerator::State {};
DirectoryEnumerator::DirectoryEnumerator(const std::filesystem::path&) : state_(std::make_unique<State>()) {}
DirectoryEnumerator::~DirectoryEnumerator() = default;
std::optional<std::filesystem::path> DirectoryEnumerator::next() { return std::nullopt; }

}  // namespace TamblorUpdater
