// The "Date:" header text: English weekday and month names, local time and a numeric zone
// taken from the Windows time-zone information.
#pragma once

#include <string>

#include <windef.h>

namespace qel {

// "+hhmm" / "-hhmm" from the time-zone information; zoneId is GetTimeZoneInformation's answer
// (0 unknown, 1 standard, 2 daylight).
std::string FormatMailZone(LONG bias, LONG daylightBias, DWORD zoneId);

// "Sat, 05 Dec 2026 09:05:07 +0100"
std::string FormatMailDate(const SYSTEMTIME& t, const std::string& zone);

// The text for now, from GetLocalTime and GetTimeZoneInformation.
std::string CurrentMailDate(SYSTEMTIME* when = nullptr);

}  // namespace qel
