// Identifiers of the COM test server library, shared by the server and the tests that
// create it.
#pragma once

#include "wtypes.h"

namespace test_server {

// {6F1C2A3B-5D4E-4F60-8A71-92B3C4D5E6F7}
constexpr GUID kClsid = {0x6F1C2A3B, 0x5D4E, 0x4F60, {0x8A, 0x71, 0x92, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};
// {6F1C2A3B-5D4E-4F60-8A71-92B3C4D5E6F8}
constexpr GUID kDispIid = {0x6F1C2A3B, 0x5D4E, 0x4F60, {0x8A, 0x71, 0x92, 0xB3, 0xC4, 0xD5, 0xE6, 0xF8}};
// {6F1C2A3B-5D4E-4F60-8A71-92B3C4D5E6F9}
constexpr GUID kLibid = {0x6F1C2A3B, 0x5D4E, 0x4F60, {0x8A, 0x71, 0x92, 0xB3, 0xC4, 0xD5, 0xE6, 0xF9}};

constexpr const char* kClsidText = "{6F1C2A3B-5D4E-4F60-8A71-92B3C4D5E6F7}";
constexpr const char* kDispIidText = "{6F1C2A3B-5D4E-4F60-8A71-92B3C4D5E6F8}";
constexpr const char* kLibidText = "{6F1C2A3B-5D4E-4F60-8A71-92B3C4D5E6F9}";
// The version-independent ProgID has no CLSID key of its own: it is found through CurVer.
constexpr const char* kProgID = "Kordal.ComTestServer";
constexpr const char* kVersionedProgID = "Kordal.ComTestServer.1";
// File name of the type library installed next to the server library.
constexpr const char* kTypeLibFile = "kp_com_test_server.ktlb";

enum Dispid : DISPID {
  kAdd = 1,              // Add(a, b) -> a + b as VT_I4
  kName = 2,             // Name: text property
  kFactoryRequests = 3,  // DllGetClassObject calls since this library instance was loaded
  kLiveObjects = 4,      // objects of the class alive now
};

}  // namespace test_server
