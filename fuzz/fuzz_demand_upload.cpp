// Untrusted upload bytes through the demand upload path. The first byte
// picks the mode:
//   even: the rest as a multipart body (boundary "B"): the parser never
//         throws; decoded field texts are UTF-8; safe file names are never
//         empty and hold no path separator.
//   odd:  the rest as a demand workbook for three expected stores: the
//         parse never throws; a complete result holds the twelve months of
//         every expected store; the finalised findings stay capped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/text.h"
#include "app/demand/data_router.h"
#include "app/demand/data_validation.h"

namespace {

using namespace velotrasan;

void check(bool condition) {
  if (!condition) std::abort();
}

void multipart(std::string_view body) {
  auto parts = parse_multipart("multipart/form-data; boundary=B", body);
  if (!parts) return;
  for (const MultipartPart& part : *parts) {
    if (auto text = decode_form_text(part)) check(is_valid_utf8(*text));
    if (part.has_filename) {
      const std::string name = safe_original_name(part.filename);
      check(!name.empty());
      check(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
    }
  }
}

void workbook(std::string_view content) {
  static const std::vector<std::string> expected{"S1", "S2", "S3"};
  IssueCollector errors;
  ParsedDemand parsed = parse_demand(content, DataKind::frequency, 2026, expected, errors);
  if (parsed.complete) {
    for (const std::string& id : expected) check(parsed.values.at(id).size() == 12);
  }
  check(errors.finalise().size() <= MAX_REPORTED_ISSUES + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    multipart(rest);
  } else {
    workbook(rest);
  }
  return 0;
}
