/* An outside client of "Kordal.PropertyCollection", written from the public Windows documentation
 * only (tests/abi/public_com.h and the registry functions below, no header of the library). It checks
 * the registry entries that registration wrote, creates the component by ProgID, adds properties,
 * reads and writes them as fields through IDispatch, gets Item, walks _NewEnum, saves into a BSTR
 * passed by reference, loads that into a second component and finds the same values and dirty
 * flags, adds another component (a copy is stored), and runs four threads that save and load
 * their own components at once. Sizes follow the 64-bit layout. */
#include <stdio.h>
#include <string.h>
#include <pthread.h>

#include "../abi/public_com.h"

/* Declared by hand with just the arguments the registry check uses; registry_entries treats a
   return of 0 as success for both the open and the query. */
LONG RegOpenKeyExA(HKEY hKey, const char* lpSubKey, DWORD ulOptions, DWORD samDesired, HKEY* phkResult);
LONG RegQueryValueExA(HKEY hKey, const char* lpValueName, DWORD* lpReserved, DWORD* lpType, uint8_t* lpData,
                      DWORD* lpcbData);
LONG RegCloseKey(HKEY hKey);

/* The value passes through LONG before being widened to the handle's pointer size, so the handle
   carries it as a signed LONG would, not as a zero-extended unsigned number. */
#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)(LONG)0x80000000)
#define KEY_READ 0x20019
/* Passed by main and by each worker thread, so every thread that talks to the component enters the
   multithreaded apartment. */
#define COINIT_MULTITHREADED 0x0

/* Compared byte for byte in main with the CLSID that CLSIDFromProgID answers for the ProgID. */
static const GUID kClsid = {0x0A59E48F, 0x3244, 0x4211, {0x97, 0xD8, 0x55, 0xA0, 0xCD, 0xBB, 0x4F, 0xE4}};

/* Shared by main and the four worker threads; every update goes through check under count_lock,
   and main prints them only after every thread has been joined. */
static int passed, failed;
static pthread_mutex_t count_lock = PTHREAD_MUTEX_INITIALIZER;

/* Records one outcome. The lock is needed because thread_main calls this from four threads at
   once; the failure line is printed inside it, so two failing threads cannot interleave their
   output. */
static void check(int ok, const char* what) {
  pthread_mutex_lock(&count_lock);
  if (ok) {
    ++passed;
  } else {
    ++failed;
    printf("FAILED: %s\n", what);
  }
  pthread_mutex_unlock(&count_lock);
}

/* ---- small helpers over VARIANT and IDispatch ---- */

static BSTR text_bstr(const char* ascii) {
  /* Widens ASCII one byte at a time; the cast through unsigned char keeps a byte above 127 in
     128..255 instead of sign-extending it. Text longer than 255 characters is cut to 255. The
     caller owns the returned BSTR. */
  OLECHAR wide[256];
  size_t n = strlen(ascii);
  if (n > 255) n = 255;
  for (size_t i = 0; i < n; ++i) wide[i] = (OLECHAR)(unsigned char)ascii[i];
  return SysAllocStringLen(wide, (UINT)n);
}

static VARIANT v_text(const char* ascii) {
  VARIANT v;
  /* Zeroing first leaves the unused union bytes and reserved words at 0, so VariantClear and the
     component never see stack garbage. */
  memset(&v, 0, sizeof v);
  v.vt = VT_BSTR;
  /* The VARIANT now owns this BSTR; put and add free it through VariantClear after the call. */
  v.u.bstrVal = text_bstr(ascii);
  return v;
}

static VARIANT v_long(int32_t n) {
  VARIANT v;
  memset(&v, 0, sizeof v);
  v.vt = VT_I4;
  v.u.lVal = n;
  return v;
}

static VARIANT v_bool(int b) {
  VARIANT v;
  memset(&v, 0, sizeof v);
  v.vt = VT_BOOL;
  /* VARIANT_BOOL truth is -1 (all bits set), not 1; any nonzero b maps to it. */
  v.u.boolVal = b ? -1 : 0;
  return v;
}

static VARIANT v_object(IDispatch* d) {
  VARIANT v;
  memset(&v, 0, sizeof v);
  v.vt = VT_DISPATCH;
  /* No AddRef: the VARIANT borrows the caller's reference, which is why add must not clear a
     VT_DISPATCH value. */
  v.u.punkVal = d;
  return v;
}

static int is_text(const VARIANT* v, const char* ascii) {
  size_t n = strlen(ascii);
  /* A NULL BSTR never matches, not even the empty text; comparing lengths first lets the loop
     index both strings safely. */
  if (v->vt != VT_BSTR || v->u.bstrVal == NULL || SysStringLen(v->u.bstrVal) != n) return 0;
  for (size_t i = 0; i < n; ++i)
    if (v->u.bstrVal[i] != (OLECHAR)(unsigned char)ascii[i]) return 0;
  return 1;
}

static int is_long(const VARIANT* v, int32_t n) { return v->vt == VT_I4 && v->u.lVal == n; }
/* Any nonzero VARIANT_BOOL counts as true, so a component that answers 1 instead of -1 still
   passes. */
static int is_bool(const VARIANT* v, int b) { return v->vt == VT_BOOL && (v->u.boolVal != 0) == (b != 0); }

static DISPID dispid_of(IDispatch* o, const char* name) {
  OLECHAR wide[128];
  size_t n = strlen(name);
  /* Copies the terminator too (i <= n); a name of 127 characters or more is cut and ends at
     wide[127]. */
  for (size_t i = 0; i <= n && i < 127; ++i) wide[i] = (OLECHAR)(unsigned char)name[i];
  wide[127] = 0;
  OLECHAR* names[1] = {wide};
  DISPID id = -1;
  /* Any answer other than S_OK, including an unknown name, becomes -1, which call reads as "no
     such member". */
  if (o->lpVtbl->GetIDsOfNames(o, &IID_NULL_, names, 1, 0, &id) != S_OK) return -1;
  return id;
}

/* Calls a member by name. args are in the caller's order (reversed here, as DISPPARAMS wants);
 * they are not cleared. result may be NULL; excep, when given, receives the exception. */
static HRESULT call(IDispatch* o, const char* name, WORD flags, VARIANT* args, UINT n, VARIANT* result,
                    EXCEPINFO* excep) {
  /* _NewEnum is reached through the fixed DISPID_NEWENUM rather than a name lookup. */
  DISPID id = strcmp(name, "_NewEnum") == 0 ? DISPID_NEWENUM : dispid_of(o, name);
  /* -1 serves as the HRESULT here; the callers compare with S_OK, so it counts as a failure like
     any error Invoke could answer. */
  if (id == -1) return -1;
  VARIANT reversed[8];
  /* DISPPARAMS lists the last argument first: for Add(name, value), reversed becomes {value,
     name}. At most 8 arguments are passed on. */
  for (UINT i = 0; i < n && i < 8; ++i) reversed[n - 1 - i] = args[i];
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS params = {reversed, NULL, n, 0};
  /* A property put must name its one argument DISPID_PROPERTYPUT. Only the exact flag
     DISPATCH_PROPERTYPUT gets it; get and method calls carry no named arguments. */
  if (flags == DISPATCH_PROPERTYPUT) {
    params.rgdispidNamedArgs = &put;
    params.cNamedArgs = 1;
  }
  /* Zeroed to VT_EMPTY so every caller can VariantClear the result even when Invoke failed and
     wrote nothing. */
  if (result) memset(result, 0, sizeof *result);
  HRESULT hr = o->lpVtbl->Invoke(o, id, &IID_NULL_, 0, flags, &params, result, excep, NULL);
  /* By-reference slots may have been written back: copy them to the caller's array. */
  for (UINT i = 0; i < n && i < 8; ++i) args[i] = reversed[n - 1 - i];
  return hr;
}

static HRESULT get(IDispatch* o, const char* name, VARIANT* result) {
  return call(o, name, DISPATCH_PROPERTYGET, NULL, 0, result, NULL);
}

static HRESULT put(IDispatch* o, const char* name, VARIANT value) {
  /* put takes ownership of value: it is cleared after the call, so a fresh v_text can be passed
     straight in. */
  HRESULT hr = call(o, name, DISPATCH_PROPERTYPUT, &value, 1, NULL, NULL);
  VariantClear(&value);
  return hr;
}

/* Add(name, value): S_OK when the call went through and answered a property object. */
static HRESULT add(IDispatch* o, const char* name, VARIANT value) {
  /* The value VARIANT is copied as is, so its contents now belong to args[1] and are freed here,
     except a VT_DISPATCH value, whose pointer was only borrowed from v_object. */
  VARIANT args[2] = {v_text(name), value};
  VARIANT result;
  HRESULT hr = call(o, "Add", DISPATCH_METHOD, args, 2, &result, NULL);
  /* -2 marks a call that went through but answered something other than a property object. */
  if (hr == S_OK && result.vt != VT_DISPATCH) hr = -2;
  VariantClear(&args[0]);
  if (value.vt != VT_DISPATCH) VariantClear(&args[1]);
  VariantClear(&result);
  return hr;
}

/* Item(name) as an IDispatch pointer (the caller releases it), or NULL. */
static IDispatch* item(IDispatch* o, const char* name) {
  VARIANT arg = v_text(name), result;
  /* Both flags are given, so Item resolves whether the component exposes it as a method or as a
     property. */
  HRESULT hr = call(o, "Item", DISPATCH_METHOD | DISPATCH_PROPERTYGET, &arg, 1, &result, NULL);
  VariantClear(&arg);
  if (hr != S_OK || result.vt != VT_DISPATCH) {
    VariantClear(&result);
    return NULL;
  }
  /* The reference held by result is handed over uncleared; the caller releases it. */
  return (IDispatch*)result.u.punkVal;
}

/* Item(name).isDirty: 1, 0, or -1 when it cannot be had. */
static int item_dirty(IDispatch* o, const char* name) {
  IDispatch* p = item(o, name);
  /* -1 keeps "no such item" apart from "clean" (0). */
  if (!p) return -1;
  VARIANT r;
  int answer = -1;
  /* call zeroed r before Invoke, so the VariantClear below is harmless when the get failed. */
  if (get(p, "isDirty", &r) == S_OK && r.vt == VT_BOOL) answer = r.u.boolVal != 0;
  VariantClear(&r);
  p->lpVtbl->Release(p);
  return answer;
}

static IDispatch* create(void) {
  GUID clsid;
  memset(&clsid, 0, sizeof clsid);
  /* The ProgID is resolved on every call, so each component, including the ones made by worker
     threads, goes through the registry entries checked earlier. */
  if (CLSIDFromProgID(u"Kordal.PropertyCollection", &clsid) != S_OK) return NULL;
  IDispatch* o = NULL;
  if (CoCreateInstance(&clsid, NULL, CLSCTX_INPROC_SERVER, &IID_IDispatch_, (void**)&o) != S_OK) return NULL;
  return o;
}

/* Save(image by reference, dirty flags): the HRESULT the call answered, the image in *image. */
static HRESULT save(IDispatch* o, int dirty_flags, BSTR* image) {
  VARIANT args[2];
  memset(args, 0, sizeof args);
  /* By reference: the component writes the image through image into the caller's BSTR variable,
     and args are not cleared because that BSTR stays the caller's. */
  args[0].vt = VT_BSTR | VT_BYREF;
  args[0].u.pbstrVal = image;
  args[1] = v_bool(dirty_flags);
  VARIANT result;
  HRESULT hr = call(o, "Save", DISPATCH_METHOD, args, 2, &result, NULL);
  /* Invoke's S_OK only says the call went through; Save's own HRESULT comes back as a VT_I4
     result, and -3 marks a result of any other type. */
  if (hr == S_OK) hr = result.vt == VT_I4 ? result.u.lVal : -3;
  VariantClear(&result);
  return hr;
}

static HRESULT load(IDispatch* o, BSTR image) {
  VARIANT arg;
  memset(&arg, 0, sizeof arg);
  arg.vt = VT_BSTR;
  /* The caller's BSTR is passed without a copy and arg is not cleared, so the caller still frees
     it. */
  arg.u.bstrVal = image;
  VARIANT result;
  HRESULT hr = call(o, "Load", DISPATCH_METHOD, &arg, 1, &result, NULL);
  if (hr == S_OK) hr = result.vt == VT_I4 ? result.u.lVal : -3;
  VariantClear(&result);
  return hr;
}

/* ---- the checks ---- */

static void registry_entries(void) {
  /* Each row is a key under HKEY_CLASSES_ROOT, a value name (NULL for the key's default value) and
     the text registration must have written there. */
  struct {
    const char* key;
    const char* value;
    const char* expected;
  } rows[] = {
      {"Kordal.PropertyCollection\\CurVer", NULL, "Kordal.PropertyCollection.1"},
      {"Kordal.PropertyCollection\\CLSID", NULL, "{0A59E48F-3244-4211-97D8-55A0CDBB4FE4}"},
      {"Kordal.PropertyCollection.1", NULL, "Kordal+ PropertyCollection"},
      {"CLSID\\{0A59E48F-3244-4211-97D8-55A0CDBB4FE4}\\InprocServer32", "ThreadingModel", "Neutral"},
      {"CLSID\\{0A59E48F-3244-4211-97D8-55A0CDBB4FE4}\\ProgID", NULL, "Kordal.PropertyCollection.1"},
      {"CLSID\\{0A59E48F-3244-4211-97D8-55A0CDBB4FE4}\\VersionIndependentProgID", NULL, "Kordal.PropertyCollection"},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    HKEY key = NULL;
    char data[512] = "";
    /* One byte fewer than the buffer, and data starts all zero, so the text stays terminated even
       when the value fills the space. */
    DWORD size = sizeof data - 1;
    /* The && chain stops at the first failure; key stays NULL when the open fails, which is why
       the close below is guarded. */
    int ok = RegOpenKeyExA(HKEY_CLASSES_ROOT, rows[i].key, 0, KEY_READ, &key) == 0 &&
             RegQueryValueExA(key, rows[i].value, NULL, NULL, (uint8_t*)data, &size) == 0 &&
             strcmp(data, rows[i].expected) == 0;
    if (key) RegCloseKey(key);
    /* Shows what was read, empty when nothing could be read, so a wrong entry can be told from a
       missing one. */
    if (!ok) printf("  %s [%s] = \"%s\"\n", rows[i].key, rows[i].value ? rows[i].value : "", data);
    check(ok, "registry entry");
  }
}

/* The steps build on each other: colour and size are added clean, colour is then written to
   "blue", and save_and_load later relies on colour = "blue" (dirty) and size = 3 (clean). */
static void fields_items_and_enum(IDispatch* o) {
  check(add(o, "colour", v_text("red")) == S_OK, "Add colour");
  check(add(o, "size", v_long(3)) == S_OK, "Add size");
  VARIANT r;
  check(get(o, "colour", &r) == S_OK && is_text(&r, "red"), "read field colour");
  VariantClear(&r);
  /* Field names are matched without regard to case. */
  check(get(o, "COLOUR", &r) == S_OK && is_text(&r, "red"), "read field COLOUR");
  VariantClear(&r);
  /* Add alone leaves the collection clean; only the later write makes it dirty. */
  check(get(o, "IsDirty", &r) == S_OK && is_bool(&r, 0), "clean after Add");
  VariantClear(&r);
  check(put(o, "Colour", v_text("blue")) == S_OK, "write field Colour");
  check(get(o, "colour", &r) == S_OK && is_text(&r, "blue"), "field after write");
  VariantClear(&r);
  check(get(o, "IsDirty", &r) == S_OK && is_bool(&r, 1), "dirty after write");
  VariantClear(&r);
  /* Only the written property is dirty; size, never written, stays clean. */
  check(item_dirty(o, "COLOUR") == 1 && item_dirty(o, "size") == 0, "per-property dirty flags");

  IDispatch* p = item(o, "COLOUR");
  check(p != NULL, "Item COLOUR");
  if (p) {
    check(get(p, "Value", &r) == S_OK && is_text(&r, "blue"), "Item's Value");
    VariantClear(&r);
    check(get(p, "Name", &r) == S_OK && is_text(&r, "COLOUR"), "Item's Name (upper-cased by Add)");
    VariantClear(&r);
    p->lpVtbl->Release(p);
  }

  /* An unknown field is refused with the component's text. */
  EXCEPINFO ex;
  /* Zeroed so fields the component leaves unfilled stay NULL, which SysFreeString below accepts. */
  memset(&ex, 0, sizeof ex);
  HRESULT hr = call(o, "weight", DISPATCH_PROPERTYGET, NULL, 0, &r, &ex);
  int mentions = 0;
  if (ex.bstrDescription) {
    const char* want = "Invalid Property Specified";
    UINT len = SysStringLen(ex.bstrDescription), wl = (UINT)strlen(want);
    /* A plain substring search of the wide description for the ASCII text; when the description is
       shorter than the text, the loop never runs and mentions stays 0. */
    for (UINT i = 0; i + wl <= len && !mentions; ++i) {
      UINT k = 0;
      while (k < wl && ex.bstrDescription[i + k] == (OLECHAR)want[k]) ++k;
      mentions = k == wl;
    }
  }
  /* DISP_E_EXCEPTION is how Invoke reports an error that the component described in the EXCEPINFO. */
  check(hr == DISP_E_EXCEPTION && mentions, "unknown field answers the exception");
  SysFreeString(ex.bstrSource);
  SysFreeString(ex.bstrDescription);
  SysFreeString(ex.bstrHelpFile);
  VariantClear(&r);

  /* _NewEnum walks the properties in key order. */
  VARIANT en;
  /* The enumerator may arrive as IUnknown or IDispatch; either is accepted and then asked for
     IEnumVARIANT. */
  check(call(o, "_NewEnum", DISPATCH_METHOD | DISPATCH_PROPERTYGET, NULL, 0, &en, NULL) == S_OK &&
            (en.vt == VT_UNKNOWN || en.vt == VT_DISPATCH) && en.u.punkVal,
        "_NewEnum");
  if (en.vt == VT_UNKNOWN || en.vt == VT_DISPATCH) {
    IUnknown* u = (IUnknown*)en.u.punkVal;
    IEnumVARIANT* e = NULL;
    check(u->lpVtbl->QueryInterface(u, &IID_IEnumVARIANT_, (void**)&e) == S_OK && e, "QueryInterface(IEnumVARIANT)");
    if (e) {
      VARIANT items[3];
      memset(items, 0, sizeof items);
      ULONG fetched = 0;
      /* Asking for three when only two exist: Next answers S_FALSE and reports the two it did
         fetch. */
      check(e->lpVtbl->Next(e, 3, items, &fetched) == S_FALSE && fetched == 2, "Next(3) gives both properties");
      /* Upper-case because Add stores names upper-cased; COLOUR sorts before SIZE. */
      const char* names[2] = {"COLOUR", "SIZE"};
      for (ULONG i = 0; i < fetched && i < 2; ++i) {
        int ok = items[i].vt == VT_DISPATCH;
        if (ok) {
          ok = get((IDispatch*)items[i].u.punkVal, "Name", &r) == S_OK && is_text(&r, names[i]);
          VariantClear(&r);
        }
        check(ok, "enumerated property in key order");
        VariantClear(&items[i]);
      }
      e->lpVtbl->Release(e);
    }
  }
  VariantClear(&en);

  /* The page hooks take one argument; a dummy long is passed to both, and Count must still be 2
     afterwards. */
  VARIANT arg = v_long(1);
  check(call(o, "OnStartPage", DISPATCH_METHOD, &arg, 1, NULL, NULL) == S_OK, "OnStartPage");
  check(call(o, "OnEndPage", DISPATCH_METHOD, &arg, 1, NULL, NULL) == S_OK, "OnEndPage");
  check(get(o, "Count", &r) == S_OK && is_long(&r, 2), "the page hooks changed nothing");
  VariantClear(&r);
}

static void save_and_load(IDispatch* o) {
  /* A nested component added to o is copied, so later changes to it do not show in o. */
  IDispatch* other = create();
  check(other != NULL, "second component");
  if (!other) return;
  check(add(other, "x", v_long(1)) == S_OK, "Add x to the other component");
  /* v_object lends other without a reference, and add leaves it uncleared, so this test still owns
     other and releases it at the end. */
  check(add(o, "child", v_object(other)) == S_OK, "Add the other component");
  /* Written after the Add: the copy stored in o must still read x = 1. */
  check(put(other, "x", v_long(2)) == S_OK, "change the other component");
  VARIANT r, x;
  check(get(o, "child", &r) == S_OK && r.vt == VT_DISPATCH, "read child");
  if (r.vt == VT_DISPATCH) {
    check(get((IDispatch*)r.u.punkVal, "x", &x) == S_OK && is_long(&x, 1), "the stored copy kept x = 1");
    VariantClear(&x);
  }
  VariantClear(&r);

  /* Starts as an allocated empty BSTR; Save writes the new image through the reference. */
  BSTR image = SysAllocString(u"");
  check(save(o, 1, &image) == S_OK, "Save with dirty flags into a BSTR by reference");
  /* Only a lower bound on the length is checked here; the Load into a new component below checks
     the content. */
  check(image != NULL && SysStringLen(image) >= 512, "the BSTR holds an image");

  IDispatch* copy = create();
  check(copy != NULL && load(copy, image) == S_OK, "Load into a new component");
  if (copy) {
    check(get(copy, "colour", &r) == S_OK && is_text(&r, "blue"), "loaded colour");
    VariantClear(&r);
    check(get(copy, "size", &r) == S_OK && is_long(&r, 3), "loaded size");
    VariantClear(&r);
    /* Saved with dirty flags, so colour (written) comes back dirty while size and child (never
       written after their Add) come back clean. */
    check(item_dirty(copy, "colour") == 1 && item_dirty(copy, "size") == 0 && item_dirty(copy, "child") == 0,
          "loaded dirty flags");
    check(get(copy, "child", &r) == S_OK && r.vt == VT_DISPATCH, "loaded nested collection");
    if (r.vt == VT_DISPATCH) {
      check(get((IDispatch*)r.u.punkVal, "x", &x) == S_OK && is_long(&x, 1), "nested value");
      VariantClear(&x);
    }
    VariantClear(&r);
    BSTR text = SysAllocString(u"not an image");
    /* Plain text is no image; Load must answer a failure and keep colour as it was. */
    check(load(copy, text) != S_OK, "Load of text that is no image fails");
    SysFreeString(text);
    check(get(copy, "colour", &r) == S_OK && is_text(&r, "blue"), "a failed Load left the component");
    VariantClear(&r);
    copy->lpVtbl->Release(copy);
  }
  SysFreeString(image);
  other->lpVtbl->Release(other);
}

#define kThreads 4
#define kRounds 20

/* Each thread has its own apartment and component. Round r of thread t writes t*1000 + r (thread
   2, round 5: 2005), saves with dirty flags on odd rounds only, loads into a fresh component and
   reads the value back. ok stays 0 after the first failed step and ends the loop, so each thread
   records one check. */
static void* thread_main(void* arg) {
  int t = (int)(intptr_t)arg;
  /* CoInitializeEx also answers S_FALSE, a success, when the thread was already initialised; >= 0
     accepts both. */
  int ok = CoInitializeEx(NULL, COINIT_MULTITHREADED) >= 0;
  IDispatch* o = ok ? create() : NULL;
  ok = o != NULL && add(o, "thread", v_long(t)) == S_OK;
  for (int round = 0; ok && round < kRounds; ++round) {
    ok = put(o, "thread", v_long(t * 1000 + round)) == S_OK;
    /* Starts NULL; Save fills it through the reference, and it is freed at the end of every round. */
    BSTR image = NULL;
    ok = ok && save(o, round % 2, &image) == S_OK;
    IDispatch* back = ok ? create() : NULL;
    ok = back != NULL && load(back, image) == S_OK;
    VARIANT r;
    ok = ok && get(back, "thread", &r) == S_OK && is_long(&r, t * 1000 + round);
    if (back) {
      VariantClear(&r);
      back->lpVtbl->Release(back);
    }
    SysFreeString(image);
  }
  if (o) o->lpVtbl->Release(o);
  CoUninitialize();
  check(ok, "a thread's saves and loads");
  return NULL;
}

int main(void) {
  /* Checked first: every helper builds VARIANTs by hand, which only works if the header's layout
     matches the component's. */
  check(sizeof(VARIANT) == 24 && offsetof(VARIANT, u) == 8, "VARIANT layout");
  /* Needs no COM, so it runs before CoInitializeEx. */
  registry_entries();
  check(CoInitializeEx(NULL, COINIT_MULTITHREADED) >= 0, "CoInitializeEx");
  GUID clsid;
  memset(&clsid, 0, sizeof clsid);
  /* The ProgID must resolve to exactly the CLSID registration wrote. */
  check(CLSIDFromProgID(u"Kordal.PropertyCollection", &clsid) == S_OK && memcmp(&clsid, &kClsid, sizeof clsid) == 0,
        "CLSIDFromProgID");
  IDispatch* o = create();
  check(o != NULL, "CoCreateInstance by ProgID");
  if (o) {
    fields_items_and_enum(o);
    save_and_load(o);
    o->lpVtbl->Release(o);
  }
  /* POSIX threads rather than C11 ones: ThreadSanitizer follows only threads it sees created. */
  pthread_t threads[kThreads];
  /* Records whether each thread started, so only created threads are joined and a failed start
     counts as a failed check. */
  int started[kThreads];
  for (int t = 0; t < kThreads; ++t)
    started[t] = pthread_create(&threads[t], NULL, thread_main, (void*)(intptr_t)t) == 0;
  for (int t = 0; t < kThreads; ++t) {
    check(started[t], "thread started");
    if (started[t]) pthread_join(threads[t], NULL);
  }
  /* Runs only after every worker has been joined. */
  CoUninitialize();
  printf("%d passed, %d failed\n", passed, failed);
  /* Success needs at least one pass and no failures, so a run that checked nothing exits with 1. */
  return failed == 0 && passed > 0 ? 0 : 1;
}
