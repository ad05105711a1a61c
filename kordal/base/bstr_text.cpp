// `KordalString2BSTR`, `KordalBSTR2String` and `UnicodeToAnsi`, for C++ callers and as host
// functions.
#include "kordal/base/bstr_text.h"

#include <winnls.h>

#include <cstring>
#include <vector>

#include <host/builder.h>
#include <host/memory.h>

#include "kordal/base/ole_error.h"

namespace kordal {
namespace {

// Property names, the only texts `UnicodeToAnsi` serves, fit in 65 bytes and a NUL.
inline constexpr int kShortNameBuffer = 66;

}  // namespace

BSTR KordalString2BSTR(std::string_view text) {
  const int units =
      text.empty() ? 0 : MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(units > 0 ? units : 0));
  if (b == nullptr) {
    KordalGenComError(kOutOfMemory);
    return nullptr;
  }
  if (units > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), b, units);
  return b;
}

std::string KordalBSTR2String(BSTR bstr) {
  // What an `Ansi` built with the BSTR and its length would hold, without a host object for
  // every conversion.
  const int units = static_cast<int>(SysStringLen(bstr));
  const int size = units > 0 ? WideCharToMultiByte(CP_ACP, 0, bstr, units, nullptr, 0, nullptr, nullptr) : 0;
  char* buffer = static_cast<char*>(host::MemAlloc(size_t(size > 0 ? size : 0) + 1));
  if (buffer == nullptr) {
    KordalGenComError(kOutOfMemory);
    return std::string();
  }
  const int n = size > 0 ? WideCharToMultiByte(CP_ACP, 0, bstr, units, buffer, size, nullptr, nullptr) : 0;
  std::string out(buffer, size_t(n > 0 ? n : 0));
  host::MemFree(buffer);
  return out;
}

std::string UnicodeToAnsi(LPCWSTR text, int count, int32_t* bytes) {
  int size = kShortNameBuffer;
  if (count == -1) {
    size = text != nullptr ? WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr) : 0;
    if (bytes != nullptr) *bytes = size;
  }
  // A longer name gets a buffer of its size rather than being cut or overrunning the 66 bytes.
  const int capacity = size > kShortNameBuffer ? size : kShortNameBuffer;
  char* buffer = static_cast<char*>(host::MemAlloc(size_t(capacity)));
  if (buffer == nullptr) {
    KordalGenComError(kOutOfMemory);
    return std::string();
  }
  std::memset(buffer, 0, size_t(capacity));
  const int n = text != nullptr ? WideCharToMultiByte(CP_ACP, 0, text, count, buffer, count == -1 ? size : capacity,
                                                      nullptr, nullptr)
                                : 0;
  if (bytes != nullptr) *bytes = n;
  // With count -1 the bytes end in the terminator, which the text leaves out.
  const int keep = count == -1 ? n - 1 : n;
  std::string out(buffer, size_t(keep > 0 ? keep : 0));
  host::MemFree(buffer);
  return out;
}

namespace {

BSTR* BstrVariable(const host::Usual& v) {
  const host::Usual& d = v.Deref();
  return d.Is(host::Tag::Ptr) ? static_cast<BSTR*>(d.GetPtr()) : nullptr;
}

}  // namespace

void RegisterBstrText() {
  host::Def("KordalString2BSTR", [](host::Args a) {
    const host::Usual& s = a.At(0);
    BSTR b = KordalString2BSTR(s.IsString() ? s.GetString() : std::string_view());
    if (BSTR* target = BstrVariable(a.At(1)))
      *target = b;
    else
      SysFreeString(b);
  });
  host::Def("KordalBSTR2String", [](host::Args a) {
    const host::Usual& b = a.At(0);
    BSTR bstr = b.Is(host::Tag::Ptr) ? static_cast<BSTR>(b.GetPtr()) : nullptr;
    a.Set(1, host::Usual(KordalBSTR2String(bstr)));
  });
  host::Def("UnicodeToAnsi", [](host::Args a) {
    const host::Usual& t = a.At(0);
    LPCWSTR text = t.Is(host::Tag::Ptr) ? static_cast<LPCWSTR>(t.GetPtr()) : nullptr;
    const host::Usual& c = a.At(2);
    const int count = c.IsNumeric() ? static_cast<int>(c.ToInt64()) : -1;
    int32_t bytes = 0;
    std::string s = UnicodeToAnsi(text, count, &bytes);
    a.Set(1, host::Usual(s));
    a.Set(3, host::Usual(bytes));
  });
}

}  // namespace kordal
