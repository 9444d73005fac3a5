// Tests of the clocks, encoded calendar time, the date and duration texts, the HTTP date parser,
// DOS and file-time conversions and time-of-day spans.
#include "core/time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <string>

#include "tests/core/test-support.h"

namespace {

// Seconds since 1970 of UTC calendar fields, from the system's own conversion.
double SystemEncoded(int year, int month, int day, int hour, int minute, int second) {
  // Zero-initialised, so the fields not set here (weekday, day of the year, daylight saving) hold
  // no stray values; timegm then reads the rest as UTC, with no local time zone involved.
  struct tm fields {};
  // struct tm counts years from 1900 and months from 0, so November 1994 becomes tm_year 94 and
  // tm_mon 10.
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return static_cast<double>(timegm(&fields));
}

// Gregorian rule: every fourth year is a leap year, except centuries, unless they divide by 400;
// so 2000 has 29 February and 2100 has not. month must be 1 to 12, as it indexes kDays unchecked.
int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::string EncodedText(uint32_t flags, double encoded) {
  char text[96];
  // Filling the buffer first means any character the call did not write shows up as an 'x' in the
  // compared text, not as old stack bytes.
  std::memset(text, 'x', sizeof(text));
  EXPECT_TRUE(Time_EncodedString(flags, text, sizeof(text), encoded));
  return text;
}

std::string DurationText(uint32_t flags, double seconds) {
  char text[128];
  std::memset(text, 'x', sizeof(text));
  EXPECT_TRUE(Time_DurationString(flags, text, sizeof(text), seconds));
  return text;
}

constexpr double kNovember1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

}  // namespace

class TimeTest : public ::testing::Test {
 protected:
  // Each test starts the core; TestCore_Init does nothing when the core is running already, so
  // repeating it per test costs nothing.
  void SetUp() override { TestCore_Init(); }
};

// Every month of 1970 to 2100 is checked against timegm and gmtime_r, in both directions and for
// the weekday, so any drift in the day count shows at the first wrong date.
TEST_F(TimeTest, EncodedMatchesSystemOverTwoCenturies) {
  int checked = 0;
  for (int year = 1970; year <= 2100; ++year) {
    for (int month = 1; month <= 12; ++month) {
      const int last = DaysInMonth(year, month);
      for (int day : {1, 2, 15, 28, last}) {
        if (day > last) continue;
        // The time of day is derived from the date so it varies across cases; for 2024-02-29 this
        // gives hour 2055 % 24 = 15, minute 14197 % 60 = 37 and second 55 % 60 = 55.
        const int hour = (year + month + day) % 24;
        const int minute = (year * 7 + day) % 60;
        const int second = (month * 13 + day) % 60;
        double encoded = -1;
        // The argument order is hour, minute, second, month, day, year, which is not the order of
        // the system fields.
        ASSERT_TRUE(Time_GetEncoded(&encoded, hour, minute, second, month, day, year));
        ASSERT_EQ(encoded, SystemEncoded(year, month, day, hour, minute, second))
            << year << "-" << month << "-" << day;

        uint8_t decodedHour, decodedMinute, decodedSecond, decodedMonth, decodedDay;
        int32_t decodedYear;
        ASSERT_TRUE(Time_GetDecoded(&decodedHour, &decodedMinute, &decodedSecond, &decodedMonth, &decodedDay,
                                    &decodedYear, encoded));
        ASSERT_EQ(decodedYear, year);
        ASSERT_EQ(decodedMonth, month);
        ASSERT_EQ(decodedDay, day);
        ASSERT_EQ(decodedHour, hour);
        ASSERT_EQ(decodedMinute, minute);
        ASSERT_EQ(decodedSecond, second);

        // 99 is no weekday, so a call that writes nothing cannot pass the compare; the weekday
        // uses the tm_wday scale, with 0 for Sunday.
        uint8_t weekday = 99;
        ASSERT_TRUE(Time_GetDayOfWeek(month, day, year, &weekday));
        const time_t systemTime = static_cast<time_t>(encoded);
        struct tm systemFields {};
        gmtime_r(&systemTime, &systemFields);
        ASSERT_EQ(weekday, systemFields.tm_wday) << year << "-" << month << "-" << day;
        ++checked;
      }
    }
  }
  // Five days are checked in every one of the 131 × 12 months (28 is counted twice in a short
  // February), giving 7860, so passing shows the loop ran over every month rather than stopping
  // early.
  EXPECT_GT(checked, 131 * 12 * 4);
}

TEST_F(TimeTest, LeapDays) {
  double encoded = 0;
  ASSERT_TRUE(Time_GetEncoded(&encoded, 0, 0, 0, 3, 1, 2024));
  // The two midnights differ by 86400, exactly one day, so 29 February 2024 exists between them.
  EXPECT_EQ(encoded, 1709251200);
  ASSERT_TRUE(Time_GetEncoded(&encoded, 0, 0, 0, 2, 29, 2024));
  EXPECT_EQ(encoded, 1709164800);

  uint8_t hour, minute, second, month, day;
  int32_t year;
  // 951782400 is midnight at the start of 29 February 2000, a leap day because 2000 divides by
  // 400.
  ASSERT_TRUE(Time_GetDecoded(&hour, &minute, &second, &month, &day, &year, 951782400));
  EXPECT_EQ(year, 2000);
  EXPECT_EQ(month, 2);
  EXPECT_EQ(day, 29);
  EXPECT_EQ(hour + minute + second, 0);

  // 2100, like 1900, is not a leap year: the day after 28 February is 1 March.
  ASSERT_TRUE(Time_GetEncoded(&encoded, 0, 0, 0, 2, 28, 2100));
  // Adding 86400 seconds moves exactly one calendar day, since UTC encoded time has no daylight
  // saving.
  ASSERT_TRUE(Time_GetDecoded(&hour, &minute, &second, &month, &day, &year, encoded + 86400));
  EXPECT_EQ(month, 3);
  EXPECT_EQ(day, 1);
  uint8_t weekday = 0;
  // 1900 lies before the encoded range, yet the weekday is still computed from the calendar fields
  // alone.
  ASSERT_TRUE(Time_GetDayOfWeek(3, 1, 1900, &weekday));
  EXPECT_EQ(weekday, 4);  // 1 March 1900 was a Thursday
}

TEST_F(TimeTest, DecodeCutsFractionsAndRefusesNegativeAndHuge) {
  uint8_t hour = 1, minute = 1, second = 1, month = 1, day = 1;
  int32_t year = 1;
  // Fractions are cut, not rounded: 59.999 stays in minute 0 as second 59, rather than becoming
  // 00:01:00.
  ASSERT_TRUE(Time_GetDecoded(&hour, &minute, &second, &month, &day, &year, 59.999));
  EXPECT_EQ(second, 59);
  EXPECT_EQ(minute, 0);
  EXPECT_EQ(year, 1970);
  // Negative, NaN and far-too-large values are refused rather than decoded into nonsense fields.
  EXPECT_FALSE(Time_GetDecoded(&hour, &minute, &second, &month, &day, &year, -1));
  EXPECT_FALSE(Time_GetDecoded(&hour, &minute, &second, &month, &day, &year, std::nan("")));
  EXPECT_FALSE(Time_GetDecoded(&hour, &minute, &second, &month, &day, &year, 1e300));
}

TEST_F(TimeTest, MonthOutsideTheYearHasNoDate) {
  double encoded = 5;
  // On failure the output is reset to 0, which replaces the 5 written before the call.
  EXPECT_FALSE(Time_GetEncoded(&encoded, 0, 0, 0, 0, 1, 2000));
  EXPECT_EQ(encoded, 0);
  EXPECT_FALSE(Time_GetEncoded(&encoded, 0, 0, 0, 13, 1, 2000));
  uint8_t weekday = 0;
  EXPECT_FALSE(Time_GetDayOfWeek(13, 1, 2000, &weekday));
  // A null weekday pointer here returns false, whereas the functions in RequiredPointersAbort
  // abort on a null output.
  EXPECT_FALSE(Time_GetDayOfWeek(1, 1, 2000, nullptr));
}

TEST_F(TimeTest, TmConversions) {
  struct tm fields {};
  // The weekday is preset to a wrong value so the check below proves the conversion writes it
  // (Sunday is 0).
  fields.tm_wday = 5;
  ASSERT_TRUE(Time_ConvertEncodedToTm(&fields, kNovember1994));
  EXPECT_EQ(fields.tm_year, 94);
  EXPECT_EQ(fields.tm_mon, 10);
  EXPECT_EQ(fields.tm_mday, 6);
  EXPECT_EQ(fields.tm_hour, 8);
  EXPECT_EQ(fields.tm_min, 49);
  EXPECT_EQ(fields.tm_sec, 37);
  // tm_isdst started at 0 and comes back as -1, so the conversion sets it; tm_yday is 0
  // afterwards, not the day of the year.
  EXPECT_EQ(fields.tm_isdst, -1);
  EXPECT_EQ(fields.tm_wday, 0);
  EXPECT_EQ(fields.tm_yday, 0);

  double encoded = 0;
  ASSERT_TRUE(Time_ConvertTmToEncoded(&fields, &encoded));
  EXPECT_EQ(encoded, kNovember1994);
  // A null output or a negative encoded time makes the conversions fail.
  EXPECT_FALSE(Time_ConvertTmToEncoded(&fields, nullptr));
  EXPECT_FALSE(Time_ConvertEncodedToTm(&fields, -5));
}

TEST_F(TimeTest, CurrentEncodedTimes) {
  const time_t before = time(nullptr);
  struct tm local {};
  const double encodedLocal = Time_GetCurrentEncodedLocal(&local);
  struct tm universal {};
  const double encodedUniversal = Time_GetCurrentEncodedGMT(&universal);
  const double encoded = Time_GetCurrentEncoded();
  const time_t after = time(nullptr);

  // before and after bracket the three reads, so each encoded value must lie within that
  // whole-second window.
  EXPECT_GE(encoded, static_cast<double>(before));
  EXPECT_LE(encoded, static_cast<double>(after));
  EXPECT_GE(encodedUniversal, static_cast<double>(before));
  EXPECT_LE(encodedUniversal, static_cast<double>(after));
  // The local fields, read as if they were UTC, are what the local encoded time holds.
  EXPECT_EQ(encodedLocal, static_cast<double>(timegm(&local)));
  EXPECT_EQ(encodedUniversal, static_cast<double>(timegm(&universal)));
  // The local variant accepts a null tm and still returns the time.
  EXPECT_GT(Time_GetCurrentEncodedLocal(nullptr), 0);
}

TEST_F(TimeTest, MonotonicClockNeverGoesBack) {
  const uint64_t first = Time_GetCycleCount();
  const double current = Time_GetCurrent();
  const uint64_t second = Time_GetCycleCount();
  // Whole milliseconds on the cycle counter's own scale.
  const uint64_t currentMilliseconds = static_cast<uint64_t>(std::llround(current * 1000.0));
  EXPECT_GE(currentMilliseconds, first);
  EXPECT_LE(currentMilliseconds, second);
  EXPECT_GE(Time_GetClockCount(), 0);
}

TEST_F(TimeTest, Names) {
  struct NameCase {
    int32_t index;
    const char* month;
    const char* shortMonth;
    const char* day;
    const char* shortDay;
  };
  // Months are numbered 1 to 12 and days 1 to 7 with 1 for Sunday; indexes outside these ranges, 0
  // and negative ones included, give an empty string, never a null pointer.
  const NameCase cases[] = {
      {0, "", "", "", ""},
      {1, "January", "Jan", "Sunday", "Sun"},
      {2, "February", "Feb", "Monday", "Mon"},
      {7, "July", "Jul", "Saturday", "Sat"},
      {8, "August", "Aug", "", ""},
      {9, "September", "Sep", "", ""},
      {12, "December", "Dec", "", ""},
      {13, "", "", "", ""},
      {-1, "", "", "", ""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_STREQ(Time_GetMonthName(c.index), c.month);
    EXPECT_STREQ(Time_GetShortMonthName(c.index), c.shortMonth);
    EXPECT_STREQ(Time_GetDayName(c.index), c.day);
    EXPECT_STREQ(Time_GetShortDayName(c.index), c.shortDay);
  }
}

TEST_F(TimeTest, EncodedStrings) {
  struct StringCase {
    const char* label;
    uint32_t flags;
    double encoded;
    const char* text;
  };
  // The fields of this date are single digits and the year ends in 05, which shows which forms pad
  // with zeros and which drop them.
  const double january2005 = SystemEncoded(2005, 1, 2, 3, 4, 5);
  // When two RFC forms are set, the RFC 822 form is written; kTimeStringShort drops leading zeros
  // and shortens the year to two digits, as in "1/2/05 3:4:5".
  const StringCase cases[] = {
      {"HTTP date", kTimeStringRfc1123, kNovember1994, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"two-digit year", kTimeStringRfc822, kNovember1994, "Sun, 06 Nov 94 08:49:37 GMT"},
      {"full day name, hyphens", kTimeStringRfc850, kNovember1994, "Sunday, 06-Nov-94 08:49:37 GMT"},
      {"first form wins", kTimeStringRfc822 | kTimeStringRfc1123, kNovember1994, "Sun, 06 Nov 94 08:49:37 GMT"},
      {"log stamp", 0x7B, kNovember1994, "11/06/1994 08:49:37"},
      {"log file date", 0x0B, kNovember1994, "11/06/1994"},
      {"short numbers", 0x7B | kTimeStringShort, kNovember1994, "11/6/94 8:49:37"},
      {"time only", kTimeStringTime, kNovember1994, "08:49:37"},
      {"month and day", kTimeStringMonth | kTimeStringDay, kNovember1994, "11/06"},
      {"year and hour", kTimeStringYear | kTimeStringHour, kNovember1994, "1994 08"},
      {"day and second", kTimeStringDay | kTimeStringSecond, kNovember1994, "06 37"},
      {"nothing", 0, kNovember1994, ""},
      {"leap day", kTimeStringRfc1123, 951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {"two-digit year keeps its zero", kTimeStringRfc822, january2005, "Sun, 02 Jan 05 03:04:05 GMT"},
      {"two-digit year, hyphens", kTimeStringRfc850, january2005, "Sunday, 02-Jan-05 03:04:05 GMT"},
      {"short numbers, two-digit year", 0x7B | kTimeStringShort, january2005, "1/2/05 3:4:5"},
      {"epoch", kTimeStringRfc1123, 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(EncodedText(c.flags, c.encoded), c.text);
  }
}

TEST_F(TimeTest, EncodedStringCutAndNegative) {
  char text[8] = "unused";
  // An eight-byte buffer holds seven characters and the terminator, so the date is cut to "Sun,
  // 06" and the call still succeeds.
  EXPECT_TRUE(Time_EncodedString(kTimeStringRfc1123, text, sizeof(text), kNovember1994));
  EXPECT_STREQ(text, "Sun, 06");
  std::strcpy(text, "unused");
  // A negative time fails and leaves an empty string; a buffer size of 0 succeeds without touching
  // the buffer at all.
  EXPECT_FALSE(Time_EncodedString(kTimeStringRfc1123, text, sizeof(text), -1));
  EXPECT_STREQ(text, "");
  std::strcpy(text, "unused");
  EXPECT_TRUE(Time_EncodedString(kTimeStringRfc1123, text, 0, kNovember1994));
  EXPECT_STREQ(text, "unused");
}

TEST_F(TimeTest, DurationStrings) {
  struct DurationCase {
    const char* label;
    uint32_t flags;
    double seconds;
    const char* text;
  };
  // Hours, minutes and seconds together, as on a clock face.
  constexpr uint32_t kClock = kTimeDurationHours | kTimeDurationMinutes | kTimeDurationSeconds;
  // 864000 seconds is 1 week and 3 days: without weeks shown, the days still omit the week ("3"),
  // while the cumulative form counts all 10. 3725 seconds is 1h 2m 5s; blank padding widens each
  // number to two places, which is why two spaces come before "2m".
  const DurationCase cases[] = {
      {"all units, short names", 0x1FC, 93784.5, "1d  2h  3m  5s 0500ms"},
      {"cumulative minutes", kTimeDurationCumulative | kTimeDurationMinutes, 7200, "120"},
      {"days alone drop the weeks", kTimeDurationDays, 864000, "3"},
      {"cumulative days keep the weeks", kTimeDurationCumulative | kTimeDurationDays, 864000, "10"},
      {"cumulative milliseconds", kTimeDurationCumulative | kTimeDurationMilliseconds, 1.25, "1250"},
      {"long names, singular", kTimeDurationLongUnits | kTimeDurationHours | kTimeDurationMinutes, 3660,
       "1 hour  1 minute"},
      {"long names, plural", kTimeDurationLongUnits | kTimeDurationDays, 172800, "2 days"},
      {"zero padding", kTimeDurationZeroPad | kTimeDurationShortUnits | kClock, 3725, "01h 02m 05s"},
      {"blank padding", kTimeDurationShortUnits | kClock, 3725, "1h  2m  5s"},
      {"zeros skipped", kTimeDurationShortUnits | kClock, 3600, "1h"},
      {"zeros shown", kTimeDurationShowZero | kTimeDurationShortUnits | kClock, 3600, "1h  0m  0s"},
      {"nothing to show", kTimeDurationShortUnits | kClock, 0, ""},
      {"negative is zero", kTimeDurationShowZero | kTimeDurationShortUnits | kTimeDurationSeconds, -30, "0s"},
      {"rounded up to the second", kTimeDurationCumulative | kTimeDurationSeconds, 59.5, "60"},
      {"rounded down to the second", kTimeDurationCumulative | kTimeDurationSeconds, 59.4, "59"},
      {"brief: two units after the weeks",
       kTimeDurationBrief | kTimeDurationShortUnits | kTimeDurationWeeks | kTimeDurationDays | kClock,
       2 * 604800 + 3 * 86400 + 4 * 3600 + 5 * 60 + 6, "2w 3d"},
      {"brief without weeks",
       kTimeDurationBrief | kTimeDurationShortUnits | kTimeDurationWeeks | kTimeDurationDays | kClock,
       4 * 3600 + 5 * 60 + 6, "4h  5m"},
      {"no unit names", kClock, 3725, "1  2  5"},
  };
  for (const DurationCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(DurationText(c.flags, c.seconds), c.text);
  }
}

TEST_F(TimeTest, ParsesHttpDateForms) {
  struct ParseCase {
    const char* text;
    double encoded;
  };
  // The RFC 1123, RFC 850 and asctime forms are each parsed two ways, into fields and straight to
  // encoded time, and both must give the same second.
  const ParseCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNovember1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNovember1994},
      {"Sun Nov  6 08:49:37 1994", kNovember1994},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t hour, minute, second, month, day;
    int32_t year;
    ASSERT_TRUE(Time_ParseString(c.text, &hour, &minute, &second, &month, &day, &year));
    double fromFields = 0;
    ASSERT_TRUE(Time_GetEncoded(&fromFields, hour, minute, second, month, day, year));
    EXPECT_EQ(fromFields, c.encoded);
    double encoded = 0;
    ASSERT_TRUE(Time_ParseStringEncoded(c.text, &encoded));
    EXPECT_EQ(encoded, c.encoded);
  }
}

TEST_F(TimeTest, HttpDatesRoundTrip) {
  // Times spread over the range every form can hold (two-digit years read as 1971-2069).
  uint64_t state = 12345;
  for (int i = 0; i < 400; ++i) {
    // A 64-bit linear congruential step; shifting out the low 11 bits below discards the bits with
    // the shortest cycles before the modulo picks an offset in [first, last).
    state = state * 6364136223846793005u + 1442695040888963407u;
    const double first = SystemEncoded(1971, 1, 1, 0, 0, 0);
    const double last = SystemEncoded(2069, 12, 31, 23, 59, 59);
    const double encoded = first + static_cast<double>((state >> 11) % static_cast<uint64_t>(last - first));
    for (uint32_t form : {kTimeStringRfc1123, kTimeStringRfc850, kTimeStringRfc822}) {
      const std::string text = EncodedText(form, encoded);
      SCOPED_TRACE(text);
      double parsed = 0;
      ASSERT_TRUE(Time_ParseStringEncoded(text.c_str(), &parsed));
      // Writing a time and parsing it back must give the exact same second, so the formatter and
      // the parser agree on every form.
      ASSERT_EQ(parsed, encoded);
    }
  }
  // The four-digit form holds later years too.
  const double late = SystemEncoded(2100, 12, 31, 23, 59, 59);
  double parsed = 0;
  // 2100 lies outside the two-digit window, so only the RFC 1123 form is round-tripped for it.
  ASSERT_TRUE(Time_ParseStringEncoded(EncodedText(kTimeStringRfc1123, late).c_str(), &parsed));
  EXPECT_EQ(parsed, late);
}

TEST_F(TimeTest, UnparsableDatesFail) {
  // Besides empty and unreadable text, the epoch itself and the second before it are refused; on
  // failure the output is reset to 0, replacing the 7.
  for (const char* text : {"", "not a date", "Thu, 01 Jan 1970 00:00:00 GMT", "Wed, 31 Dec 1969 23:59:59 GMT"}) {
    SCOPED_TRACE(text);
    double encoded = 7;
    EXPECT_FALSE(Time_ParseStringEncoded(text, &encoded));
    EXPECT_EQ(encoded, 0);
  }
}

TEST_F(TimeTest, DosDates) {
  struct DosCase {
    const char* label;
    uint32_t dos;
    double encoded;
  };
  // A DOS date packs the year minus 1980 into bits 25 to 31, the month into 21 to 24, the day into
  // 16 to 20, the hour into 11 to 15, the minute into 5 to 10, and the seconds halved into 0 to 4.
  // So 0x00210000 is month 1, day 1, midnight, and 44 and 28 stand for 2024 and 56 seconds.
  const DosCase cases[] = {
      {"first DOS day, January", 0x00210000, SystemEncoded(1980, 1, 1, 0, 0, 0)},
      {"leap day afternoon", (44u << 25) | (2u << 21) | (29u << 16) | (12u << 11) | (34u << 5) | 28u,
       SystemEncoded(2024, 2, 29, 12, 34, 56)},
      {"last DOS second", (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u,
       SystemEncoded(2107, 12, 31, 23, 59, 58)},
  };
  for (const DosCase& c : cases) {
    SCOPED_TRACE(c.label);
    double encoded = 0;
    ASSERT_TRUE(Time_ConvertDosDateToEncoded(&encoded, c.dos));
    EXPECT_EQ(encoded, c.encoded);
    uint32_t dos = 0;
    ASSERT_TRUE(Time_ConvertEncodedToDosDate(&dos, c.encoded));
    EXPECT_EQ(dos, c.dos);
  }
  // Odd seconds are halved and cut.
  uint32_t dos = 0;
  // 57 seconds halves to 28.5, which is cut to 28, the same as 56.
  ASSERT_TRUE(Time_ConvertEncodedToDosDate(&dos, SystemEncoded(2024, 2, 29, 12, 34, 57)));
  EXPECT_EQ(dos & 0x1F, 28u);
}

TEST_F(TimeTest, DosDatesOutsideTheirRange) {
  uint32_t dos = 5;
  // Years before 1980 or past 1980 + 127 = 2107 cannot be packed; the output is reset to 0.
  EXPECT_FALSE(Time_ConvertEncodedToDosDate(&dos, SystemEncoded(1979, 12, 31, 23, 59, 59)));
  EXPECT_EQ(dos, 0u);
  EXPECT_FALSE(Time_ConvertEncodedToDosDate(&dos, SystemEncoded(2108, 1, 1, 0, 0, 0)));
  EXPECT_FALSE(Time_ConvertEncodedToDosDate(&dos, -1));
  double encoded = 0;
  EXPECT_FALSE(Time_ConvertDosDateToEncoded(&encoded, 0x00010000));              // month 0
  EXPECT_FALSE(Time_ConvertDosDateToEncoded(&encoded, (13u << 21) | (1u << 16)));  // month 13
}

TEST_F(TimeTest, FileTimes) {
  struct FileTimeCase {
    uint64_t fileTime;
    int64_t seconds;
  };
  // File times count 100-nanosecond units from 1601: 116444736000000000 / 10^7 = 11644473600
  // seconds to 1970. 9999999 units is under a second, so the result is cut to 0, and UINT64_MAX
  // converts without overflow.
  const FileTimeCase cases[] = {
      {116444736000000000u, 0},
      {116444736000000000u + 9999999u, 0},
      {132539328000000000u, 1609459200},  // 2021-01-01
      {0, -11644473600},
      {UINT64_MAX, static_cast<int64_t>(UINT64_MAX / 10000000u) - 11644473600},
  };
  for (const FileTimeCase& c : cases) {
    SCOPED_TRACE(c.fileTime);
    int64_t seconds = 1;
    ASSERT_TRUE(Time_ConvertUniversalToUnix(c.fileTime, &seconds));
    EXPECT_EQ(seconds, c.seconds);
  }
}

TEST_F(TimeTest, SpanParse) {
  struct SpanCase {
    const char* text;
    bool result;
    int hour;
    int minute;
  };
  const SpanCase cases[] = {
      {"22:30", true, 22, 30},  {"08:09", true, 8, 9},    {"6:5", true, 6, 5},    {"24:60", true, 24, 60},
      {"25:00", false, 0, 0},   {"12:61", false, 0, 0},   {"-1:00", false, 0, 0}, {"noon", true, 0, 0},
  };
  struct tm now {};
  Time_GetCurrentEncodedGMT(&now);
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(c.text);
    double encoded = -1;
    ASSERT_EQ(Time_SpanParse(c.text, &encoded), c.result);
    if (!c.result) {
      EXPECT_EQ(encoded, 0);
      continue;
    }
    // January 1 of the current year at the given time (seconds come from the clock).
    double dayStart = 0;
    ASSERT_TRUE(Time_GetEncoded(&dayStart, 0, 0, 0, 1, 1, now.tm_year + 1900));
    const double offset = encoded - dayStart;
    // Integer division by 60 drops the seconds, which come from the clock; 22:30 must give 22 × 60
    // + 30 = 1350 minutes after the start of the first day of the year.
    EXPECT_EQ(static_cast<int64_t>(offset) / 60, c.hour * 60 + c.minute);
  }
}

TEST_F(TimeTest, SpanCompare) {
  struct CompareCase {
    int hour, minute, startHour, startMinute, endHour, endMinute;
    bool inside;
  };
  // The start is inside the span and the end is not. A start later than the end wraps past
  // midnight, so 22:00 to 6:00 holds 23:30 and 5:59 but not 6:00. Equal start and end make an
  // empty span.
  const CompareCase cases[] = {
      {23, 30, 22, 0, 6, 0, true},  {7, 0, 22, 0, 6, 0, false}, {5, 59, 22, 0, 6, 0, true},
      {6, 0, 22, 0, 6, 0, false},   {22, 0, 22, 0, 6, 0, true}, {6, 0, 6, 0, 18, 0, true},
      {18, 0, 6, 0, 18, 0, false},  {17, 59, 6, 0, 18, 0, true}, {5, 0, 6, 0, 18, 0, false},
      {12, 0, 12, 0, 12, 0, false},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hour << ":" << c.minute << " in " << c.startHour << ":" << c.startMinute
                                    << "-" << c.endHour << ":" << c.endMinute);
    EXPECT_EQ(Time_SpanCompare(c.hour, c.minute, c.startHour, c.startMinute, c.endHour, c.endMinute), c.inside);
  }
}

// gtest runs suites whose names end in DeathTest before the others, so the forked children start
// from a process with fewer threads.
class TimeDeathTest : public TimeTest {};

TEST_F(TimeDeathTest, RequiredPointersAbort) {
  // Null required outputs abort with "Pointer is NULL" instead of returning false.
  EXPECT_DEATH(Time_GetEncoded(nullptr, 0, 0, 0, 1, 1, 2000), "Pointer is NULL");
  uint8_t field = 0;
  int32_t year = 0;
  EXPECT_DEATH(Time_GetDecoded(&field, &field, nullptr, &field, &field, &year, 0), "Pointer is NULL");
  EXPECT_DEATH(Time_ConvertUniversalToUnix(0, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Time_ConvertDosDateToEncoded(nullptr, 0), "Pointer is NULL");
  EXPECT_DEATH(Time_ConvertEncodedToDosDate(nullptr, 0), "Pointer is NULL");
}
