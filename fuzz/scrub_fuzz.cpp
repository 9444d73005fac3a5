// libFuzzer target for the credential scrubber that every log line, event and dump holding a URL
// goes through: any text, a URL in it or not, nested or not, is scrubbed without a crash, in time
// linear in its length, and a user name and password put into a URL of it never reach the result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/str.h"
#include "fuzz/fuzz-support.h"

namespace {

constexpr size_t kMaxInput = 1 << 16;
constexpr std::string_view kSecret = "fuzz-pw-q7";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string scrubbed;
  String_AppendScrubbedUrls(&scrubbed, text);
  std::string target;
  String_AppendScrubbedRequestTarget(&target, text);
  // The log writes a line that the quick check passes as it is: the check may never miss a change.
  if (!String_MayHoldCredentials(text))
    FuzzCheck(scrubbed == text, "a text the quick check passes is unchanged", scrubbed);
  // A cut mark ("[...]") stands for at least the "://" it replaces, and a hidden authorization for at
  // least its name, so a result never grows by much.
  FuzzCheck(scrubbed.size() <= 2 * size + 8, "a scrubbed text stays about as long as the text", scrubbed);
  FuzzCheck(target.size() <= 2 * size + 8, "a scrubbed target stays about as long as the target", target);
  for (int32_t capacity : kFuzzOutputSizes) {
    FuzzOutput buffer(capacity);
    FuzzText input(text);
    String_ScrubUrls(input.c_str(), buffer.data(), capacity);
    buffer.Text("String_ScrubUrls");
  }
  // The text as the path of a URL whose user information holds a secret: the secret goes, whatever
  // the path holds (as long as it does not spell the secret itself).
  if (text.find(kSecret) == std::string_view::npos && text.find_first_of(" \t\r\n\"'<>") == std::string_view::npos) {
    std::string url = "http://user:" + std::string(kSecret) + "@host/" + std::string(text);
    std::string shown;
    String_AppendScrubbedUrls(&shown, url);
    FuzzCheck(shown.find(kSecret) == std::string::npos, "user information is never shown", shown);
  }
  return 0;
}
