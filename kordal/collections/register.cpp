// RegisterCollections(): the B+ tree.
#include "kordal/collections/register.h"

namespace kordal {

void RegisterCollections() { RegisterBPlusTree(); }

}  // namespace kordal
