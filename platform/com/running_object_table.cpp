// The running object table, one per process and safe for any thread: IRunningObjectTable
// over a list of registrations, its moniker enumerator, and OLE Automation's
// RegisterActiveObject / RevokeActiveObject / GetActiveObject, which name an object by its
// CLSID with the item moniker "!{clsid}". A strong registration holds a reference on the
// object; a weak one (ACTIVEOBJECT_WEAK) does not, so the object must revoke itself before
// it goes.
#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "../base/com_object.h"
#include "com_internal.h"
#include "combaseapi.h"
#include "kpguids.h"
#include "base/entry_guard.h"
#include "base/ascii.h"

#ifndef MK_S_REDUCED_TO_SELF
// Defined here only when the headers lack it; Reduce returns it to say the moniker is already as
// simple as it gets.
#define MK_S_REDUCED_TO_SELF ((HRESULT)0x000401E2L)
#endif
#ifndef MK_S_MONIKERALREADYREGISTERED
// Register returns this success code when an equal moniker is already filed; the new registration
// is still added.
#define MK_S_MONIKERALREADYREGISTERED ((HRESULT)0x000401E7L)
#endif

namespace {

// ASCII letters are folded and other characters must match exactly, so GUID hex digits in either
// case compare equal.
bool SameTextIgnoringCase(const char16_t* a, const char16_t* b) {
  return kp::AsciiEqualIgnoringCase(std::u16string_view(a), std::u16string_view(b));
}

// Two monikers name the same object when the first says so.
bool SameMoniker(IMoniker* a, IMoniker* b) { return a == b || a->IsEqual(b) == S_OK; }

// The item moniker "!{clsid}" RegisterActiveObject files an object under. It can name and
// compare itself; binding goes through the table.
class ActiveObjectMoniker final : public kp::ComObject<ActiveObjectMoniker, IMoniker> {
 public:
  // name_ is "!" followed by the braced GUID text, for example "!{" plus 36 characters plus "}".
  // IsEqual, Hash and GetDisplayName all work from this string.
  explicit ActiveObjectMoniker(REFCLSID clsid) : name_(u"!" + kp::com::Widen(kp::com::GuidText(clsid))) {}

  // Besides IMoniker, the object also answers for IPersist and IPersistStream, whose methods here
  // are stubs: all give E_NOTIMPL except IsDirty, which gives S_FALSE.
  static bool AlsoAnswers(REFIID riid) { return riid == IID_IPersist || riid == IID_IPersistStream; }
  HRESULT GetClassID(CLSID*) override { return E_NOTIMPL; }
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Load(IStream*) override { return E_NOTIMPL; }
  HRESULT Save(IStream*, BOOL) override { return E_NOTIMPL; }
  HRESULT GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
  // Looks this moniker up in the process table, then queries the found object for riid. The
  // table's reference is dropped after the query, so the caller holds only the queried one. An
  // unregistered CLSID fails with the table's MK_E_UNAVAILABLE.
  HRESULT BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    IUnknown* object = nullptr;
    HRESULT hr = kp::com::RunningObjectTable()->GetObject(this, &object);
    if (FAILED(hr)) return hr;
    hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  }
  HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID, void** ppv) override {
    if (ppv) *ppv = nullptr;
    return E_NOTIMPL;
  }
  // Gives back itself with an added reference, since nothing simpler names the object.
  HRESULT Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker** ppmkReduced) override {
    if (!ppmkReduced) return E_POINTER;
    AddRef();
    *ppmkReduced = this;
    return MK_S_REDUCED_TO_SELF;
  }
  HRESULT ComposeWith(IMoniker*, BOOL, IMoniker** ppmk) override {
    if (ppmk) *ppmk = nullptr;
    return E_NOTIMPL;
  }
  HRESULT Enum(BOOL, IEnumMoniker** ppenum) override {
    if (!ppenum) return E_POINTER;
    *ppenum = nullptr;  // a simple moniker has nothing to enumerate
    return S_OK;
  }
  // Equality is by display text, compared without case, so any moniker whose display name is the
  // same "!{clsid}" text counts as equal. A moniker that cannot give its name is simply unequal.
  HRESULT IsEqual(IMoniker* other) override {
    if (!other) return E_INVALIDARG;
    if (other == this) return S_OK;
    LPOLESTR otherName = nullptr;
    if (FAILED(other->GetDisplayName(nullptr, nullptr, &otherName)) || !otherName) return S_FALSE;
    bool same = SameTextIgnoringCase(otherName, name_.c_str());
    CoTaskMemFree(otherName);
    return same ? S_OK : S_FALSE;
  }
  // Lowercase ASCII is raised before mixing so that names IsEqual treats as equal hash alike; the
  // DWORD wraps modulo 2^32. For "!a": h = 0*31+33 = 33, then 33*31+65 = 1088.
  HRESULT Hash(DWORD* pdwHash) override {
    if (!pdwHash) return E_POINTER;
    DWORD h = 0;
    for (char16_t c : name_) h = h * 31 + ((c >= u'a' && c <= u'z') ? c - 32 : c);
    *pdwHash = h;
    return S_OK;
  }
  // Running and change time are both answered by the process table, looking up this moniker.
  HRESULT IsRunning(IBindCtx*, IMoniker*, IMoniker*) override { return kp::com::RunningObjectTable()->IsRunning(this); }
  HRESULT GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME* pFileTime) override {
    return kp::com::RunningObjectTable()->GetTimeOfLastChange(this, pFileTime);
  }
  HRESULT Inverse(IMoniker** ppmk) override {
    if (ppmk) *ppmk = nullptr;
    return E_NOTIMPL;
  }
  HRESULT CommonPrefixWith(IMoniker*, IMoniker** ppmk) override {
    if (ppmk) *ppmk = nullptr;
    return E_NOTIMPL;
  }
  HRESULT RelativePathTo(IMoniker*, IMoniker** ppmk) override {
    if (ppmk) *ppmk = nullptr;
    return E_NOTIMPL;
  }
  // The caller owns the returned copy and frees it with CoTaskMemFree, as IsEqual does with the
  // other moniker's name.
  HRESULT GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* ppszDisplayName) override {
    if (!ppszDisplayName) return E_POINTER;
    *ppszDisplayName = kp::com::TaskString(name_);
    return *ppszDisplayName ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG* pchEaten, IMoniker** ppmkOut) override {
    if (pchEaten) *pchEaten = 0;
    if (ppmkOut) *ppmkOut = nullptr;
    return E_NOTIMPL;
  }
  HRESULT IsSystemMoniker(DWORD* pdwMksys) override {
    if (!pdwMksys) return E_POINTER;
    *pdwMksys = MKSYS_ITEMMONIKER;
    return S_OK;
  }

 private:
  std::u16string name_;
};

// One counted reference to a moniker: taken over when made from a pointer, added by a copy,
// given back by the destructor.
class MonikerRef {
 public:
  // Adopts the pointer without AddRef. A move leaves the source null, so its destructor releases
  // nothing; copying assumes a non-null pointer.
  explicit MonikerRef(IMoniker* adopted) noexcept : m_(adopted) {}
  MonikerRef(const MonikerRef& other) noexcept : m_(other.m_) { m_->AddRef(); }
  MonikerRef(MonikerRef&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
  MonikerRef& operator=(const MonikerRef&) = delete;
  ~MonikerRef() {
    if (m_) m_->Release();
  }
  IMoniker* get() const noexcept { return m_; }

 private:
  IMoniker* m_;
};

// Copy policy for the enumerator: each moniker handed out carries an added reference that the
// receiver must release; Free releases it and nulls the slot.
struct MonikerCopy {
  static HRESULT Copy(const MonikerRef& from, IMoniker** to) {
    *to = from.get();
    (*to)->AddRef();
    return S_OK;
  }
  static void Free(IMoniker** item) {
    (*item)->Release();
    *item = nullptr;
  }
};

// A snapshot of the running monikers; the snapshot holds one reference to each.
using MonikerEnumerator =
    kp::SnapshotEnumerator<IEnumMoniker, IMoniker*, MonikerRef, MonikerCopy, kp::GenericEnumCodes>;

// cookie is never 0; moniker always carries a reference the table owns; changed is set at Register
// and replaced by NoteChangeTime.
struct Registration {
  DWORD cookie;
  IUnknown* object;  // referenced only when strong
  IMoniker* moniker;
  bool strong;
  FILETIME changed;
};

class RunningObjectTableImpl final : public IRunningObjectTable {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IRunningObjectTable) {
      *ppv = static_cast<IRunningObjectTable*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // One table for the whole process, never freed.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  // Only the keep-alive and any-client flags are accepted, and only keep-alive changes behaviour,
  // making the registration strong. An equal moniker does not block the registration; both entries
  // stay, and lookups return the earlier one.
  HRESULT Register(DWORD grfFlags, IUnknown* punkObject, IMoniker* pmkObjectName, DWORD* pdwRegister) override {
    try {
      if (pdwRegister) *pdwRegister = 0;
      if (!punkObject || !pmkObjectName || !pdwRegister) return E_INVALIDARG;
      if (grfFlags & ~static_cast<DWORD>(ROTFLAGS_REGISTRATIONKEEPSALIVE | ROTFLAGS_ALLOWANYCLIENT))
        return E_INVALIDARG;
      // Every snapshot reference is released, even after a duplicate is found; the guard only
      // skips further IsEqual calls.
      std::vector<IMoniker*> existing = Snapshot();
      bool duplicate = false;
      for (IMoniker* m : existing) {
        if (!duplicate && SameMoniker(pmkObjectName, m)) duplicate = true;
        m->Release();
      }
      bool strong = (grfFlags & ROTFLAGS_REGISTRATIONKEEPSALIVE) != 0;
      pmkObjectName->AddRef();
      if (strong) punkObject->AddRef();
      {
        std::lock_guard<std::mutex> guard(lock_);
        // Cookies start at 1 and skip 0 when the counter wraps past 0xFFFFFFFF, so 0 stays the "no
        // registration" value written on failure.
        DWORD cookie = nextCookie_++;
        if (nextCookie_ == 0) nextCookie_ = 1;
        entries_.push_back({cookie, punkObject, pmkObjectName, strong, Now()});
        *pdwRegister = cookie;
      }
      return duplicate ? MK_S_MONIKERALREADYREGISTERED : S_OK;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }

  // The entry is copied and erased under the lock. An unknown cookie, 0 included, gives
  // E_INVALIDARG.
  HRESULT Revoke(DWORD dwRegister) override {
    Registration removed{};
    bool found = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->cookie != dwRegister) continue;
        removed = *it;
        entries_.erase(it);
        found = true;
        break;
      }
    }
    if (!found) return E_INVALIDARG;
    // Outside the lock: a final Release may revoke or register other entries.
    if (removed.strong) removed.object->Release();
    removed.moniker->Release();
    return S_OK;
  }

  // Any lookup failure is reported as S_FALSE, not passed on; the reference Find added is dropped
  // at once.
  HRESULT IsRunning(IMoniker* pmkObjectName) override {
    if (!pmkObjectName) return E_INVALIDARG;
    IUnknown* object = nullptr;
    if (FAILED(Find(pmkObjectName, &object, nullptr))) return S_FALSE;
    object->Release();
    return S_OK;
  }

  // *ppunk is cleared before the moniker check, so every later failure leaves it null.
  HRESULT GetObject(IMoniker* pmkObjectName, IUnknown** ppunkObject) override {
    if (!ppunkObject) return E_INVALIDARG;
    *ppunkObject = nullptr;
    if (!pmkObjectName) return E_INVALIDARG;
    return Find(pmkObjectName, ppunkObject, nullptr);
  }

  // Stores the caller's time as given; an unknown cookie gives E_INVALIDARG.
  HRESULT NoteChangeTime(DWORD dwRegister, FILETIME* pfiletime) override {
    if (!pfiletime) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(lock_);
    for (Registration& entry : entries_) {
      if (entry.cookie != dwRegister) continue;
      entry.changed = *pfiletime;
      return S_OK;
    }
    return E_INVALIDARG;
  }

  // Find writes pfiletime only on a match, so on failure the caller's value is left as it was.
  HRESULT GetTimeOfLastChange(IMoniker* pmkObjectName, FILETIME* pfiletime) override {
    if (!pmkObjectName || !pfiletime) return E_INVALIDARG;
    IUnknown* object = nullptr;
    HRESULT hr = Find(pmkObjectName, &object, pfiletime);
    if (FAILED(hr)) return hr;
    object->Release();
    return S_OK;
  }

  // Snapshot's references pass to MonikerRef objects. If reserve throws, they are released before
  // rethrowing. After it succeeds, emplace_back cannot reallocate and the constructor is noexcept,
  // so no reference can leak in the loop.
  HRESULT EnumRunning(IEnumMoniker** ppenumMoniker) override {
    if (!ppenumMoniker) return E_INVALIDARG;
    *ppenumMoniker = nullptr;
    try {
      auto items = std::make_shared<std::vector<MonikerRef>>();
      std::vector<IMoniker*> monikers = Snapshot();
      try {
        items->reserve(monikers.size());
      } catch (...) {
        for (IMoniker* m : monikers) m->Release();
        throw;
      }
      for (IMoniker* m : monikers) items->emplace_back(m);  // takes over Snapshot's references
      *ppenumMoniker = new MonikerEnumerator(std::move(items), 0);
      return S_OK;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }

 private:
  // 116444736000000000 is the number of 100-ns intervals from 1601 to 1970, added to the Unix
  // time. For tv_sec 1 and tv_nsec 500 the result is 10000005 plus that offset, split into low and
  // high DWORDs.
  static FILETIME Now() {
    // 100-ns intervals since 1601-01-01, from the system clock.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    ULONGLONG ticks = static_cast<ULONGLONG>(ts.tv_sec) * 10000000ULL + static_cast<ULONGLONG>(ts.tv_nsec) / 100 +
                      116444736000000000ULL;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  }

  // Monikers are compared outside the lock (IsEqual may call anything); each comes with a
  // reference of its own.
  std::vector<IMoniker*> Snapshot() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<IMoniker*> out;
    out.reserve(entries_.size());
    for (const Registration& entry : entries_) {
      entry.moniker->AddRef();
      out.push_back(entry.moniker);
    }
    return out;
  }

  // IsEqual runs outside the lock on a snapshot. The entry is then found again by moniker pointer
  // under the lock. The snapshot reference keeps the matched moniker alive, so its address cannot
  // be reused in between. If the entry was revoked meanwhile, the result is MK_E_UNAVAILABLE. Weak
  // entries get an AddRef too, which relies on their objects revoking before they go.
  HRESULT Find(IMoniker* name, IUnknown** object, FILETIME* changed) {
    std::vector<IMoniker*> monikers = Snapshot();
    IMoniker* match = nullptr;
    for (IMoniker* m : monikers)
      if (!match && SameMoniker(name, m)) match = m;
    HRESULT hr = MK_E_UNAVAILABLE;
    if (match) {
      std::lock_guard<std::mutex> guard(lock_);
      for (const Registration& entry : entries_) {
        if (entry.moniker != match) continue;
        entry.object->AddRef();
        *object = entry.object;
        if (changed) *changed = entry.changed;
        hr = S_OK;
        break;
      }
    }
    for (IMoniker* m : monikers) m->Release();
    return hr;
  }

  // lock_ guards entries_ and nextCookie_; it is never held while calling into monikers or
  // objects.
  std::mutex lock_;
  std::vector<Registration> entries_;
  DWORD nextCookie_ = 1;
};

}  // namespace

namespace kp::com {

// Made on first call and never deleted; a function-local static is initialised once even under
// concurrent first calls.
IRunningObjectTable* RunningObjectTable() {
  static RunningObjectTableImpl* table = new RunningObjectTableImpl;
  return table;
}

}  // namespace kp::com

// No AddRef is needed, as the table's AddRef and Release do nothing. reserved must be 0.
WINOLEAPI GetRunningObjectTable(DWORD reserved, LPRUNNINGOBJECTTABLE* pprot) {
  if (!pprot) return E_INVALIDARG;
  *pprot = nullptr;
  if (reserved != 0) return E_INVALIDARG;
  HRESULT hr = kp::com::RequireApartment();
  if (FAILED(hr)) return hr;
  *pprot = kp::com::RunningObjectTable();
  return S_OK;
}

// ACTIVEOBJECT_WEAK maps to no flags, giving a weak registration; otherwise keep-alive makes it
// strong. Register takes its own moniker reference, so this function's reference is released right
// after.
WINOLEAPI RegisterActiveObject(IUnknown* punk, REFCLSID rclsid, DWORD dwFlags, DWORD* pdwRegister) {
  return kp::Guarded([&]() -> HRESULT {
    if (pdwRegister) *pdwRegister = 0;
    if (!punk || !pdwRegister) return E_INVALIDARG;
    HRESULT hr = kp::com::RequireApartment();
    if (FAILED(hr)) return hr;
    auto* moniker = new ActiveObjectMoniker(rclsid);
    DWORD flags = (dwFlags & ACTIVEOBJECT_WEAK) ? 0 : ROTFLAGS_REGISTRATIONKEEPSALIVE;
    hr = kp::com::RunningObjectTable()->Register(flags, punk, moniker, pdwRegister);
    moniker->Release();
    return hr;
  });
}

// The reserved pointer is ignored; the cookie goes straight to Revoke.
WINOLEAPI RevokeActiveObject(DWORD dwRegister, void*) {
  HRESULT hr = kp::com::RequireApartment();
  if (FAILED(hr)) return hr;
  return kp::com::RunningObjectTable()->Revoke(dwRegister);
}

// A fresh "!{clsid}" moniker is matched through its own IsEqual, so any registered moniker with
// the same display text, in any case, is found.
WINOLEAPI GetActiveObject(REFCLSID rclsid, void*, IUnknown** ppunk) {
  return kp::Guarded([&]() -> HRESULT {
    if (!ppunk) return E_INVALIDARG;
    *ppunk = nullptr;
    HRESULT hr = kp::com::RequireApartment();
    if (FAILED(hr)) return hr;
    auto* moniker = new ActiveObjectMoniker(rclsid);
    hr = kp::com::RunningObjectTable()->GetObject(moniker, ppunk);
    moniker->Release();
    return hr;
  });
}
