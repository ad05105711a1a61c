// Content type of an attachment, chosen by the extension of its path.
#pragma once

#include <string>
#include <string_view>

namespace qel {

inline constexpr const char* kDefaultContentType = "application/octet-stream";
// The system's own extension table, used when the registry has no "Content Type" for an
// extension (Debian's media-types package installs it).
inline constexpr const char* kSystemMimeTypesFile = "/etc/mime.types";

// The registry first (HKEY_CLASSES_ROOT\<.ext>, value "Content Type", REG_SZ), then the
// system's table, then "application/octet-stream".
std::string ContentTypeForPath(std::string_view path);

}  // namespace qel
