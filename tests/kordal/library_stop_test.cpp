// Library stop, in a process of its own (it ends the library for the process): the interface
// table that set-up left, KordalUnInitialize twice, KordalLibCleanUp, and entry points after it.
#include <gtest/gtest.h>

#include <host/host.h>
#include <objbase.h>

#include "kordal/base/globals.h"
#include "kordal/base/library_locks.h"
#include "kordal/ids/interface_table.h"
#include "kordal/server/class_factory.h"
#include "kordal/server/library_start.h"

namespace {

TEST(LibraryStop, SetupTableThenCleanUpThenNothingIsTouched) {
  // Set-up at load: the seven standard interfaces in order.
  const host::Array table = kordal::InterfaceTableSnapshot();
  ASSERT_GE(table.Len(), 7u);
  const char* expected[] = {"IUnknown_", "IDispatch_",          "IEnumVARIANT",     "IClassFactory",
                            "IMalloc",   "IExternalConnection", "IParseDisplayName"};
  for (size_t i = 0; i < 7; ++i)
    EXPECT_EQ(table.Get(i + 1).GetArray().Get(2), host::Usual(host::Sym(expected[i]))) << i;

  host::Usual cls = host::CreateInstance(
      "COMClassObject", host::CreateInstance("COMObjectDef", host::Sym("ActiveXServer"),
                                             host::CreateInstance("CLSID", "{0C5A1E2B-4D6F-4A8B-9C0D-1E2F3A4B5C6E}"),
                                             host::Usual(), host::Usual(), false));
  auto* c = host::ObjectAs<kordal::COMClassObject>(cls);
  ASSERT_NE(c, nullptr);
  IClassFactory* f = static_cast<IClassFactory*>(c->Factory()->InterfacePtr());

  // Clean-up gives back one reference per interface and the table's own; the client's three
  // keep the factory's block alive, so the calls below reach the entry points themselves.
  for (int i = 0; i < 3; ++i) f->AddRef();
  kordal::KordalLibCleanUp();
  EXPECT_EQ(kordal::KordalTaskIMalloc(), host::Usual());
  EXPECT_TRUE(kordal::Globals().glPunt.load());
  EXPECT_FALSE(kordal::LibraryLocksAlive());
  EXPECT_EQ(kordal::InterfaceTableSnapshot().Len(), 0u);
  kordal::KordalUnInitialize();  // again: nothing
  EXPECT_TRUE(kordal::Globals().glPunt.load());

  // After shut-down the factory touches no host object and creates nothing.
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(f->CreateInstance(nullptr, IID_IUnknown, &out), E_UNEXPECTED);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(f->LockServer(TRUE), S_OK);
}

}  // namespace
