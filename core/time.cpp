// Clocks and calendar time: the monotonic millisecond clock behind every timeout, and encoded
// time (calendar fields as seconds since 1970, no time zone) with its text forms and parsers.
#include "core/time.h"

#include <curl/curl.h>
#include <time.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/core.h"
#include "core/str.h"

// Indexed by month minus one, so month 1 is "January"; Time_GetMonthName and the RFC formats below
// read them that way.
const char* const GlobalTimeMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                          "July",    "August",   "September", "October", "November", "December"};
const char* const GlobalTimeShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Index 0 is Sunday, matching the 0-6 weekday Time_GetDayOfWeek produces; the name getters take
// 1-7 instead and subtract one.
const char* const GlobalTimeDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const GlobalTimeShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Days before each month in a non-leap year; Time_GetEncoded adds a leap year's February 29
// separately once the month is past February.
const uint16_t GlobalTimeDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
const int32_t GlobalTimeDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosecondsPerMillisecond = 1000000;
// File times count 100-nanosecond intervals from 1601; this many seconds lie between 1601 and 1970.
constexpr int64_t kFileTimeTicksPerSecond = 10000000;
// Only whole seconds are removed from the file-time count, so the 100-nanosecond remainder is
// dropped by the division first.
constexpr int64_t kFileTimeEpochSeconds = 11644473600;
constexpr int32_t kDosBaseYear = 1980;
// 2107, the largest year the seven year bits of a DOS date reach.
constexpr int32_t kDosLastYear = 1980 + 127;
// Encoded times from here on are past any year an int32 holds, and too large to convert exactly.
constexpr double kEncodedLimit = 9007199254740992.0;  // 2^53
// Room for the longest date text ("Wednesday, 31-Dec-99 23:59:59 GMT" with a ten-digit year).
constexpr int32_t kDateTextSize = 64;

bool IsLeapYear(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Leap years from year 1 through the given year.
int64_t LeapYearsThrough(int64_t year) {
  // For example, 1999 gives 499 - 19 + 4 = 484 and 1969 gives 492 - 19 + 4 = 477, so seven leap
  // days fall between 1970 and 1999.
  return year / 4 - year / 100 + year / 400;
}

// CLOCK_MONOTONIC does not follow changes to the wall clock, so timeouts measured on it do not
// jump when the system time is set.
uint64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Fixed by the first clock call; a function-local static makes that first call safe from any thread.
uint64_t StartTick() {
  static const uint64_t start = MonotonicNanoseconds();
  return start;
}

// Calendar fields of a day count since 1970-01-01 (the proleptic Gregorian calendar).
void CivilFromDays(int64_t days, int64_t* year, uint32_t* month, uint32_t* day) {
  // Example: days 0 gives 719468, era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306,
  // shiftedMonth 10, so day 1, month 1, year 369 + 1600 + 1 = 1970.
  days += 719468;  // shift the epoch to 0000-03-01 so the leap day ends each 400-year era
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  *day = static_cast<uint32_t>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  *month = static_cast<uint32_t>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

// Unit writer of the duration text: appends "<value><unit> " under the flags' padding and unit rules.
void Time_StringValueInt(int64_t value, uint32_t flags, int32_t width, int32_t* count, const char* shortUnit,
                         const char* singularUnit, const char* pluralUnit, std::string* output) {
  // Zero and negative values write nothing unless kTimeDurationShowZero is set.
  if (value <= 0 && (flags & kTimeDurationShowZero) == 0) return;
  char format[16];
  // Negative widths become a precision, so -4 writes at least four digits (500 as "0500");
  // positive widths pad with zeros under kTimeDurationZeroPad and with spaces otherwise (2 as
  // "%.2lld" or "%2lld").
  if (width < 0) {
    String_Print(format, sizeof(format), "%%.%dlld%%s ", -width);
  } else if (width > 0) {
    String_Print(format, sizeof(format), (flags & kTimeDurationZeroPad) ? "%%.%dlld%%s " : "%%%dlld%%s ", width);
  } else {
    String_CopyLength(format, "%lld%s ", sizeof(format));
  }
  const char* unit = "";
  if (flags & kTimeDurationLongUnits) {
    unit = value == 1 ? singularUnit : pluralUnit;
  } else if (flags & kTimeDurationShortUnits) {
    unit = shortUnit;
  }
  char piece[64];
  String_Print(piece, sizeof(piece), format, static_cast<long long>(value), unit);
  output->append(piece);
  // count is what the brief form in Time_DurationString checks to stop after two units.
  if (value > 0 || !output->empty()) ++*count;
}

// The current time broken down by the given system conversion (local or UTC), optionally copied
// out, then encoded from those fields; 0 when the conversion fails.
double CurrentEncodedFrom(struct tm* (*breakDown)(const time_t*, struct tm*), struct tm* out) {
  const time_t now = time(nullptr);
  struct tm fields {};
  // The reentrant breakdown functions fill the caller's fields, so no shared static buffer is
  // involved.
  if (breakDown(&now, &fields) == nullptr) return 0;
  if (out != nullptr) *out = fields;
  double encoded = 0;
  return Time_ConvertTmToEncoded(&fields, &encoded) ? encoded : 0;
}

}  // namespace

// ---- Clocks -------------------------------------------------------------------------------

bool Time_Init() {
  // Calling StartTick here fixes the zero point of Time_GetCycleCount at init rather than at the
  // first timeout someone measures.
  StartTick();
  return true;
}

bool Time_Remove() {
  return true;
}

uint64_t Time_GetCycleCount() {
  // Milliseconds since that zero point; a start tick taken 1.5 seconds earlier gives 1500.
  const uint64_t start = StartTick();
  // Integer division: a float factor would lose milliseconds once the uptime grows past a day.
  return (MonotonicNanoseconds() - start) / kNanosecondsPerMillisecond;
}

double Time_GetCurrent() {
  // Seconds with millisecond resolution, e.g. a cycle count of 1500 gives 1.5.
  return static_cast<double>(Time_GetCycleCount()) / 1000.0;
}

double Time_GetClockCount() {
  // Processor time in clock ticks, not divided by CLOCKS_PER_SEC.
  return static_cast<double>(clock());
}

// ---- Encoded time ---------------------------------------------------------------------------

double Time_GetCurrentEncoded() {
  // time() already counts seconds since 1970 in UTC, which is the encoded scale, so no breakdown
  // is needed.
  return static_cast<double>(time(nullptr));
}

double Time_GetCurrentEncodedLocal(struct tm* out) {
  // The local fields are encoded as if they had no zone, so the result differs from
  // Time_GetCurrentEncoded by the local offset.
  return CurrentEncodedFrom(localtime_r, out);
}

double Time_GetCurrentEncodedGMT(struct tm* out) {
  return CurrentEncodedFrom(gmtime_r, out);
}

bool Time_GetEncoded(double* out, uint8_t hour, uint8_t minute, uint8_t second, uint8_t month, uint8_t day,
                     int32_t year) {
  Debug_CheckPointer(out);
  *out = 0;
  // The month indexes the day table; a month outside 1-12 has no date.
  if (month < 1 || month > 12) return false;
  int64_t days = 0;
  // Years up to 1970 add no whole-year days. Example: 2000-03-01 gives 365 * 30 + 484 - 477 =
  // 10957, plus one leap day, plus 59, so 11017 days or 951868800 seconds.
  if (year > 1970) {
    // Whole years 1970 .. year-1 with their leap days, then this year's own leap day once it has passed.
    days = 365 * static_cast<int64_t>(year - 1970) + LeapYearsThrough(year - 1) - LeapYearsThrough(1969);
    if (month > 2 && IsLeapYear(year)) ++days;
  }
  // Day 1 adds nothing, so the first of a month starts at that month's offset.
  days += GlobalTimeDaysBeforeMonth[month - 1] + (static_cast<int64_t>(day) - 1);
  *out = static_cast<double>(days * kSecondsPerDay + hour * 3600 + minute * 60 + second);
  return true;
}

bool Time_GetDecoded(uint8_t* hour, uint8_t* minute, uint8_t* second, uint8_t* month, uint8_t* day,
                     int32_t* year, double encoded) {
  Debug_CheckPointer(hour);
  Debug_CheckPointer(minute);
  Debug_CheckPointer(second);
  Debug_CheckPointer(month);
  Debug_CheckPointer(day);
  Debug_CheckPointer(year);
  *hour = *minute = *second = *month = *day = 0;
  *year = 0;
  // Also refuses NaN, and values too large for an exact whole-second count.
  if (!(encoded >= 0) || encoded >= kEncodedLimit) return false;
  // Truncation drops any fraction of a second.
  const int64_t whole = static_cast<int64_t>(encoded);
  int64_t calendarYear = 0;
  uint32_t calendarMonth = 0;
  uint32_t calendarDay = 0;
  // Whole days go to the calendar, and the remainder is split into hour, minute and second.
  CivilFromDays(whole / kSecondsPerDay, &calendarYear, &calendarMonth, &calendarDay);
  const int64_t secondOfDay = whole % kSecondsPerDay;
  *year = static_cast<int32_t>(calendarYear);
  *month = static_cast<uint8_t>(calendarMonth);
  *day = static_cast<uint8_t>(calendarDay);
  *hour = static_cast<uint8_t>(secondOfDay / 3600);
  *minute = static_cast<uint8_t>(secondOfDay / 60 % 60);
  *second = static_cast<uint8_t>(secondOfDay % 60);
  return true;
}

bool Time_ConvertTmToEncoded(const struct tm* time, double* out) {
  if (out == nullptr) return false;
  Debug_CheckPointer(time);
  // The fields are passed as they stand, with no normalization: tm_mon counts from 0 and tm_year
  // from 1900, and each field is cast to eight bits.
  return Time_GetEncoded(out, static_cast<uint8_t>(time->tm_hour), static_cast<uint8_t>(time->tm_min),
                         static_cast<uint8_t>(time->tm_sec), static_cast<uint8_t>(time->tm_mon + 1),
                         static_cast<uint8_t>(time->tm_mday), time->tm_year + 1900);
}

bool Time_ConvertEncodedToTm(struct tm* out, double encoded) {
  if (out == nullptr) return false;
  std::memset(out, 0, sizeof(*out));
  // The memset leaves tm_wday and tm_yday at 0, and -1 lets later consumers work out daylight
  // saving themselves.
  out->tm_isdst = -1;
  uint8_t hour, minute, second, month, day;
  int32_t year;
  if (!Time_GetDecoded(&hour, &minute, &second, &month, &day, &year, encoded)) return false;
  out->tm_year = year - 1900;
  out->tm_mon = month - 1;
  out->tm_mday = day;
  out->tm_hour = hour;
  out->tm_min = minute;
  out->tm_sec = second;
  return true;
}

bool Time_GetDayOfWeek(uint8_t month, uint8_t day, int32_t year, uint8_t* out) {
  static constexpr int32_t Table[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (out == nullptr) return false;
  *out = 0;
  if (month < 1 || month > 12) return false;
  // January and February count as months of the previous year. Example: 1970-01-01 gives y 1969,
  // (1969 + 492 - 19 + 4 + 0 + 1) % 7 = 4, which is Thursday with 0 as Sunday.
  const int64_t y = month < 3 ? static_cast<int64_t>(year) - 1 : year;
  const int64_t weekday = (y + y / 4 - y / 100 + y / 400 + Table[month - 1] + day) % 7;
  *out = static_cast<uint8_t>(weekday < 0 ? weekday + 7 : weekday);
  return true;
}

const char* Time_GetMonthName(int32_t month) {
  // Out-of-range months give an empty string rather than reading past the table.
  return month >= 1 && month <= 12 ? GlobalTimeMonths[month - 1] : "";
}

const char* Time_GetShortMonthName(int32_t month) {
  return month >= 1 && month <= 12 ? GlobalTimeShortMonths[month - 1] : "";
}

const char* Time_GetDayName(int32_t day) {
  return day >= 1 && day <= 7 ? GlobalTimeDays[day - 1] : "";
}

const char* Time_GetShortDayName(int32_t day) {
  return day >= 1 && day <= 7 ? GlobalTimeShortDays[day - 1] : "";
}

// Example: 116444736000000000 ticks is 11644473600 seconds, which gives 0, the start of 1970.
bool Time_ConvertUniversalToUnix(uint64_t fileTime, int64_t* out) {
  Debug_CheckPointer(out);
  // Dividing first keeps every 64-bit file time in range; the epoch offset is a whole second count.
  *out = static_cast<int64_t>(fileTime / kFileTimeTicksPerSecond) - kFileTimeEpochSeconds;
  return true;
}

bool Time_ConvertDosDateToEncoded(double* out, uint32_t dosDate) {
  Debug_CheckPointer(out);
  // Field layout, read from the masks: bits 0-4 hold seconds halved, 5-10 minutes, 11-15 hours,
  // 16-20 day, 21-24 month and 25-31 years since 1980. 0x00210000 decodes as 1980-01-01 00:00:00.
  const uint8_t second = static_cast<uint8_t>((dosDate & 0x1F) * 2);
  const uint8_t minute = static_cast<uint8_t>((dosDate >> 5) & 0x3F);
  const uint8_t hour = static_cast<uint8_t>((dosDate >> 11) & 0x1F);
  const uint8_t day = static_cast<uint8_t>((dosDate >> 16) & 0x1F);
  const uint8_t month = static_cast<uint8_t>((dosDate >> 21) & 0x0F);
  const int32_t year = static_cast<int32_t>(dosDate >> 25) + kDosBaseYear;
  return Time_GetEncoded(out, hour, minute, second, month, day, year);
}

bool Time_ConvertEncodedToDosDate(uint32_t* out, double encoded) {
  Debug_CheckPointer(out);
  *out = 0;
  uint8_t hour, minute, second, month, day;
  int32_t year;
  // Seconds are stored halved, so an odd second comes back one lower: 59 is written as 29 and read
  // back as 58.
  if (!Time_GetDecoded(&hour, &minute, &second, &month, &day, &year, encoded)) return false;
  // Seven bits of year from 1980: anything outside has no DOS form.
  if (year < kDosBaseYear || year > kDosLastYear) return false;
  *out = static_cast<uint32_t>(year - kDosBaseYear) << 25 | static_cast<uint32_t>(month) << 21 |
         static_cast<uint32_t>(day) << 16 | static_cast<uint32_t>(hour) << 11 | static_cast<uint32_t>(minute) << 5 |
         static_cast<uint32_t>(second / 2);
  return true;
}

// ---- Text ---------------------------------------------------------------------------------

bool Time_EncodedString(uint32_t flags, char* out, int32_t size, double encoded) {
  Debug_CheckPointer(out);
  if (size > 0) out[0] = 0;
  uint8_t hour, minute, second, month, day, weekday;
  int32_t year;
  if (!Time_GetDecoded(&hour, &minute, &second, &month, &day, &year, encoded)) return false;
  Time_GetDayOfWeek(month, day, year, &weekday);
  // Two-digit years are the year of the century.
  const int32_t shortYear = year % 100;
  char text[kDateTextSize] = "";
  // The flags are checked in this order, so the first RFC flag that is set wins. Encoded 0 gives
  // "Thu, 01 Jan 70 00:00:00 GMT" under RFC 822 and "Thu, 01 Jan 1970 00:00:00 GMT" under RFC
  // 1123.
  if (flags & kTimeStringRfc822) {
    String_Print(text, sizeof(text), "%s, %.2d %s %.2d %.2d:%.2d:%.2d GMT", GlobalTimeShortDays[weekday], day,
                 GlobalTimeShortMonths[month - 1], shortYear, hour, minute, second);
  } else if (flags & kTimeStringRfc850) {
    String_Print(text, sizeof(text), "%s, %.2d-%s-%.2d %.2d:%.2d:%.2d GMT", GlobalTimeDays[weekday], day,
                 GlobalTimeShortMonths[month - 1], shortYear, hour, minute, second);
  } else if (flags & kTimeStringRfc1123) {
    String_Print(text, sizeof(text), "%s, %.2d %s %d %.2d:%.2d:%.2d GMT", GlobalTimeShortDays[weekday], day,
                 GlobalTimeShortMonths[month - 1], year, hour, minute, second);
  } else {
    // Otherwise the date and time are built from whichever part flags are set. Encoded 0 with the
    // date, time and each part flag gives "01/01/1970 00:00:00", and with kTimeStringShort added
    // it gives "1/1/70 0:0:0".
    const bool brief = (flags & kTimeStringShort) != 0;
    const char* number = brief ? "%d" : "%.2d";
    auto appendPart = [&](bool present, const char* separator, const char* format, int32_t value, bool* any) {
      if (!present) return;
      if (*any) String_CatLength(text, separator, sizeof(text));
      String_PrintCat(text, sizeof(text), format, value);
      *any = true;
    };
    bool anyDate = false;
    appendPart(flags & kTimeStringMonth, "/", number, month, &anyDate);
    appendPart(flags & kTimeStringDay, "/", number, day, &anyDate);
    appendPart(flags & kTimeStringYear, "/", brief ? "%.2d" : "%d", brief ? shortYear : year, &anyDate);
    // The space separates the two groups only when some date part was written first.
    if ((flags & kTimeStringTime) != 0 && text[0] != 0) String_CatLength(text, " ", sizeof(text));
    bool anyTime = false;
    appendPart(flags & kTimeStringHour, ":", number, hour, &anyTime);
    appendPart(flags & kTimeStringMinute, ":", number, minute, &anyTime);
    appendPart(flags & kTimeStringSecond, ":", number, second, &anyTime);
  }
  String_CopyLength(out, text, size);
  return true;
}

bool Time_DurationString(uint32_t flags, char* out, int32_t size, double seconds) {
  Debug_CheckPointer(out);
  // Negative and NaN count as 0; the ceiling keeps the conversion to a whole number defined.
  if (!(seconds >= 0)) seconds = 0;
  if (seconds > kEncodedLimit) seconds = kEncodedLimit;
  // 3725.4 gives a total of 3725: 1 hour, 2 minutes and 5 seconds, with 400 milliseconds taken
  // from the fraction.
  const int64_t total = static_cast<int64_t>(seconds + 0.5);
  int64_t milliseconds = static_cast<int64_t>((seconds - std::floor(seconds)) * 1000);
  int64_t weeks = total / 604800;
  int64_t days = total / 86400 % 7;
  int64_t hours = total / 3600 % 24;
  int64_t minutes = total / 60 % 60;
  int64_t secs = total % 60;
  // Each unit left out folds into the next smaller one, in this order, so values cascade. With
  // only minutes and seconds, 3725 seconds reads as 62 minutes and 5 seconds.
  if (flags & kTimeDurationCumulative) {
    if (!(flags & kTimeDurationWeeks)) days += weeks * 7;
    if (!(flags & kTimeDurationDays)) hours += days * 24;
    if (!(flags & kTimeDurationHours)) minutes += hours * 60;
    if (!(flags & kTimeDurationMinutes)) secs += minutes * 60;
    if (!(flags & kTimeDurationSeconds)) milliseconds += secs * 1000;
  }
  std::string text;
  int32_t count = 0;
  if (flags & kTimeDurationWeeks) Time_StringValueInt(weeks, flags, 2, &count, "w", " week", " weeks", &text);
  // The brief form stops after two written units.
  auto room = [&]() { return (flags & kTimeDurationBrief) == 0 || count < 2; };
  // Weeks are written before the brief check, so under kTimeDurationBrief they count toward the
  // two units.
  if ((flags & kTimeDurationDays) && room()) Time_StringValueInt(days, flags, 0, &count, "d", " day", " days", &text);
  if ((flags & kTimeDurationHours) && room())
    Time_StringValueInt(hours, flags, 2, &count, "h", " hour", " hours", &text);
  if ((flags & kTimeDurationMinutes) && room())
    Time_StringValueInt(minutes, flags, 2, &count, "m", " minute", " minutes", &text);
  if ((flags & kTimeDurationSeconds) && room())
    Time_StringValueInt(secs, flags, 2, &count, "s", " second", " seconds", &text);
  if ((flags & kTimeDurationMilliseconds) && room())
    Time_StringValueInt(milliseconds, flags, -4, &count, "ms", " millisecond", " milliseconds", &text);
  // Unit writers append a trailing space, and space-padded widths can lead with spaces; both are
  // trimmed. Text that is nothing but spaces becomes empty.
  const size_t first = text.find_first_not_of(' ');
  const size_t last = text.find_last_not_of(' ');
  const std::string trimmed = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  String_CopyLength(out, trimmed.c_str(), size);
  return true;
}

bool Time_ParseString(const char* text, uint8_t* hour, uint8_t* minute, uint8_t* second, uint8_t* month,
                      uint8_t* day, int32_t* year) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(hour);
  Debug_CheckPointer(minute);
  Debug_CheckPointer(second);
  Debug_CheckPointer(month);
  Debug_CheckPointer(day);
  Debug_CheckPointer(year);
  *hour = *minute = *second = *month = *day = 0;
  *year = 0;
  // curl_getdate reads the usual HTTP date forms and returns -1 when it cannot parse.
  // Time_GetDecoded rejects a negative value, so this returns false.
  const time_t parsed = curl_getdate(text, nullptr);
  if (static_cast<double>(parsed) > kEncodedLimit) return false;
  struct tm fields {};
  if (!Time_ConvertEncodedToTm(&fields, static_cast<double>(parsed))) return false;
  *hour = static_cast<uint8_t>(fields.tm_hour);
  *minute = static_cast<uint8_t>(fields.tm_min);
  *second = static_cast<uint8_t>(fields.tm_sec);
  *month = static_cast<uint8_t>(fields.tm_mon + 1);
  *day = static_cast<uint8_t>(fields.tm_mday);
  *year = fields.tm_year + 1900;
  // A text that parses to exactly 1970-01-01 00:00:00 fills the fields but still returns false.
  return parsed != 0;
}

bool Time_ParseStringEncoded(const char* text, double* out) {
  Debug_CheckPointer(out);
  *out = 0;
  uint8_t hour, minute, second, month, day;
  int32_t year;
  if (!Time_ParseString(text, &hour, &minute, &second, &month, &day, &year)) return false;
  return Time_GetEncoded(out, hour, minute, second, month, day, year);
}

bool Time_SpanParse(const char* text, double* out) {
  Debug_CheckPointer(text);
  Debug_CheckPointer(out);
  *out = 0;
  uint8_t hour, minute, second, month, day;
  int32_t year;
  // Only the current year and second are used. The span is placed on January 1 of this year.
  Time_GetDecoded(&hour, &minute, &second, &month, &day, &year, Time_GetCurrentEncoded());
  const char* colon = std::strchr(text, ':');
  std::string hourText;
  std::string minuteText;
  if (colon != nullptr) {
    // Without a colon both texts stay empty and parse as 0, which is midnight.
    hourText.assign(text, colon);
    minuteText.assign(colon + 1);
  }
  // Decimal, so the usual leading zeros of "08:09" do not read as (broken) octal.
  const uint8_t spanHour = static_cast<uint8_t>(std::strtol(hourText.c_str(), nullptr, 10));
  const uint8_t spanMinute = static_cast<uint8_t>(std::strtol(minuteText.c_str(), nullptr, 10));
  // Accepts hours 0-24 and minutes 0-60, read after the cast to eight bits.
  if (spanMinute > 60 || spanHour >= 25) return false;
  return Time_GetEncoded(out, spanHour, spanMinute, second, 1, 1, year);
}

bool Time_SpanCompare(uint8_t hour, uint8_t minute, uint8_t startHour, uint8_t startMinute, uint8_t endHour,
                      uint8_t endMinute) {
  const int32_t now = hour * 60 + minute;
  const int32_t start = startHour * 60 + startMinute;
  const int32_t end = endHour * 60 + endMinute;
  // A span with its end before its start wraps past midnight: 22:00-06:00 holds 23:30 and 05:00
  // but not 12:00. Equal start and end hold no time.
  if (end < start) return now >= start || now < end;
  return start <= now && now < end;
}
