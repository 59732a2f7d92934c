#pragma once
// The client of the local OSRM table service. One call computes one directed
// block of road distances and travel times. The client talks only to an
// engine on this computer (every base URL passes the loopback validation),
// never through a proxy, follows no redirect, reads at most 8 MiB of an
// answer and checks every answer strictly; each failure says whether trying
// again can help.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/errors.h"
#include "app/core/input_hashes.h"

namespace velotrasan::osrm {

// The largest answer body accepted (8 MiB).
inline constexpr std::size_t MAX_PROVIDER_RESPONSE_BYTES = 8'388'608;
inline constexpr std::array<std::string_view, 3> LOOPBACK_HOSTS = {"::1", "localhost", "127.0.0.1"};

// A negative distance down to this many metres, with a duration of at least
// 0, is the engine's way of answering two points snapped onto the same road
// segment: it is read as 0 and reported (MatrixBlock::clamped). Anything
// more negative is refused.
inline constexpr double NEGATIVE_DISTANCE_TOLERANCE_M = 5.0;

// The one cell of an answer that made it refused: its row and column in the
// block, the table ("distances" or "durations") and the value as answered
// (metres or seconds; absent for a null, i.e. an unreachable pair).
struct RefusedCell {
  std::size_t row = 0;
  std::size_t column = 0;
  std::string table;
  std::optional<double> value;
};

// A failed table call. `retryable` says whether the same request may succeed
// later (transport failures, time-outs, HTTP 408, 429 and 5xx). A refusal
// caused by one cell of the answer names it.
class MatrixProviderError : public Error {
public:
  explicit MatrixProviderError(const std::string& message, bool retryable = true,
                               std::optional<RefusedCell> cell = std::nullopt)
      : Error(message), retryable_(retryable), cell_(std::move(cell)) {}
  const char* kind() const noexcept override { return "MatrixProviderError"; }
  bool retryable() const noexcept { return retryable_; }
  const std::optional<RefusedCell>& cell() const noexcept { return cell_; }

private:
  bool retryable_;
  std::optional<RefusedCell> cell_;
};

// A slightly negative distance of an answer, stored as 0.
struct ClampedCell {
  std::size_t row = 0;
  std::size_t column = 0;
  double distance_m = 0.0;  // as answered, in [-NEGATIVE_DISTANCE_TOLERANCE_M, 0)
  double duration_seconds = 0.0;
};

// One answered block: row-major arrays of rows x columns values, distances
// in kilometres and durations in seconds, and the data version the engine
// reported. Built only with matching shapes (ValueError otherwise).
class MatrixBlock {
public:
  MatrixBlock(std::size_t rows, std::size_t columns, std::vector<double> distances_km,
              std::vector<double> durations_seconds, std::optional<std::string> data_version,
              std::vector<ClampedCell> clamped = {});

  std::size_t rows() const noexcept { return rows_; }
  std::size_t columns() const noexcept { return columns_; }
  const std::vector<double>& distances_km() const noexcept { return distances_km_; }
  const std::vector<double>& durations_seconds() const noexcept { return durations_seconds_; }
  double distance_km(std::size_t row, std::size_t column) const { return distances_km_.at(row * columns_ + column); }
  double duration_seconds(std::size_t row, std::size_t column) const {
    return durations_seconds_.at(row * columns_ + column);
  }
  const std::optional<std::string>& data_version() const noexcept { return data_version_; }
  // The cells whose slightly negative distance was stored as 0, row-major.
  const std::vector<ClampedCell>& clamped() const noexcept { return clamped_; }

private:
  std::size_t rows_;
  std::size_t columns_;
  std::vector<double> distances_km_;
  std::vector<double> durations_seconds_;
  std::optional<std::string> data_version_;
  std::vector<ClampedCell> clamped_;
};

// The answer of a provider health probe (also the body of the provider test
// route).
struct ProviderTestResponse {
  std::string provider;
  bool ok = false;
  std::string message;
  std::optional<std::int64_t> latency_ms;  // >= 0
  std::optional<std::string> version;      // the engine's data version
  nlohmann::ordered_json to_json() const;
};

// A source of distance and duration blocks.
class MatrixProvider {
public:
  virtual ~MatrixProvider() = default;
  virtual std::string id() const = 0;
  // Never fails with a provider error: those become a negative answer.
  virtual ProviderTestResponse health() const = 0;
  // Rows follow `sources`, columns `destinations`. Throws MatrixProviderError.
  virtual MatrixBlock table(const std::vector<Coordinate>& sources,
                            const std::vector<Coordinate>& destinations) const = 0;
};

// The normalised base URL "http://{host}:{port}" of an OSRM service on this
// computer ("localhost" becomes "127.0.0.1", an IPv6 host is bracketed).
// Throws ValueError with the Turkish message of the first rule broken.
std::string validate_local_osrm_url(std::optional<std::string_view> value);

// The request target "/table/v1/{profile}/{lon,lat;...}?annotations=...&sources=...&destinations=..."
// of one block, coordinates with seven decimals. Checks the coordinates
// (MatrixProviderError, not retryable).
std::string table_request_target(const std::string& profile, const std::vector<Coordinate>& sources,
                                 const std::vector<Coordinate>& destinations);

// Reads one table answer body for `rows` sources and `columns` destinations
// and checks it (MatrixProviderError, not retryable, on any doubtful answer;
// a null, negative or non-finite value names its cell). A distance in
// [-NEGATIVE_DISTANCE_TOLERANCE_M, 0) metres whose duration is finite and not
// negative becomes 0 and is listed in the block's `clamped`.
MatrixBlock parse_table_answer(std::string_view body, std::size_t rows, std::size_t columns);

class OsrmProvider final : public MatrixProvider {
public:
  // Validates the URL (ValueError) and the profile (letters, digits, "_" and
  // "-"; ValueError "OSRM profili geçersiz."); the time-out must be positive.
  explicit OsrmProvider(std::optional<std::string_view> base_url, std::string profile = "driving",
                        double timeout_seconds = 180.0);

  std::string id() const override { return "osrm"; }
  const std::string& base_url() const noexcept { return base_url_; }
  const std::string& profile() const noexcept { return profile_; }
  double timeout_seconds() const noexcept { return timeout_seconds_; }

  ProviderTestResponse health() const override;
  MatrixBlock table(const std::vector<Coordinate>& sources, const std::vector<Coordinate>& destinations) const override;

private:
  std::string base_url_;
  std::string host_;  // without brackets
  int port_ = 0;
  std::string profile_;
  double timeout_seconds_;
};

}  // namespace velotrasan::osrm
