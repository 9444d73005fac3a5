// libFuzzer target for date and time-span texts: HTTP dates in every form the parser takes and
// "hour:minute" spans. A parsed date has fields in their ranges, writes in every text form inside
// the caller's buffer, and an HTTP date written from it parses back to the same time.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/time.h"
#include "fuzz/fuzz-support.h"

namespace {

constexpr size_t kMaxInput = 4096;

constexpr uint32_t kTextForms[] = {
    kTimeStringDateTime, kTimeStringDate, kTimeStringTime, kTimeStringDateTime | kTimeStringShort,
    kTimeStringRfc822,   kTimeStringRfc850, kTimeStringRfc1123,
};

void CheckFields(const char* text) {
  uint8_t hour = 0, minute = 0, second = 0, month = 0, day = 0;
  int32_t year = 0;
  if (!Time_ParseString(text, &hour, &minute, &second, &month, &day, &year)) return;
  FuzzCheck(hour < 24 && minute < 60 && second < 61, "parsed time of day in range", text);
  FuzzCheck(month >= 1 && month <= 12 && day >= 1 && day <= 31, "parsed date in range", text);
  double encoded = 0;
  FuzzCheck(Time_GetEncoded(&encoded, hour, minute, second, month, day, year), "parsed fields encode", text);
  FuzzCheck(Time_SpanCompare(hour, minute, hour, minute, hour, minute) == false, "an empty span holds nothing");
}

void CheckTextForms(const char* text) {
  double encoded = 0;
  if (!Time_ParseStringEncoded(text, &encoded)) return;
  FuzzCheck(encoded >= 0, "a parsed date is not before 1970", text);
  for (uint32_t flags : kTextForms) {
    for (int32_t size : kFuzzOutputSizes) {
      FuzzOutput out(size);
      Time_EncodedString(flags, out.data(), size, encoded);
      out.Text("Time_EncodedString");
    }
  }
  // The HTTP date of a parsed time reads back as that time.
  char written[64];
  FuzzCheck(Time_EncodedString(kTimeStringRfc1123, written, sizeof(written), encoded), "HTTP date written", text);
  double again = 0;
  FuzzCheck(Time_ParseStringEncoded(written, &again), "a written HTTP date parses", written);
  FuzzCheck(again == encoded, "a written HTTP date parses to the same time", written);
}

void CheckSpan(const char* text) {
  double span = 0;
  if (!Time_SpanParse(text, &span)) return;
  uint8_t hour = 0, minute = 0, second = 0, month = 0, day = 0;
  int32_t year = 0;
  FuzzCheck(Time_GetDecoded(&hour, &minute, &second, &month, &day, &year, span), "a parsed span decodes", text);
  FuzzCheck(month == 1 && (day == 1 || day == 2), "a span lies on January 1 (or past its midnight)", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  FuzzText text(data, size);
  CheckFields(text.c_str());
  CheckTextForms(text.c_str());
  CheckSpan(text.c_str());
  return 0;
}
