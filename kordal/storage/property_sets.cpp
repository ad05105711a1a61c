// Property sets: the conversions between host values and PROPVARIANTs, the property collection's
// moves into and out of one property set, and the host classes `IPropertySetStorage` and
// `IPropertyStorage` (see property_sets.h for the layout and the contract).
#include "kordal/storage/property_sets.h"

namespace kordal {

HRESULT UsualToPropVariant(const host::Usual&, PROPVARIANT*, VisitedArrays*) { return E_NOTIMPL; }
bool Usual2PropVariant(const host::Usual&, PROPVARIANT*, VisitedArrays*) { return false; }
HRESULT PropVariantToUsual(const PROPVARIANT&, host::Usual*) { return E_NOTIMPL; }
bool PropVariant2Usual(const PROPVARIANT*, host::Usual*) { return false; }
void ReleasePropVariant(PROPVARIANT*) noexcept {}
HRESULT WritePropertiesOf(IPropertyStorage*, const PropertyCollection&, bool, std::vector<host::Ref<Property>>*) {
  return E_NOTIMPL;
}
HRESULT ReadPropertiesOf(IPropertyStorage*, PropertyCollection&, bool, std::vector<std::string>*) { return E_NOTIMPL; }
HRESULT ReadPropertyNamesOf(IPropertyStorage*, const std::vector<PROPID>&, std::vector<std::string>*) {
  return E_NOTIMPL;
}
HRESULT WritePropertyNamesOf(IPropertyStorage*, const std::vector<PROPID>&, const std::vector<std::string>&) {
  return E_NOTIMPL;
}
void RegisterPropertySets() {}

}  // namespace kordal
