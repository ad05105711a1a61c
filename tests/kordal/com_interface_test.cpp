// Interface objects: the two reads from a pointer, the method tables by slot, IIDSym, the
// counting of an interface without a valid owner, client-side wrappers of a foreign pointer
// (exactly one release in total), InterfaceDef's argument forms, and the constructor's errors.
#include "kordal/objects/interface_def.h"
#include "object_model_fixture.h"

namespace {

using host::Usual;
using objtest::ObjectModel;

// A hand-written foreign COM object that counts what its clients do.
struct Foreign : IUnknown {
  int32_t count = 1;
  int32_t releases = 0;
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      *ppv = this;
      ++count;
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ULONG(++count); }
  ULONG Release() override {
    ++releases;
    return ULONG(--count);
  }
};

TEST_F(ObjectModel, PointerLeadsToObjectAndAssociateInTwoReads) {
  Usual assoc = host::CreateInstance("Widget");
  Usual with = host::CreateInstance("IUnknown_", Usual::Ptr(nullptr), Usual(), assoc);
  Usual without = host::CreateInstance("IUnknown_");
  auto* a = host::ObjectAs<kordal::AbstractCOMInterface>(with);
  auto* b = host::ObjectAs<kordal::AbstractCOMInterface>(without);
  EXPECT_EQ(kordal::KordalInterfaceObjectOf(a->InterfacePtr()), with.GetObject());
  EXPECT_EQ(kordal::KordalAssociateObjectOf(a->InterfacePtr()), assoc.GetObject());
  EXPECT_EQ(kordal::KordalAssociateObjectOf(b->InterfacePtr()), without.GetObject());
  EXPECT_EQ(host::CallFunction("_self", Usual::Ptr(a->InterfacePtr())).GetObject(), with.GetObject());
  EXPECT_EQ(host::CallFunction("_AssociateObject", Usual::Ptr(a->InterfacePtr())).GetObject(), assoc.GetObject());
  // Slots 1 to 3 are the IUnknown_ entry points.
  EXPECT_EQ(host::Send(with, "VTable", 1).GetPtr(), reinterpret_cast<void*>(&kordal::IUnknownQueryInterfaceEntry));
  EXPECT_EQ(host::Send(with, "VTable", 2).GetPtr(), reinterpret_cast<void*>(&kordal::IUnknownAddRefEntry));
  EXPECT_EQ(host::Send(with, "VTable", 3).GetPtr(), reinterpret_cast<void*>(&kordal::IUnknownReleaseEntry));
  EXPECT_EQ(host::Send(with, "VTable", 0).GetPtr(), nullptr);
  // Without an owner the object counts itself and answers for IUnknown and its own IID.
  auto* unk = static_cast<IUnknown*>(b->InterfacePtr());
  EXPECT_EQ(unk->AddRef(), 2u);
  void* p = nullptr;
  EXPECT_EQ(unk->QueryInterface(IID_IUnknown, &p), S_OK);
  EXPECT_EQ(p, unk);
  EXPECT_EQ(unk->QueryInterface(IID_IDispatch, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(unk->Release(), 2u);
  EXPECT_EQ(unk->Release(), 1u);
  EXPECT_EQ(unk->Release(), 0u);  // detached: roots released
  EXPECT_EQ(unk->Release(), 0u);  // never below 0
}

TEST_F(ObjectModel, IIDSymNamesTheIdentifierClass) {
  struct Case {
    const char* cls;
    const char* iidSym;
  } cases[] = {
      {"IUnknown_", "IIDIUnknown"}, {"IDispatch_", "IIDIDispatch"}, {"IExternalConnection", "IIDIExternalConnection"}};
  for (const Case& k : cases) {
    Usual o = host::CreateInstance(k.cls, Usual::Ptr(nullptr), Usual(), host::Sym("COMObject"));
    EXPECT_EQ(host::IVarGet(o, "IIDSym").GetSymbol(), host::Sym(k.iidSym)) << k.cls;
  }
}

TEST_F(ObjectModel, ClientSideWrapperReleasesExactlyOnce) {
  {
    Foreign f;
    {
      Usual w = host::CreateInstance("IUnknown_", Usual::Ptr(static_cast<IUnknown*>(&f)));
      EXPECT_EQ(host::Send(w, "Release").ToDouble(), 0);
      EXPECT_EQ(host::Send(w, "Release").ToDouble(), 0);  // holds nothing more
    }
    host::CollectForced();
    EXPECT_EQ(f.releases, 1);
  }
  {
    Foreign f;
    {
      Usual w = host::CreateInstance("IUnknown_", Usual::Ptr(static_cast<IUnknown*>(&f)));
      EXPECT_EQ(host::Send(w, "AddRef").ToDouble(), 2);
      EXPECT_EQ(host::Send(w, "Release").ToDouble(), 1);
      Usual r;
      EXPECT_EQ(host::Send(w, "QueryInterface", host::Sym("IUnknown_"), Usual::Ref(r)).GetLong(), S_OK);
      EXPECT_TRUE(r.IsObject());
    }
    host::CollectForced();
    EXPECT_EQ(f.count, 0);  // the wrapper's and the query's, each given back by its finaliser
  }
  {
    // A wrapper built from another wrapper adds one reference and owns it.
    Foreign f;
    {
      Usual w1 = host::CreateInstance("IUnknown_", Usual::Ptr(static_cast<IUnknown*>(&f)));
      Usual w2 = host::CreateInstance("IUnknown_", w1);
      EXPECT_EQ(f.count, 2);
    }
    host::CollectForced();
    EXPECT_EQ(f.count, 0);
  }
}

TEST_F(ObjectModel, ConstructorRejectsOtherArguments) {
  Usual caught;
  host::ProtectErrors([&] { host::CreateInstance("IUnknown_", Usual(42)); }, [&](const Usual& e) { caught = e; });
  ASSERT_TRUE(caught.IsObject());
  EXPECT_EQ(static_cast<uint32_t>(host::IVarGet(caught, "HRESULT").ToDouble()), 0x80070057u);
}

TEST_F(ObjectModel, InterfaceDefArgumentForms) {
  Usual iid = host::CreateInstance("IIDIDispatch");
  Usual iface = host::CreateInstance("IUnknown_");
  struct Case {
    const char* what;
    Usual interface, pointer;
    host::Symbol cls;
    bool pointerIsIface;
  } cases[] = {
      {"symbol", host::Sym("IDispatch_"), Usual(), host::Sym("IDispatch_"), false},
      {"IID object", iid, iface, host::Sym("IDispatch_"), true},
      {"other", Usual(3), Usual("x"), host::Symbol(), false},
  };
  for (const Case& k : cases) {
    Usual d = host::CreateInstance("InterfaceDef", k.interface, k.pointer, Usual(5));
    EXPECT_EQ(host::IVarGet(d, "InterfaceClass").GetSymbol(), k.cls) << k.what;
    void* expect = k.pointerIsIface ? host::ObjectAs<kordal::AbstractCOMInterface>(iface)->InterfacePtr() : nullptr;
    EXPECT_EQ(host::IVarGet(d, "InterfacePtr").GetPtr(), expect) << k.what;
    EXPECT_EQ(host::IVarGet(d, "AssociateEntity").GetLong(), 5) << k.what;
  }
}

}  // namespace
