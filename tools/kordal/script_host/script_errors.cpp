// Raising errors from the script host: messages that name the member, carry the server's
// EXCEPINFO source and description and the HRESULT in hexadecimal, and the system's text for
// an HRESULT without one. Everything is formatted into fixed buffers on the stack, so a frame
// that raises owns nothing that would need a destructor.
#include <cstdio>
#include <cstring>

#include "com_internal.h"
#include "utf_text.h"
#include "winbase.h"

namespace kordal_script {

namespace {

constexpr size_t kPartBytes = 1024;  // each of source, description, system text

// A BSTR as UTF-8, cut to fit `size` bytes (at a character boundary) and NUL-terminated.
void BstrToText(BSTR text, char* out, size_t size) {
  out[0] = 0;
  if (!text || size < 4) return;
  size_t units = SysStringLen(text);
  const size_t fit = (size - 1) / 3;  // at most 3 bytes per unit
  if (units > fit) units = fit;
  if (units && text[units - 1] >= 0xD800 && text[units - 1] <= 0xDBFF) --units;  // keep pairs whole
  out[Utf16ToUtf8(text, units, out)] = 0;
}

void TrimLineEnd(char* text) {
  size_t n = std::strlen(text);
  while (n && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.')) text[--n] = 0;
}

}  // namespace

void RaiseText(lua_State* L, const char* text) {
  // A C function has no line of its own: point at the script line that called it.
  luaL_where(L, 1);
  if (lua_rawlen(L, -1) == 0) {
    lua_pop(L, 1);
    luaL_where(L, 2);
  }
  lua_pushstring(L, text);
  lua_concat(L, 2);
  lua_error(L);
  __builtin_unreachable();
}

void FormatHresult(char* text, size_t size, const char* what, HRESULT hr, EXCEPINFO* excep) {
  char source[kPartBytes];
  char description[kPartBytes];
  source[0] = description[0] = 0;
  HRESULT code = hr;
  if (hr == DISP_E_EXCEPTION && excep) {
    if (excep->pfnDeferredFillIn) {
      excep->pfnDeferredFillIn(excep);
      excep->pfnDeferredFillIn = nullptr;
    }
    BstrToText(excep->bstrSource, source, sizeof source);
    BstrToText(excep->bstrDescription, description, sizeof description);
    if (excep->scode)
      code = excep->scode;
    else if (excep->wCode)
      code = MAKE_HRESULT(1, FACILITY_ITF, 0x200u + excep->wCode);  // wCode counts from 0x200 of FACILITY_ITF
  }
  if (!description[0]) {
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(code), 0, description, sizeof description, nullptr);
    description[n < sizeof description ? n : 0] = 0;
    TrimLineEnd(description);
    if (!description[0]) std::snprintf(description, sizeof description, "error");
  }
  if (source[0])
    std::snprintf(text, size, "%s: %s: %s (HRESULT 0x%08X)", what, source, description, static_cast<unsigned>(code));
  else
    std::snprintf(text, size, "%s: %s (HRESULT 0x%08X)", what, description, static_cast<unsigned>(code));
}

void NameToUtf16(lua_State* L, int index, char16_t* out, size_t capacity, const char* what) {
  char message[256];
  size_t size = 0;
  const char* name = lua_type(L, index) == LUA_TSTRING ? lua_tolstring(L, index, &size) : nullptr;
  if (!name) {
    std::snprintf(message, sizeof message, "%s must be a string, not a %s", what, luaL_typename(L, index));
    RaiseText(L, message);
  }
  size_t units = 0, bad = 0;
  if (!Utf8ToUtf16Length(name, size, &units, &bad)) {
    std::snprintf(message, sizeof message, "%s is not valid UTF-8 (bad byte at offset %zu)", what, bad);
    RaiseText(L, message);
  }
  if (std::memchr(name, 0, size)) {
    std::snprintf(message, sizeof message, "%s contains a NUL character", what);
    RaiseText(L, message);
  }
  if (units == 0 || units >= capacity) {
    std::snprintf(message, sizeof message, "%s must have 1 to %zu characters", what, capacity - 1);
    RaiseText(L, message);
  }
  Utf8ToUtf16(name, size, out);
  out[units] = 0;
}

}  // namespace kordal_script
