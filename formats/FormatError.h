#pragma once

#include <stdexcept>
#include <string>

namespace TamblorUpdater::formats {

// Bytes that are not the record they should be. The description is one line: the reason
// alone, until a caller that knows the file raises it again naming the file.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace TamblorUpdater::formats
