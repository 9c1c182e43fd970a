#include "TamblorUpdater/Driver.h"

#include <cstdlib>

namespace TamblorUpdater {

Arguments parseArguments(std::span<const std::string>) { return {}; }
void main(int, char**) { std::exit(1); }

}  // namespace TamblorUpdater
