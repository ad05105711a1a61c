// FormatMessageA: finds a message text (the caller's string, a module's table, or the system
// table) and expands it with Windows' escape and insert rules: %1 .. %99 with an optional
// !printf-format!, %0 (end without line break), %n (line break), %r, %t, %b, %% %. %! "% ", and the
// line-width control of FORMAT_MESSAGE_MAX_WIDTH_MASK.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "kernel_internal.h"
#include "message_table.h"
#include "winnls.h"

using namespace kp::kernel;

namespace {

// Highest insert number FormatMessageA knows.
constexpr int kMaxInsert = 99;

// Thrown by Expand to carry a Win32 error code out to FormatMessageA's catch.
struct Failure {
  DWORD code;
};

// Only neutral and English messages exist; language 0 accepts any.
bool LanguageAvailable(DWORD lang) {
  if (lang == 0) return true;
  WORD primary = PRIMARYLANGID(lang);
  return primary == LANG_NEUTRAL || primary == LANG_ENGLISH;
}

const char* ModuleMessage(HMODULE module, DWORD id, DWORD* error) {
  // A module's messages come from its exported KpMessageTable symbol, found through ModuleSymbol.
  // A missing table gives ERROR_RESOURCE_TYPE_NOT_FOUND, and an absent id gives
  // ERROR_MR_MID_NOT_FOUND.
  auto* table = static_cast<const KP_MESSAGE_TABLE*>(ModuleSymbol(module, "KpMessageTable"));
  if (!table) {
    *error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    return nullptr;
  }
  const char* text = FindInTable(*table, id);
  if (!text) *error = ERROR_MR_MID_NOT_FOUND;
  return text;
}

// One parsed insert: %n or %n!fmt!.
struct Insert {
  int number = 0;
  std::string format = "s";
  size_t end = 0;  // index just past the sequence
};

bool ParseInsert(const std::string& text, size_t pos, Insert* out) {
  // pos is at the first digit after '%'.
  size_t i = pos;
  int n = 0;
  int digits = 0;
  // At most two digits are read, so %123 is insert 12 followed by the text "3".
  while (i < text.size() && digits < 2 && text[i] >= '0' && text[i] <= '9') {
    n = n * 10 + (text[i] - '0');
    ++i;
    ++digits;
  }
  // %0 and %00 are not inserts; on false, out is left untouched.
  if (n < 1 || n > kMaxInsert) return false;
  out->number = n;
  if (i < text.size() && text[i] == '!') {
    size_t close = text.find('!', i + 1);
    // An empty "!!" or an unclosed "!" is no format. The '!' then stays in the text and the
    // default "s" applies.
    if (close != std::string::npos && close > i + 1) {
      out->format = text.substr(i + 1, close - i - 1);
      i = close + 1;
    }
  }
  out->end = i;
  return true;
}

// How many argument slots an insert takes: one per '*' plus the value.
int SlotsOf(const std::string& format) {
  int stars = 0;
  for (char c : format)
    if (c == '*') ++stars;
  return stars + 1;
}

class Arguments {
 public:
  // With FORMAT_MESSAGE_ARGUMENT_ARRAY the pointer is really an array of DWORD_PTR values, read in
  // place. Otherwise the first count values are read from a copy of the va_list, so the caller's
  // list is not advanced.
  Arguments(va_list* args, bool is_array, int count) {
    if (!args) return;
    present_ = true;
    if (is_array) {
      array_ = reinterpret_cast<const DWORD_PTR*>(args);
      return;
    }
    va_list copy;
    va_copy(copy, *args);
    for (int i = 0; i < count; ++i) values_.push_back(va_arg(copy, DWORD_PTR));
    va_end(copy);
  }
  bool present() const { return present_; }
  // For a va_list, a number beyond the values read gives 0.
  DWORD_PTR Get(int number) const {  // 1-based
    if (array_) return array_[number - 1];
    return number >= 1 && static_cast<size_t>(number) <= values_.size() ? values_[number - 1] : 0;
  }

 private:
  bool present_ = false;
  const DWORD_PTR* array_ = nullptr;
  std::vector<DWORD_PTR> values_;
};

std::string WideToAnsi(const WCHAR* w) {
  if (!w) return "(null)";
  // The first call measures the length including the NUL (length -1 means NUL-terminated), the
  // second converts, and the NUL is then cut off. A failed conversion gives an empty string, and a
  // null pointer gives "(null)", as in the narrow case.
  int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, w, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// Formats one insert with its printf-style format.
std::string FormatInsert(const Insert& ins, const Arguments& args) {
  // Rebuilds a directive this platform's snprintf understands, because the length modifiers
  // differ: "I64d" becomes "%lld" and "08lx" becomes "%08x".
  const std::string& f = ins.format;
  // Split into flags/width/precision, length modifier and conversion.
  size_t i = 0;
  std::string directive = "%";
  int slot = ins.number;
  std::vector<int> star_values;
  while (i < f.size() && strchr("-+ #0", f[i])) directive += f[i++];
  auto number_part = [&]() {
    if (i < f.size() && f[i] == '*') {
      // Each '*' reads the next slot as an int, width before precision, and moves the value slot
      // along.
      star_values.push_back(static_cast<int>(args.Get(slot++)));
      directive += '*';
      ++i;
      return;
    }
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') directive += f[i++];
  };
  number_part();
  if (i < f.size() && f[i] == '.') {
    directive += f[i++];
    number_part();
  }
  bool wide64 = false, is_short = false, wide_text = false;
  if (f.compare(i, 3, "I64") == 0) {
    wide64 = true;
    i += 3;
  } else if (f.compare(i, 3, "I32") == 0) {
    i += 3;
  } else if (f.compare(i, 2, "ll") == 0) {
    wide64 = true;
    i += 2;
  } else if (i < f.size() && f[i] == 'I') {
    wide64 = true;  // pointer-sized
    ++i;
  } else if (i < f.size() && (f[i] == 'l' || f[i] == 'w')) {
    wide_text = true;  // 'l' is 32 bits for numbers on Windows; for strings it means wide
    ++i;
  } else if (i < f.size() && f[i] == 'h') {
    is_short = true;
    ++i;
  }
  // A format with no conversion letter left, such as "-10", prints as a string.
  char conv = i < f.size() ? f[i] : 's';
  DWORD_PTR value = args.Get(slot);
  char buf[512];
  // Tries a 512-byte buffer first, then reruns snprintf into an exact-size string when the output
  // is longer. Star values go ahead of the value, as printf expects.
  auto emit = [&](auto v) -> std::string {
    std::string s = directive;
    int n;
    if (star_values.size() == 2)
      n = snprintf(buf, sizeof buf, s.c_str(), star_values[0], star_values[1], v);
    else if (star_values.size() == 1)
      n = snprintf(buf, sizeof buf, s.c_str(), star_values[0], v);
    else
      n = snprintf(buf, sizeof buf, s.c_str(), v);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    if (star_values.size() == 2)
      snprintf(big.data(), big.size(), s.c_str(), star_values[0], star_values[1], v);
    else if (star_values.size() == 1)
      snprintf(big.data(), big.size(), s.c_str(), star_values[0], v);
    else
      snprintf(big.data(), big.size(), s.c_str(), v);
    big.resize(static_cast<size_t>(n));
    return big;
  };
  switch (conv) {
    case 'd':
    case 'i':
      directive += wide64 ? "lld" : "d";
      if (wide64) return emit(static_cast<long long>(value));
      // 'h' truncates to 16 bits and sign-extends, so 0xFFFF with %1!hd! prints -1. Without a
      // modifier the value is cut to 32 bits.
      if (is_short) return emit(static_cast<int>(static_cast<int16_t>(value)));
      return emit(static_cast<int>(static_cast<int32_t>(value)));
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      directive += wide64 ? "ll" : "";
      directive += conv;
      if (wide64) return emit(static_cast<unsigned long long>(value));
      if (is_short) return emit(static_cast<unsigned>(static_cast<uint16_t>(value)));
      return emit(static_cast<unsigned>(static_cast<uint32_t>(value)));
    case 'c':
    case 'C':
      directive += 'c';
      // 'c' and 'C' both print the low byte of the value.
      return emit(static_cast<int>(static_cast<unsigned char>(value)));
    case 'p':
      directive += "p";
      return emit(reinterpret_cast<void*>(value));
    case 'S':
    case 's':
    default: {
      directive += 's';
      std::string text;
      if (conv == 'S' || wide_text) {
        text = WideToAnsi(reinterpret_cast<const WCHAR*>(value));
      } else {
        const char* p = reinterpret_cast<const char*>(value);
        // A null string pointer prints "(null)".
        text = p ? p : "(null)";
      }
      return emit(text.c_str());
    }
  }
}

// Expands the template; throws Failure for a missing argument list.
std::string Expand(const std::string& text, DWORD flags, va_list* args) {
  bool ignore_inserts = (flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
  DWORD width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;

  // Argument slots needed, so that a va_list is read only as far as the text asks.
  int needed = 0;
  if (!ignore_inserts) {
    // This counting pass mirrors the expansion below, skipping %%. For example, "%1 %3!*d!" needs
    // max(1, 3+2-1) = 4 slots.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] != '%') continue;
      if (text[i + 1] == '%') {
        ++i;
        continue;
      }
      Insert ins;
      if (ParseInsert(text, i + 1, &ins)) {
        needed = std::max(needed, ins.number + SlotsOf(ins.format) - 1);
        i = ins.end - 1;
      }
    }
    // A text with inserts but no argument list fails with ERROR_INVALID_PARAMETER. With
    // IGNORE_INSERTS the arguments are never touched.
    if (needed > 0 && !args) throw Failure{ERROR_INVALID_PARAMETER};
  }
  Arguments arguments(ignore_inserts ? nullptr : args, (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) != 0, needed);

  std::string out;
  // Hard line breaks (from %n) are marked so that width handling keeps them.
  const char kHardBreak = '\x01';
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      // CR LF counts as one break. With width 0, text line breaks become CRLF; with any width they
      // become blanks, leaving only %n breaks and wrapping.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (width == 0)
        out += "\r\n";
      else
        out += ' ';
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    // A lone trailing '%' is kept as it is.
    if (i + 1 >= text.size()) {
      out += '%';
      break;
    }
    char e = text[i + 1];
    if (e == '0') break;  // end of message, no line break
    if (e >= '1' && e <= '9') {
      Insert ins;
      if (ParseInsert(text, i + 1, &ins)) {
        // With IGNORE_INSERTS the insert, including its !format!, is copied as written.
        if (ignore_inserts)
          out += text.substr(i, ins.end - i);
        else
          out += FormatInsert(ins, arguments);
        i = ins.end - 1;
        continue;
      }
    }
    // Steps past the escape letter as well.
    ++i;
    switch (e) {
      case 'n':
        out += kHardBreak;
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'b':
        out += ' ';
        break;
      default:
        out += e;
        break;  // %% %. %! "% " and anything else: the character itself
    }
  }

  // A width equal to the mask drops text breaks but wraps nothing; any other nonzero width wraps.
  if (width != 0 && width != FORMAT_MESSAGE_MAX_WIDTH_MASK) {
    // Break lines longer than the width at their last blank.
    std::string wrapped;
    size_t line_start = 0;
    for (char c : out) {
      if (c == kHardBreak) {
        wrapped += kHardBreak;
        line_start = wrapped.size();
        continue;
      }
      wrapped += c;
      // When a line grows past the width, the last blank of the current line becomes a break, and
      // a line without a blank stays long. With width 5, "ab cdef" becomes "ab", a break, then
      // "cdef".
      if (wrapped.size() - line_start > width) {
        size_t blank = wrapped.rfind(' ');
        if (blank != std::string::npos && blank >= line_start) {
          wrapped.replace(blank, 1, std::string(1, kHardBreak));
          line_start = blank + 1;
        }
      }
    }
    out = wrapped;
  }
  std::string result;
  // Markers become CRLF only here, after wrapping, so each break counted as one character while
  // lines were measured.
  result.reserve(out.size() + 8);
  for (char c : out) {
    if (c == kHardBreak)
      result += "\r\n";
    else
      result += c;
  }
  return result;
}

}  // namespace

WINBASEAPI DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                       LPSTR lpBuffer, DWORD nSize, va_list* Arguments) {
  try {
    // lpBuffer must be non-null even when allocating, because it then receives the pointer.
    if (!lpBuffer) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    bool allocate = (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0;
    // Cleared first, so an allocating caller sees null on every failure.
    if (allocate) *reinterpret_cast<LPSTR*>(lpBuffer) = nullptr;

    const char* text = nullptr;
    if (dwFlags & FORMAT_MESSAGE_FROM_STRING) {
      text = static_cast<const char*>(lpSource);
      if (!text) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
    } else {
      bool from_module = (dwFlags & FORMAT_MESSAGE_FROM_HMODULE) != 0;
      bool from_system = (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) != 0;
      if (!from_module && !from_system) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      if (!LanguageAvailable(dwLanguageId)) {
        SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
        return 0;
      }
      DWORD error = ERROR_MR_MID_NOT_FOUND;
      // The module is tried first and the system table is the fallback when both flags are set.
      // When the system table also lacks the id, the error is ERROR_MR_MID_NOT_FOUND even if the
      // module had no table.
      if (from_module) text = ModuleMessage(static_cast<HMODULE>(const_cast<void*>(lpSource)), dwMessageId, &error);
      if (!text && from_system) {
        text = SystemMessage(dwMessageId);
        error = ERROR_MR_MID_NOT_FOUND;
      }
      if (!text) {
        SetLastError(error);
        return 0;
      }
    }

    std::string out = Expand(text, dwFlags, Arguments);
    if (allocate) {
      // Here nSize is a minimum allocation: a 10-character message with nSize 64 gets a 64-byte
      // LocalAlloc block.
      SIZE_T bytes = out.size() + 1 > nSize ? out.size() + 1 : nSize;
      auto* block = static_cast<char*>(LocalAlloc(LMEM_FIXED, bytes));
      if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
      }
      memcpy(block, out.c_str(), out.size() + 1);
      *reinterpret_cast<LPSTR*>(lpBuffer) = block;
      return static_cast<DWORD>(out.size());
    }
    // Without allocation, nSize is the buffer size and must also hold the NUL; when it does not,
    // nothing is written.
    if (out.size() + 1 > nSize) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    memcpy(lpBuffer, out.c_str(), out.size() + 1);
    return static_cast<DWORD>(out.size());
  } catch (const Failure& f) {
    SetLastError(f.code);
    return 0;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}
