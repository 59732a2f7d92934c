// Arbitrary cell values through normalize_id. Properties: it never throws;
// the result is well-formed UTF-8 without white space at either end; applying
// it to its own result changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/core/normalization.h"
#include "app/core/text.h"

namespace {

void check(const std::string& id) {
  using namespace velotrasan;
  if (!is_valid_utf8(id)) std::abort();
  if (trim_unicode_whitespace(id).size() != id.size()) std::abort();
  if (normalize_id_text(id) != id) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velotrasan;
  check(normalize_id_text(std::string_view(reinterpret_cast<const char*>(data), size)));
  if (size >= sizeof(double)) {
    double real;
    std::int64_t integer;
    std::memcpy(&real, data, sizeof real);
    std::memcpy(&integer, data, sizeof integer);
    check(normalize_id(real));
    check(normalize_id(integer));
    check(normalize_id(static_cast<std::uint64_t>(integer)));
  }
  return 0;
}
