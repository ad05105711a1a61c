// Registry reads under HKEY_CLASSES_ROOT (cached per thread, validated by the registry's change
// stamp) and the text conversions the COM runtime needs: GUID text both ways, UTF-16 <-> UTF-8
// and task-allocated copies for callers.
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "com_internal.h"
#include "combaseapi.h"
#include "winreg.h"
#include "base/ascii.h"

namespace kp::registry {
bool RegistryChangeStamp(uint64_t stamp[3]);  // platform/registry/registry.cpp
}  // namespace kp::registry

namespace kp::com {

std::string GuidText(const GUID& guid) {
  OLECHAR buffer[40];
  int n = StringFromGUID2(guid, buffer, 40);
  return n > 0 ? Narrow(buffer) : std::string();
}

bool ParseGuidText(std::string_view text, GUID* guid) {
  // The braced form is exactly 38 characters; anything else is refused before parsing.
  if (text.size() != 38 || text.front() != '{') return false;
  std::u16string wide = Widen(text);
  GUID parsed;
  if (FAILED(IIDFromString(wide.c_str(), &parsed))) return false;
  *guid = parsed;
  return true;
}

std::string Narrow(const char16_t* text) {
  std::string out;
  if (!text) return out;
  for (const char16_t* p = text; *p; ++p) {
    char32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone surrogate has no UTF-8 form
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Widen(std::string_view text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    char32_t c;
    size_t extra;
    if (b < 0x80) {
      c = b;
      extra = 0;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      extra = 3;
    } else {
      // Not UTF-8: the byte is taken as Windows-1252's Latin-1 range.
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    bool ok = true;
    for (size_t k = 1; k <= extra; ++k) {
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (!ok) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    i += extra + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

LPOLESTR TaskString(std::u16string_view text) {
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size() * sizeof(OLECHAR));
  out[text.size()] = 0;
  return out;
}

// ---- the activation cache ----------------------------------------------------------------------
// Activation reads a handful of HKEY_CLASSES_ROOT values (ProgID -> CLSID, CurVer,
// InprocServer32 and its ThreadingModel, LocalServer32) on every CoCreateInstance; each read is
// an open, a query and a close of the registry. Each thread keeps what it read, with the
// registry's change stamp at the time; when the stamp has moved (a commit by any connection,
// in this process or another) the whole cache is dropped, so a registration made elsewhere is
// seen by the next activation. Without a stamp (registry unavailable) nothing is cached.

namespace {

constexpr size_t kMaxCachedReads = 4096;  // per thread; dropped all at once when full

struct CachedRead {
  RegRead result = RegRead::NoKey;
  std::string text;
  DWORD type = 0;
};

struct ActivationCache {
  uint64_t stamp[3] = {};
  bool valid = false;
  std::unordered_map<std::string, CachedRead> reads;
  std::unordered_map<std::string, bool> keys;
};

ActivationCache& ThreadCache() {
  thread_local ActivationCache cache;
  return cache;
}

// The cache, current for the registry as it is now; null when the registry gives no stamp.
ActivationCache* CurrentCache() {
  ActivationCache& cache = ThreadCache();
  uint64_t now[3];
  if (!kp::registry::RegistryChangeStamp(now)) {
    cache.valid = false;
    cache.reads.clear();
    cache.keys.clear();
    return nullptr;
  }
  if (!cache.valid || std::memcmp(now, cache.stamp, sizeof now) != 0 ||
      cache.reads.size() + cache.keys.size() >= kMaxCachedReads) {
    cache.reads.clear();
    cache.keys.clear();
    std::memcpy(cache.stamp, now, sizeof now);
    cache.valid = true;
  }
  return &cache;
}

// Registry names compare without regard to case: the cache keys are folded.
std::string CacheKey(const std::string& subKey, const char* valueName) {
  std::string key = subKey;
  key += '\0';
  if (valueName) key += valueName;
  for (char& c : key) c = kp::AsciiUpper(c);
  return key;
}

RegRead ReadUncached(const std::string& subKey, const char* valueName, std::string* text, DWORD* type) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return RegRead::NoKey;
  RegRead result = RegRead::NoValue;
  DWORD valueType = 0, size = 0;
  if (RegQueryValueExA(key, valueName, nullptr, &valueType, nullptr, &size) == ERROR_SUCCESS &&
      (valueType == REG_SZ || valueType == REG_EXPAND_SZ)) {
    std::vector<BYTE> buffer(size + 1, 0);
    DWORD got = size;
    if (RegQueryValueExA(key, valueName, nullptr, &valueType, buffer.data(), &got) == ERROR_SUCCESS) {
      size_t length = 0;
      while (length < got && buffer[length] != 0) ++length;
      text->assign(reinterpret_cast<const char*>(buffer.data()), length);
      if (type) *type = valueType;
      result = RegRead::Found;
    }
  }
  RegCloseKey(key);
  return result;
}

bool KeyExistsUncached(const std::string& subKey) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

}  // namespace

RegRead ReadClassesRootText(const std::string& subKey, const char* valueName, std::string* text, DWORD* type) {
  ActivationCache* cache = CurrentCache();
  if (!cache) return ReadUncached(subKey, valueName, text, type);
  const std::string key = CacheKey(subKey, valueName);
  auto hit = cache->reads.find(key);
  if (hit == cache->reads.end()) {
    CachedRead read;
    read.result = ReadUncached(subKey, valueName, &read.text, &read.type);
    hit = cache->reads.emplace(key, std::move(read)).first;
  }
  if (hit->second.result == RegRead::Found) {
    *text = hit->second.text;
    if (type) *type = hit->second.type;
  }
  return hit->second.result;
}

bool ClassesRootKeyExists(const std::string& subKey) {
  ActivationCache* cache = CurrentCache();
  if (!cache) return KeyExistsUncached(subKey);
  const std::string key = CacheKey(subKey, nullptr);
  auto hit = cache->keys.find(key);
  if (hit == cache->keys.end()) hit = cache->keys.emplace(key, KeyExistsUncached(subKey)).first;
  return hit->second;
}

}  // namespace kp::com
