// The constant interface-identifier classes (`IIDIUnknown`, `IIDIDispatch`, ...): each has only a
// constructor without arguments that passes its published identifier to its base constructor.
// Their names are "IID" and the interface name, the rule by which the interface table finds them.
#include <cstdint>

#include <host/builder.h>

#include "kordal/ids/guid.h"

namespace kordal {
namespace {

// One C++ type per constant class, so each is a host class of its own.
template <uint32_t Data1>
class OleIidObject : public OleGuidObject {};

class IidIROTDataObject : public IidObject {};

template <uint32_t Data1>
void DeclareOleIid(std::string_view name) {
  host::ClassDef<OleIidObject<Data1>>(name, "OLEGUID").Init([](OleIidObject<Data1>& g) {
    g.InitOle(host::Usual(Data1), host::Usual(0), host::Usual(0));
  });
}

}  // namespace

void RegisterIidConstants() {
  DeclareOleIid<0x00000000>("IIDIUnknown");
  DeclareOleIid<0x00000001>("IIDIClassFactory");
  DeclareOleIid<0x00000002>("IIDIMalloc");
  DeclareOleIid<0x0000000A>("IIDILockBytes");
  DeclareOleIid<0x0000000B>("IIDIStorage");
  DeclareOleIid<0x0000000C>("IIDIStream");
  DeclareOleIid<0x0000000D>("IIDIEnumSTATSTG");
  DeclareOleIid<0x0000000E>("IIDIBindCtx");
  DeclareOleIid<0x0000000F>("IIDIMoniker");
  DeclareOleIid<0x00000019>("IIDIExternalConnection");
  DeclareOleIid<0x00000109>("IIDIPersistStream");
  DeclareOleIid<0x0000010B>("IIDIPersistFile");
  DeclareOleIid<0x0000010C>("IIDIPersist");
  DeclareOleIid<0x0000011A>("IIDIParseDisplayName");
  DeclareOleIid<0x00000138>("IIDIPropertyStorage");
  DeclareOleIid<0x00000139>("IIDIEnumSTATPROPSTG");
  DeclareOleIid<0x0000013A>("IIDIPropertySetStorage");
  DeclareOleIid<0x0000013B>("IIDIEnumSTATPROPSETSTG");
  DeclareOleIid<0x00020400>("IIDIDispatch");
  DeclareOleIid<0x00020401>("IIDITypeInfo");
  DeclareOleIid<0x00020404>("IIDIEnumVARIANT");
  // {F29F6BC0-5021-11CE-AA15-00006901293F}: all eleven parts go to the GUID constructor.
  host::ClassDef<IidIROTDataObject>("IIDIROTData", "IID").Init([](IidIROTDataObject& g) {
    host::Usual a[] = {host::Usual(0xF29F6BC0u), 0x5021, 0x11CE, 0xAA, 0x15, 0x00, 0x00, 0x69, 0x01, 0x29, 0x3F};
    g.Init(host::Args(a, 11));
  });
}

}  // namespace kordal
