// A small shared library for the module tests: it finds its own module handle the documented way
// and exports a message table for FORMAT_MESSAGE_FROM_HMODULE.
#include "windows.h"

namespace {

const KP_MESSAGE_TABLE_ENTRY kEntries[] = {
    {0x20000001u, "Mailbox %1 is full.\r\n"},
    {0x20000002u, "Line one%nLine two\r\n"},
};

}  // namespace

extern "C" DECLSPEC_EXPORT const KP_MESSAGE_TABLE KpMessageTable = {2, kEntries};

extern "C" DECLSPEC_EXPORT HMODULE TestModuleOwnHandle(void) {
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&TestModuleOwnHandle), &self))
    return nullptr;
  return self;
}
