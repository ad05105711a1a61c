// The values that make the mail component the in-process server "qelSMTP.server": its classes,
// identifiers, ProgIDs, description, component category and type library. The shell that uses
// them is Kordal+'s (kordal/inproc_server.h); the entry points are in dll_entry_points.cpp.
#pragma once

#include <cstdint>

#include <kordal/inproc_server.h>

namespace qelsmtp {

inline constexpr uint32_t kThreadingModelApartment = 2;

inline kordal::KordalInprocServerValues QelSmtpServerValues(const uint32_t* threadingModel, const void* moduleAddress) {
  return kordal::KordalInprocServerValues{
      "qelSMTP",
      "qelSMTPActiveXServerDLLCOMObject",
      "DIqelSMTPActiveXServerDLL",
      "IIDDIqelSMTPActiveXServerDLL",
      "{69188993-4DBB-4D67-1D04-113E1D061D0A}",
      "{5AC4F5FF-FA59-4658-B5F9-5FB141146FA0}",
      "qelSMTP.server",
      "qelSMTP.server.2",
      "KordalqelSMTP",
      "{40FC6ED5-2438-11CF-A3DB-080036F12502}",
      "{DF7D984E-5657-4467-BDB4-0175BDB6BDBA}",
      1,
      0,
      threadingModel,
      moduleAddress,
  };
}

}  // namespace qelsmtp
