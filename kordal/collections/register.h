// The registration of this folder's host classes, one function per file, and the folder's entry
// `RegisterCollections()`. Only kordal/entry/ calls it.
#pragma once

namespace kordal {

void RegisterCollections();

void RegisterBPlusTree();
void RegisterAbstractElementList();
void RegisterBPlusTreeList();
void RegisterDataServerList();
void RegisterCollectionClasses();
void RegisterEnumVariantClasses();

}  // namespace kordal
