// Lookup in the system message table and in a module's own table (see FormatMessageA).
#pragma once

#include "winbase.h"

namespace kp::kernel {

// Message text (message-compiler form, ending in CR LF) or nullptr.
const char* SystemMessage(DWORD id);
const char* FindInTable(const KP_MESSAGE_TABLE& table, DWORD id);

}  // namespace kp::kernel
