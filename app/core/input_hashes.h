#pragma once
// The hash rules that bind inputs together across subsystems: identifier
// order, coordinates, network and demand hashes, and the lower-case hex
// identifier checks. Catalogs compute them when publishing, readiness and
// the run adapters recompute them to verify a snapshot: one definition each.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velotrasan {

struct Coordinate {
  double latitude = 0.0;
  double longitude = 0.0;
};

// SHA-256 of the identifiers, each followed by a line feed ("A\nB\n" for A, B).
std::string order_hash(const std::vector<std::string>& ids);

// Fixed-point text with exactly ten decimals, correctly rounded from the
// stored double (41.015 -> "41.0150000000", -0.5 -> "-0.5000000000").
std::string coordinate_text(double value);

// SHA-256 of one line "store:{id}:{lat}:{lon}" per store in order, then
// "district:{id}:{lat}:{lon}" per district, each ended by a line feed.
// Throws ValueError when a list and its coordinates differ in length.
std::string coordinate_hash(const std::vector<std::string>& store_ids,
                            const std::vector<Coordinate>& store_coordinates,
                            const std::vector<std::string>& district_ids,
                            const std::vector<Coordinate>& district_coordinates);

// Network hash from the file digests given in hash order as (key, digest):
// SHA-256 of the lines "{key}:{digest}" joined by "\n" (no final break).
std::string network_hash(const std::vector<std::pair<std::string, std::string>>& digests);
// The same for the four network files in their fixed order: store_master,
// district_master, store_list, district_list.
std::string network_hash(const std::string& store_master_sha256, const std::string& district_master_sha256,
                         const std::string& store_list_sha256, const std::string& district_list_sha256);

// SHA-256 of "frequency:{frequency digest}\npallet:{pallet digest}" (no final
// line feed).
std::string demand_hash(const std::string& frequency_sha256, const std::string& pallet_sha256);

// Exactly `length` characters 0-9 / a-f.
bool is_lower_hex(std::string_view text, std::size_t length) noexcept;
// A catalog identifier (32 lower-case hex characters).
bool is_catalog_id(std::string_view text) noexcept;
// A SHA-256 digest in lower-case hex (64 characters).
bool is_sha256_hex(std::string_view text) noexcept;

}  // namespace velotrasan
