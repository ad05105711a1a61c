// RegisterCollections(): the B+ tree, then the element lists (the base class before the classes
// derived from it), then the collections and their enumerators.
#include "kordal/collections/register.h"

namespace kordal {

void RegisterCollections() {
  RegisterBPlusTree();
  RegisterAbstractElementList();
  RegisterBPlusTreeList();
  RegisterDataServerList();
  RegisterCollectionClasses();
  RegisterEnumVariantClasses();
}

}  // namespace kordal
