// `Ansi` and `Unicode`: text buffers between the ANSI code page (CP_ACP) and UTF-16. Each object
// owns one buffer outside the collected heap; its finaliser frees it. A caller that needs the
// text for one call only finalises the object right after (`Axit`), which frees the buffer at
// once and keeps the collector from finalising it again.
#pragma once

#include <cstdint>
#include <string_view>

#include <host/object.h>
#include <host/usual.h>
#include <winnls.h>

#include "kordal/base/finalised_block.h"

namespace kordal {

class Ansi : public host::Object {
 public:
  Ansi() = default;
  // text: UTF-16 text pointer (PTR). lengthGiven: LOGIC, otherwise FALSE. length: UTF-16 units,
  // nil or non-numeric -1 (NUL-terminated).
  void Init(const host::Usual& text, const host::Usual& lengthGiven, const host::Usual& length);
  void Init(LPCWSTR text, bool lengthGiven, int length);
  void Axit();

  int32_t SLen() const { return length_; }
  const char* Str() const { return buffer_.get(); }
  std::string_view Text() const {
    return buffer_ ? std::string_view(buffer_.get(), size_t(length_ > 0 ? length_ : 0)) : std::string_view();
  }

 private:
  FinalisedBlock<char> buffer_;
  int32_t length_ = 0;
};

class Unicode : public host::Object {
 public:
  Unicode() = default;
  // A STRING (anything else counts as ""), converted up to its first NUL.
  void Init(const host::Usual& text);
  void Init(std::string_view text);
  void Axit();

  LPCWSTR Str() const { return buffer_.get(); }
  int32_t SLen() const { return length_; }  // UTF-16 units written, terminator included

 private:
  FinalisedBlock<WCHAR> buffer_;
  int32_t length_ = 0;
};

}  // namespace kordal
