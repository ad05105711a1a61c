// The well-known GUIDs that libkplatform.so exports as data (what uuid.lib gives on Windows).
// Definitions: platform/base/guids.cpp. Each area adds the identifiers of its interfaces here.
#pragma once

#include "guiddef.h"

// Expands to a declaration of one const GUID object carrying KP_API, so each identifier below is a
// single shared object rather than a copy in every file that includes this header.
#define KP_GUID_DATA(name) KP_API const GUID name

// GUID_NULL, IID_NULL and CLSID_NULL are three separately named objects; CLSIDFromString gives
// CLSID_NULL for null text.
KP_GUID_DATA(GUID_NULL);
KP_GUID_DATA(IID_NULL);
KP_GUID_DATA(CLSID_NULL);
KP_GUID_DATA(IID_IUnknown);
KP_GUID_DATA(IID_IClassFactory);
KP_GUID_DATA(IID_IClassFactory2);
KP_GUID_DATA(IID_IMalloc);
KP_GUID_DATA(IID_IMarshal);
KP_GUID_DATA(IID_IExternalConnection);
KP_GUID_DATA(IID_IDispatch);
KP_GUID_DATA(IID_ITypeInfo);
KP_GUID_DATA(IID_ITypeLib);
KP_GUID_DATA(IID_IEnumVARIANT);
KP_GUID_DATA(IID_IEnumUnknown);
KP_GUID_DATA(IID_ISupportErrorInfo);
KP_GUID_DATA(IID_IErrorInfo);
KP_GUID_DATA(IID_IProvideClassInfo);
KP_GUID_DATA(IID_IConnectionPointContainer);
KP_GUID_DATA(IID_IPersist);
KP_GUID_DATA(IID_IPersistStream);
KP_GUID_DATA(IID_IPersistStorage);
KP_GUID_DATA(IID_IOleObject);
KP_GUID_DATA(IID_IRunningObjectTable);
KP_GUID_DATA(IID_IBindCtx);
KP_GUID_DATA(IID_IMoniker);
KP_GUID_DATA(IID_IEnumMoniker);
KP_GUID_DATA(IID_ILockBytes);
KP_GUID_DATA(IID_IStorage);
KP_GUID_DATA(IID_IStream);
KP_GUID_DATA(IID_ISequentialStream);
KP_GUID_DATA(IID_IEnumSTATSTG);
KP_GUID_DATA(IID_IPropertyStorage);
KP_GUID_DATA(IID_IPropertySetStorage);
KP_GUID_DATA(IID_IEnumSTATPROPSTG);
KP_GUID_DATA(IID_IEnumSTATPROPSETSTG);
// These three are format identifiers for property sets, not interface identifiers, and use the
// same GUID type through the FMTID alias.
KP_GUID_DATA(FMTID_SummaryInformation);
KP_GUID_DATA(FMTID_DocSummaryInformation);
KP_GUID_DATA(FMTID_UserDefinedProperties);
KP_GUID_DATA(IID_IEnumString);
KP_GUID_DATA(IID_ITypeComp);
// RegisterTypeLib writes this CLSID as both ProxyStubClsid and ProxyStubClsid32 of every
// dispinterface it registers.
KP_GUID_DATA(CLSID_PSDispatch);
