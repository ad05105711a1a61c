// `Ansi` (UTF-16 to ANSI) and `Unicode` (ANSI to UTF-16) buffers with their finalisers, and
// their declaration to the host runtime.
#include "kordal/base/text_buffers.h"

#include <string>

#include <host/builder.h>
#include <host/memory.h>

#include "kordal/base/ole_error.h"

namespace kordal {
namespace {

// Size of the buffer `Ansi` takes when the caller gives no length.
inline constexpr int kAnsiDefaultSize = 255;

}  // namespace

// Unpacks the host arguments. The text counts only when it is tagged PTR, and is null otherwise.
// The length is used only when lengthGiven is the logical true. A nil or non-numeric length
// becomes -1, which makes the conversion run up to the NUL.
void Ansi::Init(const host::Usual& text, const host::Usual& lengthGiven, const host::Usual& length) {
  const host::Usual& t = text.Deref();
  LPCWSTR p = t.Is(host::Tag::Ptr) ? static_cast<LPCWSTR>(t.GetPtr()) : nullptr;
  const bool given = lengthGiven.Deref().IsLogic() && lengthGiven.Deref().GetLogic();
  const host::Usual& l = length.Deref();
  Init(p, given, l.IsNumeric() ? static_cast<int>(l.ToInt64()) : -1);
}

// Axit first drops any buffer from an earlier Init. Without a given length the buffer is a fixed
// 255 bytes. With one, a first call with no output only measures: L"abc" with length -1 needs 4
// bytes, the NUL included, so 5 are allocated.
void Ansi::Init(LPCWSTR text, bool lengthGiven, int length) {
  Axit();
  int size = kAnsiDefaultSize;
  if (lengthGiven)
    size = text != nullptr ? WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr) : 0;
  if (size < 0) size = 0;
  char* buffer = buffer_.Allocate(this, size_t(size) + 1);
  if (buffer == nullptr) {
    KordalGenComError(kOutOfMemory);
    return;
  }
  // length_ is the number of bytes written, the NUL included when the length was -1. It is 0 with
  // no text, and also when the conversion does not fit the buffer.
  length_ =
      text != nullptr && size > 0 ? WideCharToMultiByte(CP_ACP, 0, text, length, buffer, size, nullptr, nullptr) : 0;
}

void Ansi::Axit() {
  if (buffer_.Free(this)) length_ = 0;
}

void Unicode::Init(const host::Usual& text) {
  const host::Usual& t = text.Deref();
  Init(t.IsString() ? t.GetString() : std::string_view());
}

void Unicode::Init(std::string_view text) {
  Axit();
  // An ANSI byte gives at most one UTF-16 unit, and the terminator needs one more: "abc" takes 8
  // bytes, room for 4 units.
  const size_t bytes = 2 * text.size() + 2;
  WCHAR* buffer = buffer_.Allocate(this, bytes);
  if (buffer == nullptr) {
    KordalGenComError(kOutOfMemory);
    return;
  }
  // The conversion stops at the first NUL, as the source length -1 says.
  const std::string z(text);
  length_ = MultiByteToWideChar(CP_ACP, 0, z.c_str(), -1, buffer, static_cast<int>(text.size() + 1));
}

void Unicode::Axit() {
  if (buffer_.Free(this)) length_ = 0;
}

void RegisterTextBuffers() {
  host::ClassDef<Ansi>("Ansi")
      .Init([](Ansi& a, host::Args args) { a.Init(args[0], args[1], args[2]); })
      .Method("SLen", [](Ansi& a) { return a.SLen(); })
      .Method("Str", [](Ansi& a) { return host::Usual::Psz(a.Str()); })
      .Axit([](Ansi& a) { a.Axit(); });
  host::ClassDef<Unicode>("Unicode")
      .Init([](Unicode& u, host::Args args) { u.Init(args[0]); })
      .Method("Str", [](Unicode& u) { return host::Usual::Ptr(const_cast<WCHAR*>(u.Str())); })
      .Method("SLen", [](Unicode& u) { return u.SLen(); })
      .Axit([](Unicode& u) { u.Axit(); });
}

}  // namespace kordal
