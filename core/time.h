// Clocks and calendar time: a monotonic millisecond clock for timeouts and rates, and "encoded"
// time (seconds since 1970 from calendar fields, no time zone) for logs, HTTP dates and file times.
#pragma once

#include <cstdint>
#include <ctime>

// Bits of Time_EncodedString. The three whole-date forms are tested first, in this order.
enum TimeStringFlags : uint32_t {
  kTimeStringYear = 0x1,
  kTimeStringMonth = 0x2,
  kTimeStringDay = 0x8,
  kTimeStringHour = 0x10,
  kTimeStringMinute = 0x20,
  kTimeStringSecond = 0x40,
  // Numbers without padding and a two-digit year: 11/6/94 8:49:37.
  kTimeStringShort = 0x2000,
  // "Sun, 06 Nov 94 08:49:37 GMT"
  kTimeStringRfc822 = 0x10000000,
  // "Sunday, 06-Nov-94 08:49:37 GMT"
  kTimeStringRfc850 = 0x20000000,
  // "Sun, 06 Nov 1994 08:49:37 GMT", the HTTP date.
  kTimeStringRfc1123 = 0x40000000,

  // month/day/year hour:minute:second, the log's time stamp.
  kTimeStringDateTime = kTimeStringMonth | kTimeStringDay | kTimeStringYear | kTimeStringHour |
                        kTimeStringMinute | kTimeStringSecond,
  // month/day/year, the per-day log file name.
  kTimeStringDate = kTimeStringMonth | kTimeStringDay | kTimeStringYear,
  // hour:minute:second.
  kTimeStringTime = kTimeStringHour | kTimeStringMinute | kTimeStringSecond,
};

// Bits of Time_DurationString.
enum TimeDurationFlags : uint32_t {
  kTimeDurationWeeks = 0x4,
  kTimeDurationDays = 0x8,
  kTimeDurationHours = 0x10,
  kTimeDurationMinutes = 0x20,
  kTimeDurationSeconds = 0x40,
  kTimeDurationMilliseconds = 0x80,
  // "1d 2h": the short unit after each number.
  kTimeDurationShortUnits = 0x100,
  // "1 day 2 hours": the long unit, singular for exactly 1.
  kTimeDurationLongUnits = 0x200,
  // Units with a value of 0 are written too.
  kTimeDurationShowZero = 0x400,
  // A unit that is not shown folds into the next shown one (7200 s as minutes only: 120).
  kTimeDurationCumulative = 0x800,
  // Hours, minutes and seconds with leading zeros instead of blanks.
  kTimeDurationZeroPad = 0x1000,
  // At most two units after the weeks.
  kTimeDurationBrief = 0x2000,
};

// Name tables, January/Sunday first.
extern const char* const GlobalTimeMonths[12];
extern const char* const GlobalTimeShortMonths[12];
extern const char* const GlobalTimeDays[7];
extern const char* const GlobalTimeShortDays[7];
extern const uint16_t GlobalTimeDaysBeforeMonth[12];
extern const int32_t GlobalTimeDaysInMonth[12];

// Clocks.
bool Time_Init();
bool Time_Remove();
// Milliseconds since the first call of any clock function (the first call returns 0).
uint64_t Time_GetCycleCount();
// Seconds (millisecond resolution) on the same clock.
double Time_GetCurrent();
// Processor time used by the process, in clock ticks.
double Time_GetClockCount();

// Encoded time.
double Time_GetCurrentEncoded();
double Time_GetCurrentEncodedLocal(struct tm* out);
double Time_GetCurrentEncodedGMT(struct tm* out);
bool Time_GetEncoded(double* out, uint8_t hour, uint8_t minute, uint8_t second, uint8_t month, uint8_t day,
                     int32_t year);
bool Time_GetDecoded(uint8_t* hour, uint8_t* minute, uint8_t* second, uint8_t* month, uint8_t* day,
                     int32_t* year, double encoded);
bool Time_ConvertTmToEncoded(const struct tm* time, double* out);
bool Time_ConvertEncodedToTm(struct tm* out, double encoded);
// 0 = Sunday ... 6 = Saturday.
bool Time_GetDayOfWeek(uint8_t month, uint8_t day, int32_t year, uint8_t* out);
// Months 1-12, days 1-7 (1 = Sunday); "" outside the range.
const char* Time_GetMonthName(int32_t month);
const char* Time_GetShortMonthName(int32_t month);
const char* Time_GetDayName(int32_t day);
const char* Time_GetShortDayName(int32_t day);
// A file time (100-nanosecond intervals since 1601) as whole seconds since 1970.
bool Time_ConvertUniversalToUnix(uint64_t fileTime, int64_t* out);
// DOS date-time: date in the high 16 bits, two-second resolution, years 1980-2107.
bool Time_ConvertDosDateToEncoded(double* out, uint32_t dosDate);
bool Time_ConvertEncodedToDosDate(uint32_t* out, double encoded);

// Text.
bool Time_EncodedString(uint32_t flags, char* out, int32_t size, double encoded);
bool Time_DurationString(uint32_t flags, char* out, int32_t size, double seconds);
// Dates in the forms of HTTP (RFC 1123, RFC 850, asctime and their variants), as UTC fields.
bool Time_ParseString(const char* text, uint8_t* hour, uint8_t* minute, uint8_t* second, uint8_t* month,
                      uint8_t* day, int32_t* year);
bool Time_ParseStringEncoded(const char* text, double* out);
// "hour:minute" as an encoded time on January 1 of the current year.
bool Time_SpanParse(const char* text, double* out);
// Whether hour:minute lies in [start, end); a span whose end is before its start runs over midnight.
bool Time_SpanCompare(uint8_t hour, uint8_t minute, uint8_t startHour, uint8_t startMinute, uint8_t endHour,
                      uint8_t endMinute);
