// Start and end of Windows Sockets for the mail library, with the component's start-up
// checks. The texts go through MessageBoxA, which on this platform writes one line to
// standard error, so a server process without a user still leaves the reason behind.
#include <string>

#include <winbase.h>
#include <winsock.h>

#include "line_socket.h"

namespace qel {

namespace {
constexpr BYTE kWantedMajor = 1, kWantedMinor = 1;
constexpr unsigned kWantedSockets = 10;
constexpr int kBlockingCallInProgress = 10036;  // WSAEINPROGRESS
bool gCleanUpRegistered = false;

void Report(const std::string& text) { MessageBoxA(nullptr, text.c_str(), "Socket ERROR", MB_OK); }
}  // namespace

bool StartWindowsSockets() {
  WSADATA data{};
  const int rc = WSAStartup(MAKEWORD(kWantedMajor, kWantedMinor), &data);
  if (rc != 0) {
    switch (rc) {
      case WSASYSNOTREADY:
        Report("System not ready.");
        break;
      case WSAVERNOTSUPPORTED:
        Report("Version not supported.");
        break;
      case WSAEINVAL:
        Report("Invalid version.");
        break;
      default:
        Report("Unreconized error.");
        break;
    }
    return false;
  }
  if (LOBYTE(data.wVersion) != kWantedMajor || HIBYTE(data.wVersion) != kWantedMinor) {
    Report("Unable to initialize winsock DLL. Wrong version, wanted " + std::to_string(kWantedMajor) + "." +
           std::to_string(kWantedMinor) + ", current " + std::to_string(LOBYTE(data.wVersion)) + "." +
           std::to_string(HIBYTE(data.wVersion)));
    return true;
  }
  if (data.iMaxSockets < kWantedSockets) {
    Report("Not enough available sockets. Wanted " + std::to_string(kWantedSockets) + ", only " +
           std::to_string(data.iMaxSockets) + " available.");
    return true;
  }
  gCleanUpRegistered = true;
  return true;
}

void StopWindowsSockets() {
  if (!gCleanUpRegistered) return;
  gCleanUpRegistered = false;
  // Windows Sockets 1.1 refuses to end while a blocking call runs; the call is given up
  // and ending tried once more.
  if (WSACleanup() != 0 && WSAGetLastError() == kBlockingCallInProgress) WSACleanup();
}

}  // namespace qel
