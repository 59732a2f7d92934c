/*
 * Builds the digests that bind inputs together: identifier order, coordinate text, network and
 * demand hashes, plus lower-case hex shape checks. Each hash feeds one fixed text layout into
 * Sha256 or sha256_bytes, so any change to separators, prefixes, order or decimal count gives a
 * different digest for the same input.
 */
#include "app/core/input_hashes.h"

#include <algorithm>
#include <cstdio>

#include "app/core/errors.h"
#include "app/core/files.h"

namespace velotrasan {

// Each id is followed by "\n" rather than joined, so ["A","B"] hashes "A\nB\n" and stays distinct
// from ["AB"], which hashes "AB\n".
std::string order_hash(const std::vector<std::string>& ids) {
  Sha256 h;
  for (const auto& id : ids) {
    h.update(id);
    h.update("\n");
  }
  return h.hex_digest();
}

std::string coordinate_text(double value) {
  // The largest finite double prints as 309 integer digits plus sign, point and ten decimals
  // (about 321 characters), so 400 bytes holds any finite value.
  char buffer[400];
  // glibc prints the exact binary value correctly rounded.
  const int n = std::snprintf(buffer, sizeof buffer, "%.10f", value);
  // A negative count is an encoding failure and a count at or above the buffer size means the text
  // was cut short; both are refused.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) throw ValueError("Koordinat biçimlendirilemedi.");
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string coordinate_hash(const std::vector<std::string>& store_ids,
                            const std::vector<Coordinate>& store_coordinates,
                            const std::vector<std::string>& district_ids,
                            const std::vector<Coordinate>& district_coordinates) {
  // Lengths are checked before hashing so cs[i] is only read within range.
  if (store_ids.size() != store_coordinates.size() || district_ids.size() != district_coordinates.size())
    throw ValueError("Kimlik ve koordinat sayıları eşleşmiyor.");
  Sha256 h;
  // One line per entry: store "S1" at (41.015, 29.0) gives
  // "store:S1:41.0150000000:29.0000000000\n".
  auto add = [&](std::string_view prefix, const std::vector<std::string>& ids, const std::vector<Coordinate>& cs) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      std::string line(prefix);
      line += ':';
      line += ids[i];
      line += ':';
      line += coordinate_text(cs[i].latitude);
      line += ':';
      line += coordinate_text(cs[i].longitude);
      line += '\n';
      h.update(line);
    }
  };
  // Stores go first, then districts; the prefix keeps a store and a district with the same id and
  // coordinates from producing identical lines.
  add("store", store_ids, store_coordinates);
  add("district", district_ids, district_coordinates);
  return h.hex_digest();
}

// Lines "key:digest" are joined by "\n" with no final break, unlike order_hash, so the list order
// is part of the digest.
std::string network_hash(const std::vector<std::pair<std::string, std::string>>& digests) {
  std::string text;
  for (std::size_t i = 0; i < digests.size(); ++i) {
    if (i > 0) text += '\n';
    text += digests[i].first + ":" + digests[i].second;
  }
  return sha256_bytes(text);
}

std::string network_hash(const std::string& store_master_sha256, const std::string& district_master_sha256,
                         const std::string& store_list_sha256, const std::string& district_list_sha256) {
  // Swapping any two of these digests changes the network hash.
  return network_hash({{"store_master", store_master_sha256},
                       {"district_master", district_master_sha256},
                       {"store_list", store_list_sha256},
                       {"district_list", district_list_sha256}});
}

std::string demand_hash(const std::string& frequency_sha256, const std::string& pallet_sha256) {
  return sha256_bytes("frequency:" + frequency_sha256 + "\npallet:" + pallet_sha256);
}

// Length is compared first; upper-case hex such as "AB" fails the character test.
bool is_lower_hex(std::string_view text, std::size_t length) noexcept {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_catalog_id(std::string_view text) noexcept { return is_lower_hex(text, 32); }
bool is_sha256_hex(std::string_view text) noexcept { return is_lower_hex(text, 64); }

}  // namespace velotrasan
