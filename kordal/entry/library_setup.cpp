// The library's set-up at load: one ordered table of each folder's Register*() call, bottom layer
// first, so that every class exists before a class or a start-up step that uses it. This is the
// only code of the library that runs while the library is being loaded.
#include <host/builder.h>

#include "kordal/base/register.h"
#include "kordal/collections/register.h"
#include "kordal/convert/register.h"
#include "kordal/dispatch/register.h"
#include "kordal/ids/register.h"
#include "kordal/objects/register.h"
#include "kordal/server/register.h"
#include "kordal/storage/register.h"

namespace kordal {

void RegisterPropertyCollectionServer();  // property_collection_server.cpp

namespace {

struct SetupStep {
  const char* folder;
  void (*run)();
};

constexpr SetupStep kSetupTable[] = {
    {"base", RegisterBase},
    {"ids", RegisterIds},
    {"objects", RegisterObjects},
    {"convert", RegisterConvert},
    {"collections", RegisterCollections},
    {"dispatch", RegisterDispatch},
    {"server", RegisterServer},
    {"storage", RegisterStorage},
    {"entry", RegisterPropertyCollectionServer},
};

void RunSetupTable() {
  for (const SetupStep& step : kSetupTable) step.run();
}

const host::Register gLibrarySetup(RunSetupTable);

}  // namespace
}  // namespace kordal
