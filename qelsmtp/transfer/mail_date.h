// The "Date:" header text: English weekday and month names, the local time of the runtime's
// clock, and the numeric zone (RFC 5322 section 3.3) of the bias that applies at that time,
// hours and minutes, so that the text names the right instant in every zone.
#pragma once

#include <string>

#include <winbase.h>

namespace qel {

// The bias (minutes from local time to UTC) in force at the local time given: the yearly
// rules of the information decide between standard and daylight time when it has them;
// otherwise zoneId (GetTimeZoneInformation's answer) does, and an unknown zone
// (TIME_ZONE_ID_UNKNOWN, a zone without daylight time) is on standard time.
LONG ZoneBiasAt(const TIME_ZONE_INFORMATION& tz, DWORD zoneId, const SYSTEMTIME& local);

// "+hhmm" / "-hhmm" for a bias; east of Greenwich the bias is negative.
std::string FormatMailZone(LONG bias);

// "Sat, 05 Dec 2026 09:05:07 +0100"
std::string FormatMailDate(const SYSTEMTIME& t, const std::string& zone);

// The text for now: the runtime's clock (host::Now) and GetTimeZoneInformation. "-0000"
// (no zone information, RFC 5322) when the zone cannot be had.
std::string CurrentMailDate(SYSTEMTIME* when = nullptr);

}  // namespace qel
