// Text: the string functions of the runtime and the text form of every value.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace host {
namespace {
std::atomic<char> g_decimalSep{'.'};

std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : "Inf";
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, res.ec == std::errc() ? res.ptr : buf);
  if (s == "-0") s = "0";
  char sep = g_decimalSep.load(std::memory_order_relaxed);
  if (sep != '.') {
    for (char& c : s)
      if (c == '.') c = sep;
  }
  return s;
}
}  // namespace

char SetDecimalSep(char sep) noexcept { return g_decimalSep.exchange(sep ? sep : '.'); }
char DecimalSep() noexcept { return g_decimalSep.load(); }

std::string_view TypeName(int32_t tag) noexcept {
  switch (tag & 0x7F) {
    case 0:
      return "NIL";
    case 1:
      return "LONG";
    case 2:
      return "DATE";
    case 3:
      return "FLOAT";
    case 5:
      return "ARRAY";
    case 6:
      return "OBJECT";
    case 7:
      return "STRING";
    case 8:
      return "LOGIC";
    case 9:
      return "CODEBLOCK";
    case 10:
      return "SYMBOL";
    case 11:
      return "BYTE";
    case 12:
      return "SHORT";
    case 13:
      return "WORD";
    case 14:
      return "DWORD";
    case 15:
      return "REAL4";
    case 16:
      return "REAL8";
    case 17:
      return "PSZ";
    case 18:
      return "PTR";
    default:
      return "UNKNOWN";
  }
}

std::string AsStringPlain(const Usual& v) {
  switch (v.GetTag()) {
    case Tag::Nil:
      return "NIL";
    case Tag::Long:
    case Tag::Short:
      return std::to_string(v.Deref().RawPayload().l);
    case Tag::Byte:
    case Tag::Word:
    case Tag::DWord:
      return std::to_string(v.Deref().RawPayload().dw);
    case Tag::Float:
    case Tag::Real8:
    case Tag::Real4:
      return FloatText(v.GetFloat());
    case Tag::Date:
      return DateText(v.GetDate());
    case Tag::String:
      return std::string(v.GetString());
    case Tag::Logic:
      return v.GetLogic() ? ".T." : ".F.";
    case Tag::Symbol:
      return std::string(Symbol2String(v.GetSymbol()));
    case Tag::Psz:
      return v.GetPsz() ? std::string(v.GetPsz()) : std::string();
    case Tag::Ptr: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%016llX",
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v.GetPtr())));
      return buf;
    }
    case Tag::Array:
      return "{[" + std::to_string(v.GetArray().Len()) + "]}";
    case Tag::CodeBlock:
      return "{|| }";
    case Tag::Object: {
      const Class* c = v.GetObject()->GetClass();
      return "{" + std::string(c ? c->NameText() : "OBJECT") + "}";
    }
  }
  return {};
}

std::string AsString(const Usual& v) {
  if (v.IsObject()) {
    Object* o = v.GetObject();
    const Class* c = o->GetClass();
    if (c) {
      Symbol as = detail::Known().asString;
      const detail::Resolved::Entry* e = detail::Resolve(c)->Find(as);
      if (e && ((e->method && e->method->visibility == Visibility::Exported) ||
                (e->access && e->access->visibility == Visibility::Exported))) {
        Usual r = e->method ? Send(v, as) : IVarGet(v, as);
        if (r.IsString()) return std::string(r.GetString());
        return AsStringPlain(r.IsObject() ? Usual(std::string_view("{" + std::string(c->NameText()) + "}")) : r);
      }
    }
  }
  return AsStringPlain(v);
}

size_t Len(const Usual& v) noexcept {
  switch (v.GetTag()) {
    case Tag::String:
      return v.GetString().size();
    case Tag::Psz:
      return v.GetPsz() ? std::strlen(v.GetPsz()) : 0;
    case Tag::Symbol:
      return Symbol2String(v.GetSymbol()).size();
    case Tag::Array:
      return v.GetArray().Len();
    default:
      return 0;
  }
}

std::string Upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiUpper(c);
  return r;
}

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiLower(c);
  return r;
}

std::string SubStr(std::string_view s, int64_t start, int64_t len) {
  int64_t n = int64_t(s.size());
  if (start < 0) start = n + start + 1;
  if (start < 1) start = 1;
  if (start > n || len == 0) return {};
  int64_t avail = n - start + 1;
  if (len < 0 || len > avail) len = avail;
  return std::string(s.substr(size_t(start - 1), size_t(len)));
}

std::string Left(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }
std::string Right(std::string_view s, size_t n) { return std::string(n >= s.size() ? s : s.substr(s.size() - n)); }

size_t At(std::string_view needle, std::string_view haystack) noexcept {
  if (needle.empty()) return 0;
  size_t p = haystack.find(needle);
  return p == std::string_view::npos ? 0 : p + 1;
}

size_t RAt(std::string_view needle, std::string_view haystack) noexcept {
  if (needle.empty()) return 0;
  size_t p = haystack.rfind(needle);
  return p == std::string_view::npos ? 0 : p + 1;
}

std::string Chr(uint32_t code) { return std::string(1, char(code & 0xFF)); }
uint32_t Asc(std::string_view s) noexcept { return s.empty() ? 0 : uint8_t(s[0]); }

std::string Trim(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && s[e - 1] == ' ') --e;
  return std::string(s.substr(0, e));
}

std::string AllTrim(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && s[b] == ' ') ++b;
  return Trim(s.substr(b));
}

Usual Val(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  size_t start = i;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  bool frac = false;
  char sep = g_decimalSep.load(std::memory_order_relaxed);
  if (i < s.size() && (s[i] == '.' || s[i] == sep)) {
    size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j > i + 1 || i > digits) {
      frac = true;
      i = j;
    }
  }
  if (i == digits) return Usual(int32_t(0));
  std::string num(s.substr(start, i - start));
  for (char& c : num)
    if (c == sep) c = '.';
  if (!frac) {
    int64_t v = 0;
    auto r = std::from_chars(num.data() + (num[0] == '+' ? 1 : 0), num.data() + num.size(), v);
    if (r.ec == std::errc()) return Usual(v);
  }
  double d = 0;
  std::from_chars(num.data() + (num[0] == '+' ? 1 : 0), num.data() + num.size(), d);
  return Usual(d);
}

}  // namespace host
