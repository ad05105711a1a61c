// SplitDOSPath: a path split into drive, directory, file name and extension with the host
// runtime's splitter, each part cut to the width of the buffers the library has always used
// (2, 255, 255 and 7 characters).
#pragma once

#include <string>
#include <string_view>

namespace kordal {

inline constexpr size_t kDrivePartMax = 2;
inline constexpr size_t kDirPartMax = 255;
inline constexpr size_t kNamePartMax = 255;
inline constexpr size_t kExtPartMax = 7;

struct DosPathParts {
  std::string drive, dir, name, ext;
};

DosPathParts SplitDOSPath(std::string_view path);

}  // namespace kordal
