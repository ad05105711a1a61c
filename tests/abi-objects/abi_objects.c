/* An outside client written from the public Windows documentation only (tests/abi/public_com.h,
 * no header of the project): it creates "Kordal.ObjectsAbiTest", whose pointers Kordal+ built for a host object,
 * and checks the COM rules a client relies on: QueryInterface for IUnknown gives one identity
 * from every interface, AddRef and Release move one count whatever interface they go through,
 * failures write a null out-pointer, GetIDsOfNames matches names without regard to case and
 * answers DISP_E_UNKNOWNNAME with DISPID_UNKNOWN for a name it does not know. */
#include <stdio.h>
#include <string.h>

#include "../abi/public_com.h"

static const GUID IID_IPersist_ = {0x0000010C, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

static int passed, failed;
static void check(int ok, const char* what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    printf("FAILED: %s\n", what);
  }
}

static DISPID id_of(IDispatch* object, const char16_t* name, HRESULT* hr) {
  OLECHAR* names[1] = {(OLECHAR*)name};
  DISPID id = 12345;
  *hr = object->lpVtbl->GetIDsOfNames(object, &IID_NULL_, names, 1, 0, &id);
  return id;
}

int main(void) {
  check(CoInitializeEx(NULL, COINIT_APARTMENTTHREADED) == 0, "CoInitializeEx");
  GUID clsid;
  memset(&clsid, 0, sizeof clsid);
  check(CLSIDFromProgID(u"Kordal.ObjectsAbiTest", &clsid) == 0, "CLSIDFromProgID");
  IDispatch* object = NULL;
  check(CoCreateInstance(&clsid, NULL, CLSCTX_INPROC_SERVER, &IID_IDispatch_, (void**)&object) == 0 && object,
        "CoCreateInstance for IDispatch");
  if (object) {
    IDispatch* unknown1 = NULL;
    IDispatch* unknown2 = NULL;
    IDispatch* dispatch2 = NULL;
    check(object->lpVtbl->QueryInterface(object, &IID_IUnknown_, (void**)&unknown1) == 0 && unknown1,
          "QueryInterface IUnknown");
    check(unknown1 != object, "the identity is a pointer of its own");
    check(unknown1->lpVtbl->QueryInterface(unknown1, &IID_IDispatch_, (void**)&dispatch2) == 0 && dispatch2 == object,
          "QueryInterface IDispatch from the identity");
    check(dispatch2->lpVtbl->QueryInterface(dispatch2, &IID_IUnknown_, (void**)&unknown2) == 0 && unknown2 == unknown1,
          "one identity from every interface");
    /* Held now: object, unknown1, dispatch2, unknown2: one count of 4 on whatever interface. */
    check(object->lpVtbl->AddRef(object) == 5, "AddRef through IDispatch");
    check(unknown1->lpVtbl->AddRef(unknown1) == 6, "AddRef through IUnknown");
    check(object->lpVtbl->Release(object) == 5, "Release through IDispatch");
    check(unknown2->lpVtbl->Release(unknown2) == 4, "Release through IUnknown");
    check(unknown2->lpVtbl->Release(unknown2) == 3, "the count moves as one");
    check(dispatch2->lpVtbl->Release(dispatch2) == 2, "Release of the second IDispatch");

    void* none = (void*)1;
    check(object->lpVtbl->QueryInterface(object, &IID_IPersist_, &none) == E_NOINTERFACE && none == NULL,
          "unknown interface: E_NOINTERFACE and a null pointer");
    check(object->lpVtbl->QueryInterface(object, &IID_IUnknown_, NULL) == E_POINTER, "null out-pointer");

    HRESULT hr1, hr2, hr3;
    DISPID a = id_of(object, u"Hello", &hr1);
    DISPID b = id_of(object, u"HELLO", &hr2);
    DISPID c = id_of(object, u"hello", &hr3);
    check(hr1 == 0 && hr2 == 0 && hr3 == 0 && a == b && b == c && a != DISPID_UNKNOWN,
          "GetIDsOfNames without regard to case");
    DISPID count = id_of(object, u"count", &hr1);
    check(hr1 == 0 && count != a, "a field is a public name of its own");
    DISPID unknown = id_of(object, u"NoSuchMember", &hr1);
    check(hr1 == DISP_E_UNKNOWNNAME && unknown == DISPID_UNKNOWN, "unknown name");

    check(unknown1->lpVtbl->Release(unknown1) == 1, "Release through the identity");
    check(object->lpVtbl->Release(object) == 0, "last Release");
  }
  CoUninitialize();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
