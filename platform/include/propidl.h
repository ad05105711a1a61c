// OLE property sets: PROPVARIANT with its counted-array members, PROPSPEC, the STATPROPSTG and
// STATPROPSETSTG records, IPropertyStorage, IPropertySetStorage and their enumerators, and the
// PROPVARIANT helpers. A PROPVARIANT has the VARIANT layout: type word at 0, payload at 8,
// 24 bytes on this 64-bit build.
#pragma once

#include "objidl.h"

// Numeric property identifier. The PID_* constants below reserve 0 and 1, start free identifiers
// at PID_FIRST_USABLE, and set apart the range PID_MIN_READONLY..PID_MAX_READONLY and PID_ILLEGAL.
typedef ULONG PROPID;

#ifndef KP_BLOB_DEFINED
#define KP_BLOB_DEFINED
// A counted byte buffer: cbSize bytes at pBlobData. The KP_BLOB_DEFINED guard lets another header
// define BLOB, BSTRBLOB and CLIPDATA first without a redefinition error.
typedef struct tagBLOB {
  ULONG cbSize;
  BYTE* pBlobData;
} BLOB, *LPBLOB;

// Same layout as BLOB but a distinct type, reached through the bstrblobVal member of a
// PROPVARIANT.
typedef struct tagBSTRBLOB {
  ULONG cbSize;
  BYTE* pData;
} BSTRBLOB, *LPBSTRBLOB;

// cbSize includes the 4 bytes of ulClipFmt, so the data at pClipData is cbSize - 4 bytes long; for
// example, cbSize 20 means 16 bytes of clipboard data.
typedef struct tagCLIPDATA {
  ULONG cbSize;  // bytes of ulClipFmt plus pClipData
  LONG ulClipFmt;
  BYTE* pClipData;
} CLIPDATA;
#endif

// Declared ahead of its body so that CAPROPVARIANT and the pvarVal member can name PROPVARIANT
// through pointers before the struct is complete.
typedef struct tagPROPVARIANT PROPVARIANT, *LPPROPVARIANT;
// A const pointer rather than a C++ reference, so the same parameter type works from C and from
// C++.
typedef const PROPVARIANT* REFPROPVARIANT;

// Counted arrays of the VT_VECTOR forms.
#define KP_CA(name, type)    \
  typedef struct tag##name { \
    ULONG cElems;            \
    type* pElems;            \
  } name
// Each KP_CA(name, type) defines a struct holding cElems and a pointer to cElems values; for
// example, CAL points to cElems LONGs. On this 64-bit build each one is 16 bytes: a 4-byte count,
// 4 bytes of padding and an 8-byte pointer.
KP_CA(CAC, CHAR);
KP_CA(CAUB, UCHAR);
KP_CA(CAI, SHORT);
KP_CA(CAUI, USHORT);
KP_CA(CAL, LONG);
KP_CA(CAUL, ULONG);
KP_CA(CAH, LARGE_INTEGER);
KP_CA(CAUH, ULARGE_INTEGER);
KP_CA(CAFLT, FLOAT);
KP_CA(CADBL, DOUBLE);
KP_CA(CABOOL, VARIANT_BOOL);
KP_CA(CASCODE, SCODE);
KP_CA(CACY, CY);
KP_CA(CADATE, DATE);
KP_CA(CAFILETIME, FILETIME);
KP_CA(CACLSID, CLSID);
KP_CA(CACLIPDATA, CLIPDATA);
KP_CA(CABSTR, BSTR);
KP_CA(CABSTRBLOB, BSTRBLOB);
KP_CA(CALPSTR, LPSTR);
KP_CA(CALPWSTR, LPWSTR);
// Legal although PROPVARIANT is still incomplete here, because only a pointer to it is stored;
// this lets a vector of PROPVARIANTs nest other PROPVARIANTs.
KP_CA(CAPROPVARIANT, PROPVARIANT);
#undef KP_CA

#ifndef __cplusplus
// In C the interfaces are incomplete struct types, so the pointer members below compile without
// the C++ class definitions.
typedef struct IStream IStream;
typedef struct IStorage IStorage;
typedef struct IUnknown IUnknown;
typedef struct IDispatch IDispatch;
#endif

// decVal starts at offset 0 and overlaps vt and the reserved words, so storing a DECIMAL
// overwrites vt, which has to be set after it.
struct tagPROPVARIANT {
  union {
    struct {
      // vt selects which arm of the payload union is valid; every arm shares the same storage.
      VARTYPE vt;
      // vt and the three reserved WORDs make up an 8-byte header (4 × 2 bytes), which puts the
      // payload at offset 8.
      WORD wReserved1;
      WORD wReserved2;
      WORD wReserved3;
      // The widest arms are the 16-byte BLOB and counted arrays, so the struct is 8 + 16 = 24
      // bytes, which the static_asserts at the end check.
      union {
        CHAR cVal;
        UCHAR bVal;
        SHORT iVal;
        USHORT uiVal;
        LONG lVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        LARGE_INTEGER hVal;
        ULARGE_INTEGER uhVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        FILETIME filetime;
        CLSID* puuid;
        CLIPDATA* pclipdata;
        BSTR bstrVal;
        BSTRBLOB bstrblobVal;
        BLOB blob;
        LPSTR pszVal;
        LPWSTR pwszVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        IStream* pStream;
        IStorage* pStorage;
        LPSAFEARRAY parray;
        // Counted-array arms: cElems elements at pElems, stored outside the PROPVARIANT.
        CAC cac;
        CAUB caub;
        CAI cai;
        CAUI caui;
        CAL cal;
        CAUL caul;
        CAH cah;
        CAUH cauh;
        CAFLT caflt;
        CADBL cadbl;
        CABOOL cabool;
        CASCODE cascode;
        CACY cacy;
        CADATE cadate;
        CAFILETIME cafiletime;
        CACLSID cauuid;
        CACLIPDATA caclipdata;
        CABSTR cabstr;
        CABSTRBLOB cabstrblob;
        CALPSTR calpstr;
        CALPWSTR calpwstr;
        CAPROPVARIANT capropvar;
        // By-reference arms: pointers to a value stored elsewhere, unlike the value arms above.
        CHAR* pcVal;
        UCHAR* pbVal;
        SHORT* piVal;
        USHORT* puiVal;
        LONG* plVal;
        ULONG* pulVal;
        INT* pintVal;
        UINT* puintVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        DECIMAL* pdecVal;
        SCODE* pscode;
        CY* pcyVal;
        DATE* pdate;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        LPSAFEARRAY* pparray;
        PROPVARIANT* pvarVal;
      };
    };
    DECIMAL decVal;
  };
};

// Zeroes all 24 bytes, so vt becomes VT_EMPTY (0) and every pointer arm is null. It frees nothing;
// a PROPVARIANT that already holds data goes through PropVariantClear first.
#define PropVariantInit(p) __builtin_memset((p), 0, sizeof(PROPVARIANT))

// PROPSPEC kinds
#define PRSPEC_INVALID 0xffffffff
// ulKind values: PRSPEC_LPWSTR selects lpwstr and PRSPEC_PROPID selects propid in PROPSPEC's
// union.
#define PRSPEC_LPWSTR 0
#define PRSPEC_PROPID 1

// Names one property either by string or by numeric id; ulKind tells which union arm to read.
typedef struct tagPROPSPEC {
  ULONG ulKind;
  union {
    PROPID propid;
    LPOLESTR lpwstr;
  };
} PROPSPEC;

// One record per property, as an IEnumSTATPROPSTG hands them out: name, id and value type.
typedef struct tagSTATPROPSTG {
  LPOLESTR lpwstrName;
  PROPID propid;
  VARTYPE vt;
} STATPROPSTG;

// Describes a whole property set: fmtid identifies it and the three FILETIMEs give its times.
// dwOSVersion may hold PROPSETHDR_OSVERSION_UNKNOWN.
typedef struct tagSTATPROPSETSTG {
  FMTID fmtid;
  CLSID clsid;
  DWORD grfFlags;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD dwOSVersion;
} STATPROPSETSTG;

// Property set flags
#define PROPSETFLAG_DEFAULT 0
// Single bits that can be ORed together; PROPSETFLAG_DEFAULT sets none.
#define PROPSETFLAG_NONSIMPLE 1
#define PROPSETFLAG_ANSI 2
#define PROPSETFLAG_UNBUFFERED 4
#define PROPSETFLAG_CASE_SENSITIVE 8

// Reserved property identifiers
#define PID_DICTIONARY 0x00000000
#define PID_CODEPAGE 0x00000001
#define PID_FIRST_USABLE 0x00000002
#define PID_FIRST_NAME_DEFAULT 0x00000fff
// These identifiers have the high bit set, so they fall inside PID_MIN_READONLY..PID_MAX_READONLY.
#define PID_LOCALE 0x80000000
#define PID_MODIFY_TIME 0x80000001
#define PID_SECURITY 0x80000002
#define PID_BEHAVIOR 0x80000003
#define PID_ILLEGAL 0xffffffff
#define PID_MIN_READONLY 0x80000000
#define PID_MAX_READONLY 0xbfffffff

#define PROPSETHDR_OSVERSION_UNKNOWN 0xFFFFFFFF
// Longest name of a property set's stream or storage, without the terminating NUL.
#define CCH_MAX_PROPSTG_NAME 31

#ifdef __cplusplus

// Next fills up to celt records into rgelt and reports the count actually filled through
// pceltFetched.
struct IEnumSTATPROPSTG : IUnknown {
  virtual HRESULT Next(ULONG celt, STATPROPSTG* rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumSTATPROPSTG** ppenum) = 0;
};

struct IEnumSTATPROPSETSTG : IUnknown {
  virtual HRESULT Next(ULONG celt, STATPROPSETSTG* rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumSTATPROPSETSTG** ppenum) = 0;
};

// Method order is the vtable order after IUnknown's three entries; reordering breaks callers
// compiled against this layout. In the *Multiple methods, rgpspec[i] pairs with rgpropvar[i] for i
// below cpspec.
struct IPropertyStorage : IUnknown {
  virtual HRESULT ReadMultiple(ULONG cpspec, const PROPSPEC rgpspec[], PROPVARIANT rgpropvar[]) = 0;
  virtual HRESULT WriteMultiple(ULONG cpspec, const PROPSPEC rgpspec[], const PROPVARIANT rgpropvar[],
                                PROPID propidNameFirst) = 0;
  virtual HRESULT DeleteMultiple(ULONG cpspec, const PROPSPEC rgpspec[]) = 0;
  virtual HRESULT ReadPropertyNames(ULONG cpropid, const PROPID rgpropid[], LPOLESTR rglpwstrName[]) = 0;
  virtual HRESULT WritePropertyNames(ULONG cpropid, const PROPID rgpropid[], const LPOLESTR rglpwstrName[]) = 0;
  virtual HRESULT DeletePropertyNames(ULONG cpropid, const PROPID rgpropid[]) = 0;
  virtual HRESULT Commit(DWORD grfCommitFlags) = 0;
  virtual HRESULT Revert() = 0;
  virtual HRESULT Enum(IEnumSTATPROPSTG** ppenum) = 0;
  virtual HRESULT SetTimes(const FILETIME* pctime, const FILETIME* patime, const FILETIME* pmtime) = 0;
  virtual HRESULT SetClass(REFCLSID clsid) = 0;
  virtual HRESULT Stat(STATPROPSETSTG* pstatpsstg) = 0;
};

// Create and Open select a property set by its FMTID and hand back an IPropertyStorage for it.
struct IPropertySetStorage : IUnknown {
  virtual HRESULT Create(REFFMTID rfmtid, const CLSID* pclsid, DWORD grfFlags, DWORD grfMode,
                         IPropertyStorage** ppprstg) = 0;
  virtual HRESULT Open(REFFMTID rfmtid, DWORD grfMode, IPropertyStorage** ppprstg) = 0;
  virtual HRESULT Delete(REFFMTID rfmtid) = 0;
  virtual HRESULT Enum(IEnumSTATPROPSETSTG** ppenum) = 0;
};

#else
typedef struct IPropertyStorage IPropertyStorage;
typedef struct IPropertySetStorage IPropertySetStorage;
typedef struct IEnumSTATPROPSTG IEnumSTATPROPSTG;
typedef struct IEnumSTATPROPSETSTG IEnumSTATPROPSETSTG;
#endif

// Frees what the PROPVARIANT owns according to its vt.
WINOLEAPI PropVariantClear(PROPVARIANT* pvar);
WINOLEAPI PropVariantCopy(PROPVARIANT* pvarDest, const PROPVARIANT* pvarSrc);
WINOLEAPI FreePropVariantArray(ULONG cVariants, PROPVARIANT* rgvars);
// oszName receives at most CCH_MAX_PROPSTG_NAME characters and a NUL.
WINOLEAPI FmtIdToPropStgName(const FMTID* pfmtid, LPOLESTR oszName);
// Inverse of FmtIdToPropStgName: turns a stream or storage name of at most CCH_MAX_PROPSTG_NAME
// characters back into its FMTID.
WINOLEAPI PropStgNameToFmtId(const LPOLESTR oszName, FMTID* pfmtid);

#ifdef __cplusplus
// Guards the 8-byte header plus 16-byte payload layout that binary callers depend on.
static_assert(sizeof(PROPVARIANT) == 24, "PROPVARIANT is 24 bytes on a 64-bit build");
static_assert(offsetof(PROPVARIANT, lVal) == 8, "PROPVARIANT payload at offset 8");
#endif
