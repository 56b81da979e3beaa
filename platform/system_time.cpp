#include "platform/system_time.h"

#include <time.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {
// The override as the offset from the real clock, or a frozen value; 0/false when none is set.
std::atomic<bool> g_overridden{false};
std::atomic<bool> g_running{false};
std::atomic<double> g_frozen{0};
std::atomic<double> g_offset{0};

double RealUnixSeconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

void SetSystemTimeForTests(double unixSeconds, bool running) {
  g_frozen = unixSeconds;
  g_offset = unixSeconds - RealUnixSeconds();
  g_running = running;
  g_overridden = true;
}

void ClearSystemTimeForTests() { g_overridden = false; }

namespace {

// The zone as read in one second under one TZ: every log line's time stamp asks for the zone,
// and a read costs a lock that every thread shares and a look at /etc/localtime on the disk. A
// thread reads it again when the second or TZ has changed, so a change of zone (or of daylight
// time) shows within a second.
struct ZoneReading {
  time_t second = -1;
  std::string tz;
  bool tzSet = false;
  TIME_ZONE_INFORMATION info;
  DWORD result = TIME_ZONE_ID_UNKNOWN;
};

DWORD ReadTimeZone(TIME_ZONE_INFORMATION* info);

}  // namespace

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* info) {
  thread_local ZoneReading last;
  const time_t now = time(nullptr);
  const char* tz = getenv("TZ");
  if (now != last.second || (tz != nullptr) != last.tzSet || (tz != nullptr && last.tz != tz)) {
    last.result = ReadTimeZone(&last.info);
    last.second = now;
    last.tzSet = tz != nullptr;
    last.tz = tz != nullptr ? tz : "";
  }
  *info = last.info;
  return last.result;
}

namespace {

DWORD ReadTimeZone(TIME_ZONE_INFORMATION* info) {
  // tzset rewrites `timezone` and `daylight` (and frees its zone name) in whichever thread calls
  // it: one thread at a time, so that no caller reads them while another rewrites them.
  static std::mutex zoneLock;
  std::lock_guard<std::mutex> hold(zoneLock);
  tzset();
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  // `timezone` holds the standard time's offset in seconds west of UTC once tzset has run.
  const LONG standardBias = static_cast<LONG>(timezone / 60);
  info->Bias = standardBias;
  info->StandardBias = 0;
  const LONG currentBias = static_cast<LONG>(-local.tm_gmtoff / 60);
  if (local.tm_isdst > 0) {
    info->DaylightBias = currentBias - standardBias;
    return TIME_ZONE_ID_DAYLIGHT;
  }
  info->DaylightBias = daylight ? -60 : 0;
  // A zone whose standard offset changed over history: take the offset in force now.
  info->Bias = currentBias;
  return daylight ? TIME_ZONE_ID_STANDARD : TIME_ZONE_ID_UNKNOWN;
}

}  // namespace

void GetSystemTimeAsFileTime(FILETIME* time) {
  const uint64_t kEpochDelta = 116444736000000000ULL;  // 1601 -> 1970 in 100 ns units
  const double seconds = GetSystemTimeAsUnixSeconds();
  const uint64_t value = kEpochDelta + static_cast<uint64_t>(seconds * 1e7);
  time->dwLowDateTime = static_cast<DWORD>(value);
  time->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

double GetSystemTimeAsUnixSeconds() {
  if (!g_overridden) return RealUnixSeconds();
  return g_running ? RealUnixSeconds() + g_offset : g_frozen.load();
}
