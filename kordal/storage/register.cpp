// RegisterStorage(): the storage wrappers and the storage interfaces' entries in the interface
// table, then the property sets, then the property collection and its component.
#include "kordal/storage/register.h"

#include "kordal/storage/property_collection.h"
#include "kordal/storage/property_collection_component.h"
#include "kordal/storage/property_sets.h"
#include "kordal/storage/storage_wrappers.h"

namespace kordal {

void RegisterStorage() {
  RegisterStorageWrappers();
  RegisterPropertySets();
  RegisterDocFileInterfaces();
  RegisterPropertyCollection();
  RegisterPropertyCollectionComponent();
}

}  // namespace kordal
