// `kordal reg`: lists, reads, writes and deletes registry keys and values, in the manner of
// Windows' reg.exe, so users and scripts can inspect and repair what servers registered.
//   kordal reg list   KEY
//   kordal reg query  KEY [/v NAME | /ve] [/s]
//   kordal reg add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
//   kordal reg delete KEY [/v NAME | /ve | /va] [/f]
// KEY is ROOT\path with ROOT one of HKCR, HKCU, HKLM, HKU or their long names. Options may be
// written with "/" or "-". Nothing ever prompts: /f is accepted for reg.exe compatibility.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "winreg.h"

namespace {

// One character more than the longest value name, for the terminating NUL; the same size also
// serves subkey-name buffers in QueryKey and in the list and delete operations.
constexpr DWORD kNameBuffer = KP_REG_MAX_VALUE_NAME + 1;

struct Root {
  const char* shortName;
  const char* longName;
  HKEY key;
};

// ParseKey accepts either spelling of a root, in any letter case; output always shows the long
// name.
const Root kRoots[] = {
    {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
    {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKU", "HKEY_USERS", HKEY_USERS},
};

struct RegType {
  const char* name;
  DWORD type;
};

// Used in both directions: TypeName maps a type code to its name for printing, and `add` maps the
// /t text to a code. A code missing from this table prints as REG_UNKNOWN(n).
const RegType kTypes[] = {
    {"REG_NONE", REG_NONE},         {"REG_SZ", REG_SZ},       {"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {"REG_BINARY", REG_BINARY},     {"REG_DWORD", REG_DWORD}, {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN},
    {"REG_MULTI_SZ", REG_MULTI_SZ}, {"REG_QWORD", REG_QWORD},
};

// ASCII-only case folding: lower-case letters become upper case by subtracting 32, so "hkcu"
// matches "HKCU". Other bytes must match exactly, and strings of different length never match.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 32);
    if (y >= 'a' && y <= 'z') y = char(y - 32);
    if (x != y) return false;
  }
  return true;
}

std::string TypeName(DWORD type) {
  for (const auto& t : kTypes)
    if (t.type == type) return t.name;
  return "REG_UNKNOWN(" + std::to_string(type) + ")";
}

// Windows' wording for the codes the registry answers with.
std::string ErrorText(LSTATUS st) {
  // Codes not listed fall to the default and print as "Error N.".
  switch (st) {
    case ERROR_FILE_NOT_FOUND:
      return "The system was unable to find the specified registry key or value.";
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_INVALID_HANDLE:
      return "The handle is invalid.";
    case ERROR_INVALID_PARAMETER:
      return "The parameter is incorrect.";
    case ERROR_BAD_PATHNAME:
      return "The specified path is invalid.";
    case ERROR_KEY_DELETED:
      return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case ERROR_BADDB:
      return "The configuration registry database is corrupt.";
    case ERROR_CANTOPEN:
      return "The configuration registry key could not be opened.";
    case ERROR_CANTREAD:
      return "The configuration registry key could not be read.";
    case ERROR_CANTWRITE:
      return "The configuration registry key could not be written.";
    default:
      return "Error " + std::to_string(st) + ".";
  }
}

// Registry failures exit with 1, while UsageError exits with 2, so scripts can tell the two apart.
int Fail(LSTATUS st) {
  std::fprintf(stderr, "ERROR: %s\n", ErrorText(st).c_str());
  return 1;
}

int UsageError(const char* why) {
  std::fprintf(stderr, "ERROR: %s\nusage: kordal reg list|query|add|delete KEY [options] (see kordal help)\n", why);
  return 2;
}

// Splits "ROOT\path" into a predefined key and the path below it.
bool ParseKey(const std::string& text, HKEY& root, std::string& rootName, std::string& path) {
  // With no backslash, cut is npos and head is the whole text, so "HKLM" alone names the root with
  // an empty path. "hklm\Software\X" gives head "hklm" and path "Software\X".
  size_t cut = text.find('\\');
  std::string_view head = std::string_view(text).substr(0, cut);
  for (const auto& r : kRoots) {
    if (SameText(head, r.shortName) || SameText(head, r.longName)) {
      root = r.key;
      rootName = r.longName;
      path = cut == std::string::npos ? std::string() : text.substr(cut + 1);
      return true;
    }
  }
  return false;
}

// Two upper-case digits per byte, high nibble first: byte 0x1F becomes "1F". Empty data gives an
// empty string.
std::string Hex(const std::string& data) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : data) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Strings are cut at their first NUL, so the terminator is not shown. A DWORD or QWORD is shown as
// a number only when its size is exactly 4 or 8 bytes. Every other case, REG_DWORD_BIG_ENDIAN
// included, falls back to hex.
std::string FormatData(DWORD type, const std::string& data) {
  char buf[32];
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return data.substr(0, data.find('\0'));
    case REG_MULTI_SZ: {
      std::string out;
      size_t pos = 0;
      // The loop stops at an empty element, which marks the end of the list. "a\0b\0\0" prints as
      // a, the two characters backslash and 0, then b.
      while (pos < data.size() && data[pos]) {
        size_t end = data.find('\0', pos);
        if (end == std::string::npos) end = data.size();
        if (!out.empty()) out += "\\0";
        out += data.substr(pos, end - pos);
        pos = end + 1;
      }
      return out;
    }
    case REG_DWORD:
      if (data.size() == 4) {
        uint32_t v;
        std::memcpy(&v, data.data(), 4);
        std::snprintf(buf, sizeof buf, "0x%" PRIx32, v);
        return buf;
      }
      break;
    case REG_QWORD:
      if (data.size() == 8) {
        uint64_t v;
        std::memcpy(&v, data.data(), 8);
        std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
        return buf;
      }
      break;
    default:
      break;
  }
  return Hex(data);
}

// Returns nullopt when the text cannot be encoded for the type. Otherwise it returns the exact
// bytes to store, laid out the way FormatData reads them back.
std::optional<std::string> ParseData(DWORD type, const std::string& text) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      // Appends one NUL terminator to the text.
      return text + std::string(1, '\0');
    case REG_MULTI_SZ: {
      std::string out;
      size_t pos = 0;
      // Splits on the two-character text backslash-0, ends each piece with a NUL and adds a final
      // NUL. "a\0b" becomes a NUL b NUL NUL, and empty text becomes a single NUL.
      while (!text.empty()) {
        size_t end = text.find("\\0", pos);
        out += text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        out.push_back('\0');
        if (end == std::string::npos) break;
        pos = end + 2;
      }
      out.push_back('\0');
      return out;
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
    case REG_QWORD: {
      // A leading '-' is rejected because strtoull would otherwise accept it and wrap the value
      // around.
      if (text.empty() || text[0] == '-') return std::nullopt;
      char* end = nullptr;
      errno = 0;
      // Base 0 accepts decimal, 0x-prefixed hex and 0-prefixed octal: "0x10" yields 16. The errno
      // check catches overflow, and *end rejects trailing characters.
      unsigned long long v = std::strtoull(text.c_str(), &end, 0);
      if (errno || *end) return std::nullopt;
      if (type != REG_QWORD) {
        if (v > 0xffffffffull) return std::nullopt;
        uint32_t d = uint32_t(v);
        // Reverses the byte order: 0x12345678 becomes 0x78563412 before its in-memory bytes are
        // copied.
        if (type == REG_DWORD_BIG_ENDIAN) d = (d >> 24) | ((d >> 8) & 0xff00u) | ((d << 8) & 0xff0000u) | (d << 24);
        return std::string(reinterpret_cast<const char*>(&d), 4);
      }
      uint64_t q = v;
      return std::string(reinterpret_cast<const char*>(&q), 8);
    }
    // REG_NONE, REG_BINARY and any other type take pairs of hex digits in either case. Odd-length
    // text or a non-hex character is rejected, and empty text gives empty data.
    default: {
      if (text.size() % 2) return std::nullopt;
      std::string out;
      for (size_t i = 0; i < text.size(); i += 2) {
        auto nibble = [](char c) -> int {
          if (c >= '0' && c <= '9') return c - '0';
          if (c >= 'a' && c <= 'f') return c - 'a' + 10;
          if (c >= 'A' && c <= 'F') return c - 'A' + 10;
          return -1;
        };
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(char(hi * 16 + lo));
      }
      return out;
    }
  }
}

// Filled by ParseOptions. If the same option is given twice, the later one wins. An empty
// valueName means the key's default value.
struct Options {
  std::string key;
  std::optional<std::string> valueName;  // set by /v NAME or /ve ("")
  bool allValues = false;                // /va
  bool recurse = false;                  // /s
  std::optional<std::string> type;
  std::optional<std::string> data;
};

// "/V" and "-v" both match "v". The whole name must match, so "/ve" never matches "v".
bool IsOption(const char* arg, const char* name) { return (arg[0] == '/' || arg[0] == '-') && SameText(arg + 1, name); }

// Returns an error text, or nullptr when the arguments parsed.
const char* ParseOptions(int argc, char** argv, Options& o) {
  // argv[0] is "reg" and argv[1] the operation, so argv[2] is always taken as the key, even when
  // it looks like an option.
  if (argc < 3) return "a key is required";
  o.key = argv[2];
  for (int i = 3; i < argc; ++i) {
    const char* a = argv[i];
    // An option that takes a value consumes the next argument, whatever that argument looks like.
    bool hasNext = i + 1 < argc;
    if (IsOption(a, "v")) {
      if (!hasNext) return "/v needs a value name";
      o.valueName = argv[++i];
    } else if (IsOption(a, "ve")) {
      o.valueName = std::string();
    } else if (IsOption(a, "va")) {
      o.allValues = true;
    } else if (IsOption(a, "s")) {
      o.recurse = true;
    } else if (IsOption(a, "t")) {
      if (!hasNext) return "/t needs a type";
      o.type = argv[++i];
    } else if (IsOption(a, "d")) {
      if (!hasNext) return "/d needs data";
      o.data = argv[++i];
    } else if (IsOption(a, "f")) {
      // never prompts anyway
    } else {
      return "unknown option";
    }
  }
  return nullptr;
}

// Callers pass an empty data string, so the first call passes no buffer and only learns the size.
// The loop then allocates at least one byte and asks again. If the value grew in between,
// ERROR_MORE_DATA reports the new size and the loop repeats.
LSTATUS ReadValue(HKEY k, const char* name, DWORD& type, std::string& data) {
  DWORD size = 0;
  for (;;) {
    LSTATUS st =
        RegQueryValueExA(k, name, nullptr, &type, data.empty() ? nullptr : reinterpret_cast<BYTE*>(data.data()), &size);
    // This succeeds either after a buffered read or for a zero-length value found by the size
    // query. The resize trims data to the bytes actually returned.
    if (st == ERROR_SUCCESS && (!data.empty() || size == 0)) {
      data.resize(size);
      return st;
    }
    if (st != ERROR_SUCCESS && st != ERROR_MORE_DATA) return st;
    data.assign(size ? size : 1, '\0');  // the value may grow between the calls: ask again
  }
}

// Name, type and data are separated by four spaces, and an empty name prints as (Default).
void PrintValue(const std::string& name, DWORD type, const std::string& data) {
  std::printf("    %s    %s    %s\n", name.empty() ? "(Default)" : name.c_str(), TypeName(type).c_str(),
              FormatData(type, data).c_str());
}

// Prints the path, its values, a blank line, then its subkeys. Enumeration only yields value names
// and types; each value's data is then read by name through ReadValue.
LSTATUS QueryKey(HKEY k, const std::string& path, bool recurse) {
  std::printf("%s\n", path.c_str());
  std::vector<char> name(kNameBuffer);
  for (DWORD i = 0;; ++i) {
    // cch is reset on every pass because the enumeration call overwrites it with the returned name
    // length.
    DWORD cch = kNameBuffer, type = 0, size = 0;
    LSTATUS st = RegEnumValueA(k, i, name.data(), &cch, nullptr, &type, nullptr, &size);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st != ERROR_SUCCESS) return st;
    std::string data;
    std::string valueName(name.data(), cch);
    st = ReadValue(k, valueName.c_str(), type, data);
    if (st == ERROR_FILE_NOT_FOUND) continue;  // deleted meanwhile
    if (st != ERROR_SUCCESS) return st;
    PrintValue(valueName, type, data);
  }
  std::printf("\n");
  // All subkey names are collected before any child is opened or printed, so that work never runs
  // in the middle of the enumeration.
  std::vector<std::string> subKeys;
  for (DWORD i = 0;; ++i) {
    DWORD cch = kNameBuffer;
    LSTATUS st = RegEnumKeyExA(k, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st != ERROR_SUCCESS) return st;
    subKeys.emplace_back(name.data(), cch);
  }
  for (const auto& sub : subKeys) {
    std::string full = path + "\\" + sub;
    if (!recurse) {
      std::printf("%s\n", full.c_str());
      continue;
    }
    HKEY child = nullptr;
    // A subkey that vanished after enumeration is skipped. Any other error from a child stops the
    // whole query, and the child is closed before the status is checked.
    LSTATUS st = RegOpenKeyExA(k, sub.c_str(), 0, KEY_READ, &child);
    if (st == ERROR_FILE_NOT_FOUND) continue;
    if (st != ERROR_SUCCESS) return st;
    st = QueryKey(child, full, true);
    RegCloseKey(child);
    if (st != ERROR_SUCCESS) return st;
  }
  return ERROR_SUCCESS;
}

// Options and the key are parsed before the operation is checked, so "kordal reg frob badkey"
// reports the bad key first. shown is, for example, "HKEY_LOCAL_MACHINE\Software".
int RunReg(int argc, char** argv) {
  if (argc < 2) return UsageError("an operation is required");
  std::string op = argv[1];
  Options o;
  if (const char* why = ParseOptions(argc, argv, o)) return UsageError(why);
  HKEY root = nullptr;
  std::string rootName, path;
  if (!ParseKey(o.key, root, rootName, path)) return UsageError("the key must start with HKCR, HKCU, HKLM or HKU");
  std::string shown = path.empty() ? rootName : rootName + "\\" + path;

  // Prints only the immediate subkey names, one per line. Any status other than success ends the
  // loop, and only ERROR_NO_MORE_ITEMS counts as a clean end.
  if (SameText(op, "list")) {
    HKEY k = nullptr;
    LSTATUS st = RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &k);
    if (st != ERROR_SUCCESS) return Fail(st);
    std::vector<char> name(kNameBuffer);
    for (DWORD i = 0;; ++i) {
      DWORD cch = kNameBuffer;
      st = RegEnumKeyExA(k, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr);
      if (st != ERROR_SUCCESS) break;
      std::printf("%s\n", name.data());
    }
    RegCloseKey(k);
    return st == ERROR_NO_MORE_ITEMS ? 0 : Fail(st);
  }

  if (SameText(op, "query")) {
    HKEY k = nullptr;
    LSTATUS st = RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &k);
    if (st != ERROR_SUCCESS) return Fail(st);
    // With /v or /ve only that one value is read, and /s is ignored. The key header is printed
    // only if the read succeeds.
    if (o.valueName) {
      DWORD type = 0;
      std::string data;
      st = ReadValue(k, o.valueName->c_str(), type, data);
      if (st == ERROR_SUCCESS) {
        std::printf("%s\n", shown.c_str());
        PrintValue(*o.valueName, type, data);
      }
    } else {
      st = QueryKey(k, shown, o.recurse);
    }
    RegCloseKey(k);
    return st == ERROR_SUCCESS ? 0 : Fail(st);
  }

  if (SameText(op, "add")) {
    // The default type is REG_SZ.
    if (path.empty()) return UsageError("a key below the root is required");
    DWORD type = REG_SZ;
    if (o.type) {
      bool known = false;
      for (const auto& t : kTypes)
        if (SameText(*o.type, t.name)) type = t.type, known = true;
      if (!known) return UsageError("unknown value type");
    }
    std::optional<std::string> bytes;
    // With none of /d, /t or /v given, only the key is created or opened. Otherwise a missing /d
    // parses as empty text: REG_SZ then stores a single NUL, while REG_DWORD is refused. Data is
    // checked before the key is touched.
    if (o.data || o.type || o.valueName) {
      bytes = ParseData(type, o.data.value_or(""));
      if (!bytes) return UsageError("the data does not fit the value type");
    }
    HKEY k = nullptr;
    LSTATUS st = RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    if (st != ERROR_SUCCESS) return Fail(st);
    // Without /v the data goes to the default value, whose name is empty.
    if (bytes)
      st = RegSetValueExA(k, o.valueName.value_or("").c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes->data()),
                          DWORD(bytes->size()));
    RegCloseKey(k);
    if (st != ERROR_SUCCESS) return Fail(st);
    std::printf("The operation completed successfully.\n");
    return 0;
  }

  if (SameText(op, "delete")) {
    LSTATUS st;
    // /v or /ve deletes one value, and it takes precedence over /va. /va deletes every value but
    // keeps the key and its subkeys. Without these options the whole key is removed.
    if (o.valueName || o.allValues) {
      HKEY k = nullptr;
      st = RegOpenKeyExA(root, path.c_str(), 0, KEY_ALL_ACCESS, &k);
      if (st != ERROR_SUCCESS) return Fail(st);
      if (o.valueName) {
        st = RegDeleteValueA(k, o.valueName->c_str());
      } else {
        std::vector<char> name(kNameBuffer);
        DWORD cch = kNameBuffer;
        // Always enumerates index 0, since each deletion shifts the remaining values down; cch is
        // reset because the call overwrites it. A value that vanished (ERROR_FILE_NOT_FOUND) does
        // not stop the loop.
        while ((st = RegEnumValueA(k, 0, name.data(), &cch, nullptr, nullptr, nullptr, nullptr)) == ERROR_SUCCESS) {
          st = RegDeleteValueA(k, name.data());
          if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) break;
          cch = kNameBuffer;
        }
        if (st == ERROR_NO_MORE_ITEMS) st = ERROR_SUCCESS;
      }
      RegCloseKey(k);
    } else {
      // An empty path would name the root itself, so it is refused before RegDeleteTreeA is
      // reached.
      if (path.empty()) return UsageError("a root key cannot be deleted");
      st = RegDeleteTreeA(root, path.c_str());
    }
    if (st != ERROR_SUCCESS) return Fail(st);
    std::printf("The operation completed successfully.\n");
    return 0;
  }
  return UsageError("the operation must be list, query, add or delete");
}

}  // namespace

// Registers the command during static initialisation; main dispatches "reg" here, and `kordal
// help` prints the usage text.
KORDAL_COMMAND("reg", "reg list|query|add|delete KEY [/v NAME|/ve|/va] [/t TYPE] [/d DATA] [/s] [/f]", RunReg);
