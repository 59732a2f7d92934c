// Base URL validation and the provider's construction rules.
#include <gtest/gtest.h>

#include "app/osrm/osrm_provider.h"

namespace velotrasan::osrm {
namespace {

constexpr const char* LOOPBACK =
    "OSRM adresi yalnız bu bilgisayardaki http://127.0.0.1 veya http://localhost servisi olabilir.";
constexpr const char* PORT_INVALID = "OSRM portu geçersiz.";
constexpr const char* PORT_MISSING = "OSRM adresinde geçerli bir port zorunludur.";

std::string refusal(std::optional<std::string_view> value) {
  try {
    validate_local_osrm_url(value);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "accepted";
}

TEST(LocalOsrmUrl, AcceptedAddressesNormalise) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://localhost:5000/", "http://127.0.0.1:5000"},
      {"http://LOCALHOST:5000", "http://127.0.0.1:5000"},
      {"http://[::1]:5000", "http://[::1]:5000"},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
      {"  HTTP://127.0.0.1:5000//  ", "http://127.0.0.1:5000"},
      {"http://127.0.0.1:05000", "http://127.0.0.1:5000"},
      {"http://127.0.0.1:65535", "http://127.0.0.1:65535"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(validate_local_osrm_url(input), expected) << input;
}

TEST(LocalOsrmUrl, RefusalsCarryTheirMessage) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"https://127.0.0.1:5000", LOOPBACK},
      {"http://127.0.0.1:5000/table", LOOPBACK},
      {"http://127.0.0.1:5000?x=1", LOOPBACK},
      {"http://127.0.0.1:5000#top", LOOPBACK},
      {"http://user@127.0.0.1:5000", LOOPBACK},
      {"http://user:secret@localhost:5000", LOOPBACK},
      {"http://:secret@127.0.0.1:5000", LOOPBACK},
      {"http://example.com:5000", LOOPBACK},
      {"http://127.0.0.2:5000", LOOPBACK},
      {"http://0.0.0.0:5000", LOOPBACK},
      {"http://[::2]:5000", LOOPBACK},
      {"http://[127.0.0.1]:5000", LOOPBACK},
      {"http://example.com:99999", LOOPBACK},  // the host is judged before the port
      {"127.0.0.1:5000", LOOPBACK},
      {"", LOOPBACK},
      {std::nullopt, LOOPBACK},
      {"http://127.0.0.1:99999", PORT_INVALID},
      {"http://127.0.0.1:65536", PORT_INVALID},
      {"http://127.0.0.1:50a0", PORT_INVALID},
      {"http://127.0.0.1:-1", PORT_INVALID},
      {"http://127.0.0.1", PORT_MISSING},
      {"http://127.0.0.1:", PORT_MISSING},
      {"http://localhost:0", PORT_MISSING},
  };
  for (const auto& [input, message] : cases)
    EXPECT_EQ(refusal(input), message) << input.value_or("<absent>");
}

TEST(OsrmProviderSettings, ConstructionRules) {
  const OsrmProvider provider("http://localhost:5000/");
  EXPECT_EQ(provider.id(), "osrm");
  EXPECT_EQ(provider.base_url(), "http://127.0.0.1:5000");
  EXPECT_EQ(provider.profile(), "driving");
  EXPECT_EQ(provider.timeout_seconds(), 180.0);

  for (const std::string profile : {"", "driving/../x", "car driving", "sürüş"})
    EXPECT_THROW(
        {
          try {
            OsrmProvider("http://127.0.0.1:5000", profile);
          } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "OSRM profili geçersiz.");
            throw;
          }
        },
        ValueError)
        << profile;
  EXPECT_NO_THROW(OsrmProvider("http://127.0.0.1:5000", "Car_2-x"));
  EXPECT_THROW(OsrmProvider("http://10.0.0.1:5000"), ValueError);
  EXPECT_THROW(OsrmProvider("http://127.0.0.1:5000", "driving", 0.0), ValueError);
}

}  // namespace
}  // namespace velotrasan::osrm
