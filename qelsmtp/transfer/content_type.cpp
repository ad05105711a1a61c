// Maps an attachment's extension to its MIME type: the registry as on Windows, and the
// system's mime.types table for machines whose registry has no such entries.
#include "content_type.h"

#include <fstream>
#include <sstream>
#include <unordered_map>

#include <host/text.h>
#include <winreg.h>

namespace qel {

namespace {

// The value is read into a buffer of this size, as the component always did.
constexpr DWORD kContentTypeValueMax = 255;

std::string FromRegistry(const std::string& ext) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, ext.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  char buf[kContentTypeValueMax + 1] = {};
  DWORD size = kContentTypeValueMax;
  DWORD type = REG_NONE;
  LSTATUS rc = RegQueryValueExA(key, "Content Type", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return {};
  buf[size < sizeof buf ? size : sizeof buf - 1] = 0;
  return std::string(buf);
}

const std::unordered_map<std::string, std::string>& SystemTable() {
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> t;
    std::ifstream in(kSystemMimeTypesFile);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      while (words >> ext) t.emplace(host::Lower(ext), type);  // first mention of an extension wins
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string ContentTypeForPath(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return kDefaultContentType;
  const std::string ext(path.substr(dot));
  // A dot in a directory name is no extension, and such a text cannot name a registry key.
  if (ext.find('/') != std::string::npos || ext.find('\\') != std::string::npos || ext.size() < 2)
    return kDefaultContentType;
  std::string type = FromRegistry(ext);
  if (type.empty()) {
    const auto& table = SystemTable();
    auto it = table.find(host::Lower(ext.substr(1)));
    if (it != table.end()) type = it->second;
  }
  // The type goes into a part header line: it must not be able to end that line.
  std::string clean;
  for (char c : type)
    if (c != '\r' && c != '\n' && c != '"') clean += c;
  return clean.empty() ? std::string(kDefaultContentType) : clean;
}

}  // namespace qel
