// Object creation and binding: `KordalCLSIDFromProgID`, `KordalCreateObject`, `KordalGetObject`,
// `KordalCoCreateInstanceEX` and `_KordalCoCreateInstanceEx`, as C++ functions and host functions.
//
// Contract: nothing is raised by these functions themselves (conversions and constructors they
// call raise as usual); they return the deciding HRESULT and leave the caller's variables alone on
// failure. Lock 10 serialises KordalCreateObject and KordalGetObject. A remote server name is
// passed to the platform as given; the platform answers for it. Credentials are copied into
// buffers that are wiped before they are freed.
#include "kordal/dispatch/object_creation.h"

#include <string>
#include <vector>

#include <host/builder.h>
#include <host/class.h>
#include <host/error.h>
#include <host/late_binding.h>
#include <host/symbol.h>
#include <objbase.h>
#include <oleauto.h>

#include "kordal/base/library_locks.h"
#include "kordal/base/text_buffers.h"
#include "kordal/convert/value_conversion.h"
#include "kordal/ids/guid.h"
#include "kordal/ids/interface_table.h"
#include "kordal/object_creation.h"
#include "kordal/objects/com_interface.h"

namespace kordal {
namespace {

// UTF-16 text of an ANSI string, up to its first NUL.
std::u16string Wide(std::string_view text) {
  // The text is copied out before Axit finishes the helper object; a null Str() gives an empty
  // string.
  host::Ref<Unicode> u = host::New<Unicode>();
  u->Init(text);
  std::u16string out = u->Str() != nullptr ? std::u16string(u->Str()) : std::u16string();
  u->Axit();
  return out;
}

HRESULT ClsidOfProgId(std::string_view progId, GUID* clsid) {
  const std::u16string wide = Wide(progId);
  return CLSIDFromProgID(wide.c_str(), clsid);
}

// Bytes that held a secret, wiped so that the optimiser cannot drop it.
void Wipe(std::string& s) noexcept {
  // Writing through volatile keeps the zeroing from being dropped as a dead store before the
  // clear.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// Any value that is not text counts as empty text.
std::string_view TextOr(const host::Usual& v) { return v.IsString() ? v.GetString() : std::string_view(); }

}  // namespace

HRESULT KordalCLSIDFromProgID(std::string_view progId, host::Usual* clsid) {
  GUID value{};
  const HRESULT hr = ClsidOfProgId(progId, &value);
  // Whenever a pointer is given, it is always set: to the CLSID on success, or to a NULLGUID
  // object on failure.
  if (clsid != nullptr) *clsid = SUCCEEDED(hr) ? NewGuidObject("CLSID", value) : NewGuidObject("NULLGUID", GUID{});
  return hr;
}

HRESULT KordalCreateObject(std::string_view progId, host::Usual* object) {
  // Lock 10 is held across the ProgID lookup and the COM creation.
  LibraryLockGuard lock(kLockRemoteCreation);
  GUID clsid{};
  HRESULT hr = ClsidOfProgId(progId, &clsid);
  if (FAILED(hr)) return hr;
  void* pointer = nullptr;
  // CLSCTX_SERVER lets COM choose an in-process, local or remote server; only IDispatch is
  // requested.
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, IID_IDispatch, &pointer);
  if (FAILED(hr)) return hr;
  if (pointer == nullptr) return E_POINTER;
  // The proxy takes over the reference CoCreateInstance returned.
  host::Usual proxy = CreateIDispatch(static_cast<IDispatch*>(pointer));
  // If the host proxy cannot be made, the reference COM returned is released here, since nothing
  // else holds it.
  if (!proxy.IsObject()) {
    static_cast<IUnknown*>(pointer)->Release();
    return E_FAIL;
  }
  if (object != nullptr) *object = proxy;
  return hr;
}

HRESULT KordalGetObject(std::string_view progId, host::Usual* object) {
  LibraryLockGuard lock(kLockRemoteCreation);
  GUID clsid{};
  HRESULT hr = ClsidOfProgId(progId, &clsid);
  if (FAILED(hr)) return hr;
  IUnknown* unknown = nullptr;
  hr = GetActiveObject(clsid, nullptr, &unknown);
  if (FAILED(hr)) return hr;
  if (unknown == nullptr) return E_POINTER;
  host::Usual arg = host::Usual::Ptr(unknown);
  // The raw IUnknown is wrapped in a host IUnknown_ so that IDispatch_ can be obtained through the
  // host's QueryInterface.
  host::Usual wrapper = host::CreateInstance(host::Sym("IUnknown_"), host::Args(&arg, 1));
  auto* iface = host::ObjectAs<IUnknown_>(wrapper);
  if (iface == nullptr) {
    unknown->Release();
    return E_FAIL;
  }
  host::Usual dispatch;
  hr = iface->HostQueryInterface(host::Usual(host::Sym("IDispatch_")), &dispatch);
  if (SUCCEEDED(hr)) {
    // On success the IUnknown_ wrapper's reference is dropped and only the IDispatch_ result is
    // handed out.
    iface->HostRelease();
    if (object != nullptr) *object = dispatch;
  }
  return hr;
}

HRESULT CoCreateInstanceExInto(const GUID& clsid, std::string_view server, host::Array& objects,
                               const host::Array& interfaces, std::string_view user, std::string_view domain,
                               std::string_view password) {
  const size_t n = objects.Len();
  // Every requested object needs an interface name, and the count is capped by
  // kMaxRequestedInterfaces.
  if (n == 0 || n != interfaces.Len() || n > kMaxRequestedInterfaces) return E_INVALIDARG;
  std::vector<GUID> iids(n);
  std::vector<MULTI_QI> results(n);
  for (size_t i = 0; i < n; ++i) {
    const host::Usual s = interfaces.Get(i + 1);
    // Each interface symbol must map to an IID. iids outlives the MULTI_QI entries that point into
    // it.
    if (!s.IsSymbol() || !IidOfInterfaceSymbol(s.GetSymbol(), &iids[i])) return E_INVALIDARG;
    results[i] = MULTI_QI{&iids[i], nullptr, S_OK};
  }
  COSERVERINFO info{};
  std::u16string serverName = Wide(server);
  // An empty server name leaves pwszName null, which COM takes as the local machine.
  if (!server.empty()) info.pwszName = serverName.data();
  // Copies are made so that the credentials can be wiped after the call.
  std::string userText(user), domainText(domain), passwordText(password);
  COAUTHIDENTITY identity{};
  COAUTHINFO auth{};
  if (!userText.empty()) {
    // The identity is ANSI, so the byte buffers are passed as given and the lengths are their
    // character counts.
    identity.User = reinterpret_cast<USHORT*>(userText.data());
    identity.UserLength = ULONG(userText.size());
    identity.Domain = reinterpret_cast<USHORT*>(domainText.data());
    identity.DomainLength = ULONG(domainText.size());
    identity.Password = reinterpret_cast<USHORT*>(passwordText.data());
    identity.PasswordLength = ULONG(passwordText.size());
    identity.Flags = 1;             // SEC_WINNT_AUTH_IDENTITY_ANSI
    auth.dwAuthnSvc = 10;           // RPC_C_AUTHN_WINNT
    auth.dwAuthzSvc = 0;            // RPC_C_AUTHZ_NONE
    auth.dwAuthnLevel = 2;          // RPC_C_AUTHN_LEVEL_CONNECT
    auth.dwImpersonationLevel = 3;  // RPC_C_IMP_LEVEL_IMPERSONATE
    auth.pAuthIdentityData = &identity;
    info.pAuthInfo = &auth;
  }
  const HRESULT hr = CoCreateInstanceEx(clsid, nullptr, CLSCTX_SERVER, &info, DWORD(n), results.data());
  // Wiped right after the call, before either return path.
  Wipe(passwordText);
  Wipe(userText);
  Wipe(domainText);
  if (FAILED(hr)) {
    // On overall failure, any interface COM did return is released, and objects is left as it was.
    for (auto& r : results)
      if (r.pItf != nullptr) r.pItf->Release();
    return hr;
  }
  for (size_t i = 0; i < n; ++i) {
    IUnknown* p = results[i].pItf;
    // A failed interface leaves a nil in its slot, while the overall HRESULT stays successful.
    if (p == nullptr || FAILED(results[i].hr)) {
      if (p != nullptr) p->Release();
      objects.Put(i + 1, host::Usual());
      continue;
    }
    host::Usual made;
    host::Usual arg = host::Usual::Ptr(p);
    const host::Symbol cls = interfaces.Get(i + 1).GetSymbol();
    // The wrapper class is the interface symbol itself, built with the raw pointer. A raised error
    // is raised again after made is reset.
    host::ProtectErrors([&] { made = host::CreateInstance(cls, host::Args(&arg, 1)); },
                        [&](const host::Usual& e) {
                          made = host::Usual();
                          host::Raise(e);
                        });
    // If no object was made, the pointer is released because no wrapper took it.
    if (!made.IsObject()) p->Release();
    objects.Put(i + 1, made);
  }
  return hr;
}

HRESULT KordalCoCreateInstanceEX(const host::Usual& cls, const host::Usual& server, host::Usual* objects,
                                 const host::Usual& interfaces, const host::Usual& user, const host::Usual& domain,
                                 const host::Usual& password) {
  static const host::Symbol kClsidClass = host::Sym("CLSID");
  static const host::Symbol kDispatchClass = host::Sym("IDispatch_");
  GUID clsid{};
  const host::Usual& c = cls.Deref();
  // The class can be a ProgID as text or a CLSID object; anything else is E_INVALIDARG.
  if (c.IsString()) {
    const HRESULT hr = ClsidOfProgId(c.GetString(), &clsid);
    if (FAILED(hr)) return hr;
  } else if (host::IsInstanceOf(c, kClsidClass) && GuidOf(c) != nullptr) {
    clsid = *GuidOf(c);
  } else {
    return E_INVALIDARG;
  }
  if (!server.Deref().IsString()) return E_INVALIDARG;
  if (objects == nullptr) return E_INVALIDARG;
  const host::Usual& o = objects->Deref();
  host::Array array;
  bool single = false;
  if (o.IsArray()) {
    array = o.GetArray();
  } else if (o.IsObject()) {
    // A single object becomes a one-element array, and it is replaced by the new object
    // afterwards.
    array = host::Array::Of({o});
    single = true;
  } else {
    return E_INVALIDARG;
  }
  const host::Usual& x = interfaces.Deref();
  host::Array names;
  // Interfaces can be an array, one symbol, or nil, which requests IDispatch_.
  if (x.IsArray())
    names = x.GetArray();
  else if (x.IsSymbol())
    names = host::Array::Of({x});
  else if (x.IsNil())
    names = host::Array::Of({host::Usual(kDispatchClass)});
  else
    return E_INVALIDARG;
  if (array.Len() != names.Len()) return E_INVALIDARG;
  const HRESULT hr = CoCreateInstanceExInto(clsid, server.Deref().GetString(), array, names, TextOr(user.Deref()),
                                            TextOr(domain.Deref()), TextOr(password.Deref()));
  // Only on success is the caller's single variable replaced. With an array, the elements were
  // already written in place.
  if (SUCCEEDED(hr) && single) objects->Target() = array.Get(1);
  return hr;
}

void RegisterObjectCreation() {
  using host::Args;
  using host::Usual;
  host::Def("KordalCLSIDFromProgID", [](Args a) -> Usual {
    Usual out;
    const HRESULT hr = KordalCLSIDFromProgID(TextOr(a.At(0)), &out);
    // The output is set even on failure, to the NULLGUID object.
    a.Set(1, out);
    return int32_t(hr);
  });
  host::Def("KordalCreateObject", [](Args a) -> Usual {
    Usual out;
    const HRESULT hr = KordalCreateObject(TextOr(a.At(0)), &out);
    if (SUCCEEDED(hr)) a.Set(1, out);
    return int32_t(hr);
  });
  host::Def("KordalGetObject", [](Args a) -> Usual {
    Usual out;
    const HRESULT hr = KordalGetObject(TextOr(a.At(0)), &out);
    if (SUCCEEDED(hr)) a.Set(1, out);
    return int32_t(hr);
  });
  host::Def("KordalCoCreateInstanceEX", [](Args a) -> Usual {
    // A copy, so the host argument changes only on success.
    Usual objects = a.At(2);
    const HRESULT hr = KordalCoCreateInstanceEX(a.At(0), a.At(1), &objects, a.At(3), a.At(4), a.At(5), a.At(6));
    if (SUCCEEDED(hr)) a.Set(2, objects);
    return int32_t(hr);
  });
  host::Def("_KordalCoCreateInstanceEx", [](Args a) -> Usual {
    // This form takes only a CLSID object and arrays, and it writes the made objects into the
    // given array in place.
    const GUID* clsid = host::IsInstanceOf(a.At(0), host::Sym("CLSID")) ? GuidOf(a.At(0)) : nullptr;
    host::Array objects = a.At(2).GetArray();
    host::Array names = a.At(3).GetArray();
    if (clsid == nullptr || !a.At(1).IsString() || objects.IsNull() || names.IsNull()) return int32_t(E_INVALIDARG);
    return int32_t(CoCreateInstanceExInto(*clsid, a.At(1).GetString(), objects, names, TextOr(a.At(4)), TextOr(a.At(5)),
                                          TextOr(a.At(6))));
  });
}

}  // namespace kordal
