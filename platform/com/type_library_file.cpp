// Reader of this platform's type library files: a small line-oriented UTF-8 text format,
// described in TYPELIB-FORMAT.md next to this file. In short:
//
//   KORDAL-TYPELIB 1
//   library {LIBID} MAJOR.MINOR NAME [lcid=N] [flags=N] [syskind=win32|win64] [help="..."]
//   dispinterface {IID} NAME [help="..."]
//     DISPID NAME [method|propget|propput|propputref]
//   end
//   coclass {CLSID} NAME [help="..."]
//     interface NAME [default] [source]
//   end
//
// Blank lines and lines starting with "#" are ignored.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "com_internal.h"
#include "type_library_model.h"
#include "base/ascii.h"

namespace kp::com {

namespace {

// If the first word of the first line is not this marker, the file reads as TYPE_E_INVALIDSTATE
// rather than as a malformed file.
constexpr const char* kMagic = "KORDAL-TYPELIB";
constexpr int kFormatVersion = 1;
// Type library files describe a few interfaces; anything larger is not one of ours.
constexpr std::streamoff kMaxTypeLibFileBytes = 4 * 1024 * 1024;
// This is the upper limit enforced by ValidName for library, type and member names.
constexpr size_t kMaxNameLength = 255;

// Holds one line's words in order, plus at most one help string that is kept apart from them.
struct Line {
  std::vector<std::string> words;
  std::string help;
  bool hasHelp = false;
};

// Splits a line into words; help="..." (with \" and \\ escapes) is taken apart.
bool Tokenize(const std::string& text, Line* line) {
  // Space, tab and CR separate words, so files with CRLF line endings read the same. help=" is
  // recognised only at the start of a word.
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
    if (i >= text.size()) break;
    if (text.compare(i, 6, "help=\"") == 0) {
      if (line->hasHelp) return false;
      i += 6;
      std::string value;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        if (c == '\\' && i < text.size() && (text[i] == '"' || text[i] == '\\')) {
          value += text[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return false;
      // The closing quote must be followed by whitespace or the end of the line. A second help, an
      // unclosed quote or trailing text makes the whole line fail.
      if (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') return false;
      line->help = value;
      line->hasHelp = true;
      continue;
    }
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') ++i;
    line->words.push_back(text.substr(start, i - start));
  }
  return true;
}

// A name is 1 to 255 characters long, starts with a letter or underscore, and continues with
// letters, digits or underscores only.
bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

bool ParseNumber(const std::string& text, long long low, long long high, long long* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 accepts hex and octal prefixes, so "0x10" is 16 and "010" is 8. The whole text must be
  // consumed, so "12a" fails, and both bounds are inclusive.
  long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != 0 || v < low || v > high) return false;
  *value = v;
  return true;
}

// Duplicate checks for types and members use this string overload.
bool SameNameIgnoringCase(const std::string& a, const std::string& b) { return kp::AsciiEqualIgnoringCase(a, b); }

// key=value options of the library line.
bool ParseLibraryOption(const std::string& word, TypeLibrary* lib) {
  // An unknown key or a bad value fails the whole library line. A repeated option overwrites the
  // earlier one.
  size_t eq = word.find('=');
  if (eq == std::string::npos) return false;
  std::string key = word.substr(0, eq), value = word.substr(eq + 1);
  long long n = 0;
  if (key == "lcid" && ParseNumber(value, 0, UINT32_MAX, &n)) {
    lib->lcid = static_cast<LCID>(n);
    return true;
  }
  if (key == "flags" && ParseNumber(value, 0, 0xFFFF, &n)) {
    lib->flags = static_cast<WORD>(n);
    return true;
  }
  if (key == "syskind" && (value == "win32" || value == "win64")) {
    lib->syskind = value == "win32" ? SYS_WIN32 : SYS_WIN64;
    return true;
  }
  return false;
}

bool ParseVersion(const std::string& text, WORD* major, WORD* minor) {
  size_t dot = text.find('.');
  if (dot == std::string::npos) return false;
  long long a = 0, b = 0;
  if (!ParseNumber(text.substr(0, dot), 0, 0xFFFF, &a) || !ParseNumber(text.substr(dot + 1), 0, 0xFFFF, &b))
    return false;
  // Signs are rejected explicitly because strtoll would accept "+1" or "-0". "1.2.3" already
  // fails, because "2.3" is not fully consumed.
  if (text[0] == '-' || text[dot + 1] == '-' || text[0] == '+' || text[dot + 1] == '+') return false;
  *major = static_cast<WORD>(a);
  *minor = static_cast<WORD>(b);
  return true;
}

bool ParseMemberKind(const std::string& word, INVOKEKIND* kind) {
  if (word == "method")
    *kind = INVOKE_FUNC;
  else if (word == "propget")
    *kind = INVOKE_PROPERTYGET;
  else if (word == "propput")
    *kind = INVOKE_PROPERTYPUT;
  else if (word == "propputref")
    *kind = INVOKE_PROPERTYPUTREF;
  else
    return false;
  return true;
}

// A name stands for one DISPID and a DISPID for one name; a property may list one get
// and one put (or putref) under them.
bool AddMember(TypeDefinition* type, TypeMember member) {
  // Within one type a name and a DISPID must always pair up. For example, after "5 Value propget",
  // "5 Value propput" is accepted, "6 Value" or "5 Other" is rejected, and a method cannot share
  // its name with any other entry. Each kind may appear only once per name.
  for (const TypeMember& other : type->members) {
    bool sameName = SameNameIgnoringCase(other.name, member.name);
    if (sameName != (other.id == member.id)) return false;
    if (sameName && other.kind == member.kind) return false;
    if (sameName && (other.kind == INVOKE_FUNC || member.kind == INVOKE_FUNC)) return false;
  }
  type->members.push_back(std::move(member));
  return true;
}

// Reads the header, then the library line, then the type blocks. open points into lib->types, and
// it stays valid because types are pushed only while no block is open.
HRESULT Parse(const std::string& text, TypeLibrary* lib) {
  std::istringstream in(text);
  std::string raw;
  // An empty input has no header at all.
  if (!std::getline(in, raw)) return TYPE_E_INVALIDSTATE;
  Line header;
  if (!Tokenize(raw, &header) || header.words.empty() || header.words[0] != kMagic) return TYPE_E_INVALIDSTATE;
  long long version = 0;
  // The header must hold exactly the marker and one version number of at least 1.
  if (header.words.size() != 2 || !ParseNumber(header.words[1], 1, INT_MAX, &version)) return TYPE_E_INVDATAREAD;
  if (version > kFormatVersion) return TYPE_E_UNSUPFORMAT;

  bool haveLibrary = false;
  TypeDefinition* open = nullptr;
  while (std::getline(in, raw)) {
    size_t first = raw.find_first_not_of(" \t");
    // A line is a comment only when "#" is its first non-blank character.
    if (first != std::string::npos && raw[first] == '#') continue;
    Line line;
    if (!Tokenize(raw, &line)) return TYPE_E_INVDATAREAD;
    if (line.words.empty()) {
      // A help string standing alone on an otherwise empty line is rejected.
      if (line.hasHelp) return TYPE_E_INVDATAREAD;
      continue;
    }
    const std::vector<std::string>& w = line.words;
    if (!haveLibrary) {
      if (w[0] != "library" || w.size() < 4) return TYPE_E_INVDATAREAD;
      if (!ParseGuidText(w[1], &lib->libid) || !ParseVersion(w[2], &lib->major, &lib->minor) || !ValidName(w[3]))
        return TYPE_E_INVDATAREAD;
      lib->name = w[3];
      for (size_t i = 4; i < w.size(); ++i)
        if (!ParseLibraryOption(w[i], lib)) return TYPE_E_INVDATAREAD;
      lib->help = line.help;
      haveLibrary = true;
      continue;
    }
    if (!open) {
      if ((w[0] != "dispinterface" && w[0] != "coclass") || w.size() != 3) return TYPE_E_INVDATAREAD;
      TypeDefinition type;
      type.kind = w[0] == "dispinterface" ? TKIND_DISPATCH : TKIND_COCLASS;
      if (!ParseGuidText(w[1], &type.guid) || !ValidName(w[2])) return TYPE_E_INVDATAREAD;
      for (const TypeDefinition& other : lib->types)
        if (other.guid == type.guid || SameNameIgnoringCase(other.name, w[2])) return TYPE_E_INVDATAREAD;
      type.name = w[2];
      type.help = line.help;
      lib->types.push_back(std::move(type));
      open = &lib->types.back();
      continue;
    }
    // Help is accepted only on the library line and on type opening lines.
    if (line.hasHelp) return TYPE_E_INVDATAREAD;
    if (w[0] == "end" && w.size() == 1) {
      open = nullptr;
      continue;
    }
    if (open->kind == TKIND_DISPATCH) {
      long long id = 0;
      if (w.size() < 2 || w.size() > 3 || !ParseNumber(w[0], INT32_MIN, INT32_MAX, &id) || !ValidName(w[1]))
        return TYPE_E_INVDATAREAD;
      INVOKEKIND kind = INVOKE_FUNC;
      if (w.size() == 3 && !ParseMemberKind(w[2], &kind)) return TYPE_E_INVDATAREAD;
      if (!AddMember(open, {static_cast<DISPID>(id), w[1], kind})) return TYPE_E_INVDATAREAD;
      continue;
    }
    // coclass: interface NAME [default] [source]
    if (w[0] != "interface" || w.size() < 2 || w.size() > 4) return TYPE_E_INVDATAREAD;
    // typeIndex starts at the type count, which serves as the "not found" value. Because of i + 1,
    // the open coclass itself (always the last type) is excluded, so the interface must be
    // declared earlier in the file.
    ImplementedType impl{lib->types.size(), 0};
    for (size_t i = 0; i + 1 < lib->types.size(); ++i)
      if (lib->types[i].kind == TKIND_DISPATCH && SameNameIgnoringCase(lib->types[i].name, w[1])) impl.typeIndex = i;
    if (impl.typeIndex == lib->types.size()) return TYPE_E_INVDATAREAD;  // undeclared interface
    for (size_t i = 2; i < w.size(); ++i) {
      if (w[i] == "default")
        impl.flags |= IMPLTYPEFLAG_FDEFAULT;
      else if (w[i] == "source")
        impl.flags |= IMPLTYPEFLAG_FSOURCE;
      else
        return TYPE_E_INVDATAREAD;
    }
    open->implemented.push_back(impl);
  }
  // A file that never names its library, or that ends inside a block, is rejected.
  if (!haveLibrary || open) return TYPE_E_INVDATAREAD;
  return S_OK;
}

}  // namespace

// *library is set only when parsing succeeds, so a failure leaves the caller's pointer untouched.
HRESULT ParseTypeLibrary(const std::string& text, std::shared_ptr<const TypeLibrary>* library) {
  auto lib = std::make_shared<TypeLibrary>();
  HRESULT hr = Parse(text, lib.get());
  if (FAILED(hr)) return hr;
  *library = std::move(lib);
  return S_OK;
}

HRESULT ReadTypeLibraryFile(const std::string& path, std::shared_ptr<const TypeLibrary>* library) {
  std::error_code error;
  // A missing path, a directory, or an error while checking all read as "cannot load".
  if (!std::filesystem::is_regular_file(path, error)) return TYPE_E_CANTLOADLIBRARY;
  std::ifstream file(path, std::ios::binary);
  if (!file) return TYPE_E_CANTLOADLIBRARY;
  file.seekg(0, std::ios::end);
  std::streamoff size = file.tellg();
  if (size < 0) return TYPE_E_IOERROR;
  if (size > kMaxTypeLibFileBytes) return TYPE_E_SIZETOOBIG;
  file.seekg(0, std::ios::beg);
  std::string text(static_cast<size_t>(size), '\0');
  if (size > 0 && !file.read(text.data(), size)) return TYPE_E_IOERROR;
  // An embedded NUL marks the file as binary, so it is reported like a file without the marker.
  if (text.find('\0') != std::string::npos) return TYPE_E_INVALIDSTATE;  // binary: not one of ours
  return ParseTypeLibrary(text, library);
}

}  // namespace kp::com
