// (being written)
#include "storage_internal.h"
namespace kp::stg {
HRESULT PropSetCreate(IStorage *, REFFMTID, const CLSID *, DWORD, DWORD, IPropertyStorage **) { return E_NOTIMPL; }
HRESULT PropSetOpen(IStorage *, REFFMTID, DWORD, IPropertyStorage **) { return E_NOTIMPL; }
HRESULT PropSetDelete(IStorage *, REFFMTID) { return E_NOTIMPL; }
HRESULT PropSetEnum(IStorage *, IEnumSTATPROPSETSTG **) { return E_NOTIMPL; }
}
