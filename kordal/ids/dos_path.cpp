// SplitDOSPath and `KordalTreatSymbolAsString`, the two small exported helpers of the interface
// registry's family, with their host functions.
#include "kordal/ids/dos_path.h"

#include <host/builder.h>
#include <host/process.h>

#include "kordal/base/globals.h"

namespace kordal {
namespace {

std::string Cut(std::string s, size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

}  // namespace

DosPathParts SplitDOSPath(std::string_view path) {
  const host::PathParts p = host::SplitPath(path);
  return DosPathParts{Cut(p.drive, kDrivePartMax), Cut(p.dir, kDirPartMax), Cut(p.name, kNamePartMax),
                      Cut(p.ext, kExtPartMax)};
}

void RegisterDosPath() {
  host::Def("SplitDOSPath", [](host::Args a) {
    std::string path;
    if (!host::Convert<std::string>::From(a.At(0), path)) path.clear();
    const DosPathParts parts = SplitDOSPath(path);
    a.Set(1, host::Usual(parts.drive));
    a.Set(2, host::Usual(parts.dir));
    a.Set(3, host::Usual(parts.name));
    a.Set(4, host::Usual(parts.ext));
  });
  // Sets glTreatSymbolAsString (a non-logical argument counts as false) and returns the old value.
  host::Def("KordalTreatSymbolAsString", [](host::Args a) {
    const bool v = a.At(0).IsLogic() && a.At(0).GetLogic();
    return Globals().glTreatSymbolAsString.exchange(v);
  });
}

}  // namespace kordal
