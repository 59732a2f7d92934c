// velotrasan-sample-data: writes a believable planning year into the older
// Data/ layout so that a fresh checkout can run Stage 1 at once.
//
// Input: the 973 districts of Turkey with one point and the resident
// population each (tr_districts.csv) and the country outline
// (turkey_outline_ne110m.json), both beside this file.
//
// Output, for year Y (default 2026):
//   Data/store_list_Y.csv          StoreID, StoreName, Province, District
//   Data/district_list_Y.csv       DistrictID, Province, District, IsCandidate, Population
//   Data/district_store_km_Y.npy   districts x stores, road km
//   Data/store_store_km_Y.npy      stores x stores, road km, zero diagonal
//   Data/faz4_frakans_Y.xlsx       monthly deliveries per store
//   Data/faz4_palet_Y.xlsx         monthly pallets per store
//   Data/store-store.xlsm          store master (identifier, name, province, "lat, lon" from row 5)
//   Data/district-store.xlsm       district master (identifier, province, district, "lat, lon" from row 5)
//   <project root>/fixed_depots.txt  fixed transfer centres, one district identifier a line
//
// Everything is derived from one seed through our own generator
// (splitmix64 / xoshiro256**), never from the standard library's
// distributions, so equal options give byte-identical files.
#include <zip.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/config.h"
#include "app/core/files.h"
#include "app/io/csv.h"
#include "app/io/npy.h"
#include "app/io/xlsx_writer.h"

#ifndef VELOTRASAN_SAMPLE_DATA_SOURCE_DIR
// When the build does not define the source directory, this fallback leaves the macro empty and
// find_source_dir adds no third candidate.
#define VELOTRASAN_SAMPLE_DATA_SOURCE_DIR ""
#endif

namespace {

namespace fs = std::filesystem;
namespace io = velotrasan::io;

// Mean Earth radius used by great_circle_km; every distance and matrix value scales linearly with
// it.
constexpr double EARTH_RADIUS_KM = 6371.0088;
constexpr double PI = 3.14159265358979323846;
// Used unless --seed is given; every random draw and detour factor below depends on it, so
// changing it changes all outputs.
constexpr std::uint64_t DEFAULT_SEED = 0x5645'4C4F'2026'0001ull;  // "VELO" 2026 #1

// ---- random numbers ---------------------------------------------------------

std::uint64_t splitmix64(std::uint64_t& state) {
  // The state is advanced through the reference by a fixed increment before mixing, so repeated
  // calls on one state word yield a sequence rather than the same value.
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A stateless hash of a few integers: the same inputs give the same value
// wherever and in whatever order they are asked.
std::uint64_t hash_of(std::uint64_t seed, std::uint64_t tag, std::uint64_t a, std::uint64_t b = 0) {
  // Each step folds one more integer into the state, so the tag keeps the separate uses apart (1
  // store placement, 2 district-store factors, 3 store-store factors, 4 demand) while a and b pick
  // the district, store or pair.
  std::uint64_t s = seed;
  s ^= splitmix64(s) + tag;
  s ^= splitmix64(s) + a;
  s ^= splitmix64(s) + b;
  return splitmix64(s);
}

// Keeps the top 53 bits and scales by 2^-53, so the result lies in [0, 1) and is exact; all-ones
// bits give 1 - 2^-53, never 1.
double unit_of(std::uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

class Xoshiro256 {
public:
  // The seed is taken by value and advanced locally, so each of the four words gets a successive
  // splitmix64 output.
  explicit Xoshiro256(std::uint64_t seed) {
    for (auto& word : s_) word = splitmix64(seed);
  }
  std::uint64_t next() {
    // The output is scrambled from s_[1] before the state changes; the xor, shift and rotate steps
    // that follow only prepare the next call.
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, 1).
  double uniform() { return unit_of(next()); }
  // Standard normal (Box-Muller, one value per call).
  double normal() {
    double u = uniform();
    double v = uniform();
    // uniform() can return exactly 0, and log(0) is minus infinity; the floor caps the magnitude
    // at about sqrt(-2 ln 1e-300) ≈ 37.2.
    if (u < 1e-300) u = 1e-300;
    // Only the cosine half of the Box-Muller pair is kept, so each call consumes two uniforms.
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * PI * v);
  }

private:
  // Valid for k from 1 to 63; the shift by 64 - k would be undefined for k = 0. The calls here use
  // 7 and 45.
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<std::uint64_t, 4> s_{};
};

// ---- geography --------------------------------------------------------------

struct District {
  // Seeds the store placement of this district, so its stores are drawn the same way whether or
  // not --districts drops other rows.
  std::size_t file_index = 0;  // row in tr_districts.csv (0-based)
  std::string id;              // ILC0001, ... in file order
  std::string province;
  std::string name;
  double lat = 0, lon = 0;
  std::int64_t population = 0;
};

struct Store {
  std::string id;
  std::string name;
  // Index into SampleNetwork::districts (the chosen subset), not the file row.
  std::size_t district = 0;  // index into the chosen districts
  double lat = 0, lon = 0;
};

using Ring = std::vector<std::pair<double, double>>;  // (lon, lat)

// Even-odd rule over all rings.
bool inside_outline(const std::vector<Ring>& rings, double lon, double lat) {
  // Ray casting: each edge crossed by the ray running east from the point flips the flag, and all
  // rings count together, so islands add area and overlaps cancel.
  bool inside = false;
  for (const Ring& ring : rings) {
    // j starts at the last vertex, so the closing edge is tested too; an empty ring would
    // underflow here, which read_outline prevents by keeping only rings of four or more points.
    for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
      const auto [xi, yi] = ring[i];
      const auto [xj, yj] = ring[j];
      // The first test takes only edges that straddle the latitude, which also keeps yj - yi
      // nonzero in the division; the second asks whether the crossing lies east of the point.
      if ((yi > lat) != (yj > lat) && lon < (xj - xi) * (lat - yi) / (yj - yi) + xi) inside = !inside;
    }
  }
  return inside;
}

struct UnitVector {
  double x, y, z;
};

// Degrees to radians, then to the point on the unit sphere, with z toward the north pole.
UnitVector unit_vector(double lat, double lon) {
  const double phi = lat * PI / 180.0, lambda = lon * PI / 180.0;
  return {std::cos(phi) * std::cos(lambda), std::cos(phi) * std::sin(lambda), std::sin(phi)};
}

// Great-circle distance from the chord between two unit vectors; exactly
// symmetric in its arguments.
double great_circle_km(const UnitVector& a, const UnitVector& b) {
  const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  const double chord = std::sqrt(dx * dx + dy * dy + dz * dz);
  // A chord c between unit vectors spans the central angle 2·asin(c/2); min guards rounding that
  // could push c/2 past 1 near antipodes. Two equator points 1° apart give c ≈ 0.017453 and about
  // 111.2 km.
  return 2.0 * EARTH_RADIUS_KM * std::asin(std::min(1.0, chord / 2.0));
}

// Rounds to the nearest multiple of step; the result can still carry binary rounding, so it is
// exact only to the printed digits.
double round_to(double value, double step) { return std::round(value / step) * step; }

// ---- options ----------------------------------------------------------------

struct Options {
  // When given, the project root becomes this folder's parent (see run).
  std::optional<fs::path> data_dir;
  std::optional<fs::path> source_dir;
  int stores = 1500;
  int year = 2026;
  // parse_options accepts 1 to 100000; a value at or above the district count also keeps all.
  int districts = 0;  // 0: all
  std::uint64_t seed = DEFAULT_SEED;
  bool force = false;
  bool fixed_in_data = false;
  bool quiet = false;
};

void usage(std::ostream& out) {
  out << "Usage: velotrasan-sample-data [options]\n"
         "Writes a sample planning year into the older Data/ layout.\n\n"
         "  --data-dir DIR     Data folder to fill (default: <project root>/Data);\n"
         "                     fixed_depots.txt goes into its parent folder\n"
         "  --stores N         number of stores (default 1500)\n"
         "  --year Y           planning year (default 2026)\n"
         "  --districts N      use only the N most populous districts (default: all 973)\n"
         "  --seed S           seed of the generator (default fixed)\n"
         "  --source-dir DIR   folder holding tr_districts.csv and turkey_outline_ne110m.json\n"
         "  --fixed-in-data    write fixed_depots.txt into the Data folder instead\n"
         "  --force            write even when the files already exist\n"
         "  --quiet            print nothing but errors\n"
         "  --help             this text\n";
}

// Base 0 in stoll accepts decimal, 0x hexadecimal and leading-zero octal; requiring used to equal
// the length refuses trailing text such as "12abc". Parse errors and range failures end in the
// same message.
long long parse_number(const std::string& option, const std::string& text, long long min, long long max) {
  try {
    std::size_t used = 0;
    long long value = std::stoll(text, &used, 0);
    if (used == text.size() && value >= min && value <= max) return value;
  } catch (const std::exception&) {
  }
  throw std::runtime_error(option + " needs a whole number from " + std::to_string(min) + " to " +
                           std::to_string(max) + ", got '" + text + "'");
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the following argument by advancing i, so the loop does not read it again as an
    // option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      // Exits straight away with status 0; options after --help are not checked.
      std::exit(0);
    } else if (arg == "--data-dir") {
      o.data_dir = fs::path(value());
    } else if (arg == "--source-dir") {
      o.source_dir = fs::path(value());
    } else if (arg == "--stores") {
      o.stores = static_cast<int>(parse_number(arg, value(), 1, 20000));
    } else if (arg == "--year") {
      o.year = static_cast<int>(parse_number(arg, value(), 2000, 2100));
    } else if (arg == "--districts") {
      o.districts = static_cast<int>(parse_number(arg, value(), 1, 100000));
    } else if (arg == "--seed") {
      // The range stops at INT64_MAX because parse_number yields a long long, so seeds above it
      // cannot be given here.
      o.seed = static_cast<std::uint64_t>(parse_number(arg, value(), 0, INT64_MAX));
    } else if (arg == "--force") {
      o.force = true;
    } else if (arg == "--fixed-in-data") {
      o.fixed_in_data = true;
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else {
      throw std::runtime_error("unknown option '" + arg + "' (see --help)");
    }
  }
  return o;
}

// ---- inputs -----------------------------------------------------------------

std::vector<District> read_districts(const fs::path& path) {
  io::CsvTable table = io::read_csv_table(path);
  // Columns are found by exact header text, so their order in the file is free; a missing one
  // aborts the run.
  auto column = [&](const char* name) {
    for (std::size_t i = 0; i < table.header.size(); ++i)
      if (table.header[i] == name) return i;
    throw std::runtime_error(path.string() + ": column '" + name + "' missing");
  };
  const std::size_t c_province = column("province"), c_district = column("district"), c_lat = column("lat"),
                    c_lon = column("lon"), c_population = column("population");
  std::vector<District> out;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const auto& row = table.rows[r];
    // Reported row numbers are r + 2: one for the header line and one for counting from 1.
    if (row.size() < table.header.size()) throw std::runtime_error(path.string() + ": short row " + std::to_string(r + 2));
    District d;
    d.file_index = r;
    char id[32];
    // Identifiers follow the file row, e.g. row 0 gives ILC0001; beyond 9999 rows the field simply
    // widens.
    std::snprintf(id, sizeof id, "ILC%04zu", r + 1);
    d.id = id;
    d.province = row[c_province];
    d.name = row[c_district];
    // stod and stoll throw on text that is not a number; main reports that and exits with 2.
    d.lat = std::stod(row[c_lat]);
    d.lon = std::stod(row[c_lon]);
    d.population = std::stoll(row[c_population]);
    if (d.population <= 0) throw std::runtime_error(path.string() + ": population not positive in row " + std::to_string(r + 2));
    out.push_back(std::move(d));
  }
  if (out.empty()) throw std::runtime_error(path.string() + ": no districts");
  return out;
}

std::vector<Ring> read_outline(const fs::path& path) {
  nlohmann::json j = velotrasan::read_json_file(path);
  std::vector<Ring> rings;
  for (const auto& ring : j.at("rings")) {
    Ring r;
    for (const auto& p : ring) r.emplace_back(p.at(0).get<double>(), p.at(1).get<double>());
    // A closed ring repeats its first point, so fewer than four points cannot enclose any area and
    // is dropped.
    if (r.size() >= 4) rings.push_back(std::move(r));
  }
  if (rings.empty()) throw std::runtime_error(path.string() + ": no rings");
  return rings;
}

fs::path find_source_dir(const Options& o, const fs::path& project_root) {
  std::vector<fs::path> candidates;
  if (o.source_dir) candidates.push_back(*o.source_dir);
  candidates.push_back(project_root / "tools" / "sample_data");
  // Testing the first character skips the macro when the build leaves it empty.
  if (*VELOTRASAN_SAMPLE_DATA_SOURCE_DIR) candidates.emplace_back(VELOTRASAN_SAMPLE_DATA_SOURCE_DIR);
  std::error_code ec;
  // The error code absorbs failures such as missing permission, treating that candidate as absent;
  // the first folder holding both files wins, so --source-dir takes precedence.
  for (const auto& c : candidates)
    if (fs::is_regular_file(c / "tr_districts.csv", ec) && fs::is_regular_file(c / "turkey_outline_ne110m.json", ec))
      return c;
  throw std::runtime_error("tr_districts.csv and turkey_outline_ne110m.json not found (use --source-dir)");
}

// ---- the sample network -----------------------------------------------------

// The metropolitan districts that hold the fixed transfer centres: the most
// populous district of İstanbul's European and Asian sides, of Ankara,
// İzmir, Bursa and Antalya.
const std::vector<std::pair<std::string, std::string>> FIXED_CENTRES = {
    {"İstanbul", "Esenyurt"}, {"İstanbul", "Ümraniye"}, {"Ankara", "Çankaya"},
    {"İzmir", "Buca"},        {"Bursa", "Osmangazi"},   {"Antalya", "Kepez"},
};

// Provinces whose stores see the summer tourist season.
const std::set<std::string> TOURIST_PROVINCES = {"Antalya", "Muğla", "Aydın", "İzmir", "Balıkesir",
                                                 "Çanakkale", "Mersin"};

// Monthly demand profile: a winter low, a lift around the spring and summer
// holidays, the summer peak and the December (new year) peak.
constexpr std::array<double, 12> SEASON = {0.90, 0.86, 0.97, 0.96, 1.02, 1.06,
                                           1.14, 1.16, 1.01, 0.97, 0.99, 1.17};
constexpr std::array<double, 12> TOURIST_SEASON = {0.00, 0.00, 0.00, 0.02, 0.06, 0.12,
                                                   0.24, 0.27, 0.10, 0.02, 0.00, 0.00};

struct SampleNetwork {
  std::vector<District> districts;  // the chosen districts, file order
  std::vector<Store> stores;
  std::vector<std::size_t> fixed;   // indices into districts
  std::size_t stores_off_outline = 0;  // stores placed without the outline test
};

// Stores per district by largest remainders of the population quotas
// (integer arithmetic; ties go to the earlier district).
std::vector<int> apportion(const std::vector<District>& districts, int stores) {
  std::int64_t total = 0;
  for (const auto& d : districts) total += d.population;
  std::vector<int> counts(districts.size());
  std::vector<std::pair<std::int64_t, std::size_t>> remainders;
  int assigned = 0;
  for (std::size_t i = 0; i < districts.size(); ++i) {
    // The quota is stores × population over total. With 1500 stores, a population of 100000 and a
    // total of 85 million: 150000000 / 85000000 gives 1 store and a remainder of 65000000.
    const std::int64_t quota = static_cast<std::int64_t>(stores) * districts[i].population;
    counts[i] = static_cast<int>(quota / total);
    assigned += counts[i];
    remainders.emplace_back(quota % total, i);
  }
  // A stable sort keeps district order among equal remainders, which is what gives ties to the
  // earlier district.
  std::stable_sort(remainders.begin(), remainders.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // Each remainder is below total, so the floors fall short of stores by fewer than the number of
  // districts and each district gains at most one extra store here.
  for (std::size_t k = 0; assigned < stores; ++k, ++assigned) ++counts[remainders[k % remainders.size()].second];
  return counts;
}

SampleNetwork build_network(const Options& o, std::vector<District> all, const std::vector<Ring>& outline) {
  SampleNetwork net;
  // Takes the N most populous (equal populations keep file order), then sorts the indices back so
  // the chosen districts stay in file order.
  if (o.districts > 0 && static_cast<std::size_t>(o.districts) < all.size()) {
    std::vector<std::size_t> order(all.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return all[a].population > all[b].population; });
    order.resize(static_cast<std::size_t>(o.districts));
    std::sort(order.begin(), order.end());
    for (std::size_t i : order) net.districts.push_back(all[i]);
  } else {
    net.districts = std::move(all);
  }

  // Centres not among the chosen districts are skipped silently. When none is found, the most
  // populous district is used, the first one on ties because the comparison is strict.
  for (const auto& [province, name] : FIXED_CENTRES)
    for (std::size_t i = 0; i < net.districts.size(); ++i)
      if (net.districts[i].province == province && net.districts[i].name == name) net.fixed.push_back(i);
  if (net.fixed.empty()) {
    std::size_t largest = 0;
    for (std::size_t i = 1; i < net.districts.size(); ++i)
      if (net.districts[i].population > net.districts[largest].population) largest = i;
    net.fixed.push_back(largest);
  }

  const std::vector<int> counts = apportion(net.districts, o.stores);
  int serial = 0;
  for (std::size_t d = 0; d < net.districts.size(); ++d) {
    const District& district = net.districts[d];
    // Urban spread: a few km for a town, up to 10 km for the largest districts.
    const double radius_km = std::clamp(1.5 + 0.012 * std::sqrt(static_cast<double>(district.population)), 1.5, 10.0);
    // 111.32 km per degree of latitude, shrunk by the cosine of the latitude for a degree of
    // longitude.
    const double km_per_lon = 111.32 * std::cos(district.lat * PI / 180.0);
    // One generator per district; its stores consume it in order, so store k's position depends on
    // the draws of stores 1 to k-1.
    Xoshiro256 rng(hash_of(o.seed, 1, district.file_index));
    // When the district point itself lies outside the outline, the rejection loop is skipped and
    // the fallback below places every store.
    const bool point_inside = inside_outline(outline, district.lon, district.lat);
    for (int k = 1; k <= counts[d]; ++k) {
      Store s;
      char id[32];
      std::snprintf(id, sizeof id, "M%05d", ++serial);
      s.id = id;
      s.name = district.name + " Şube " + std::to_string(k);
      s.district = d;
      // Keep the store on land: draw around the district point and accept
      // only points inside the outline, closer in after each round. The
      // outline is coarse (1:110m): it leaves out some coastal district
      // points (most of İstanbul among them); their stores stay within
      // 1.5 km of the point.
      bool placed = false;
      if (point_inside) {
        for (double r : {radius_km, radius_km / 3.0, radius_km / 10.0}) {
          for (int attempt = 0; attempt < 16 && !placed; ++attempt) {
            // The square root spreads points evenly over the disc's area rather than crowding the
            // centre; 16 attempts at each of three radii make at most 48 draws.
            const double dist = r * std::sqrt(rng.uniform());
            const double angle = 2.0 * PI * rng.uniform();
            const double lat = district.lat + dist * std::sin(angle) / 111.32;
            const double lon = district.lon + dist * std::cos(angle) / km_per_lon;
            if (inside_outline(outline, lon, lat)) {
              s.lat = lat;
              s.lon = lon;
              placed = true;
            }
          }
          if (placed) break;
        }
      }
      if (!placed) {
        // radius_km is never below 1.5, so an outside point always uses 1.5 km; an inside point
        // that failed all 48 attempts uses 0.3 km. Both cases count as off outline.
        const double r = point_inside ? 0.3 : std::min(radius_km, 1.5);
        const double dist = r * std::sqrt(rng.uniform());
        const double angle = 2.0 * PI * rng.uniform();
        s.lat = district.lat + dist * std::sin(angle) / 111.32;
        s.lon = district.lon + dist * std::cos(angle) / km_per_lon;
        ++net.stores_off_outline;
      }
      // Six decimals match the %.6f of coordinate_text, so the masters show the stored values
      // exactly.
      s.lat = round_to(s.lat, 1e-6);
      s.lon = round_to(s.lon, 1e-6);
      net.stores.push_back(std::move(s));
    }
  }
  return net;
}

// Road distance: great-circle distance times a detour factor of 1.25-1.35
// drawn per (unordered) pair, to the metre.
double road_km(std::uint64_t seed, std::uint64_t tag, std::uint64_t a, std::uint64_t b, const UnitVector& p,
               const UnitVector& q) {
  // The factor lies in [1.25, 1.35) and comes from a hash rather than a stream, so it does not
  // depend on the order of computation. 100 km of great circle with a unit draw of 0.5 gives
  // 130.000 km.
  const double factor = 1.25 + 0.10 * unit_of(hash_of(seed, tag, a, b));
  return round_to(great_circle_km(p, q) * factor, 0.001);
}

// ---- writing ----------------------------------------------------------------

std::string coordinate_text(double lat, double lon) {
  char text[64];
  // Latitude first, e.g. "41.015137, 28.979530", the form the masters carry in column D.
  std::snprintf(text, sizeof text, "%.6f, %.6f", lat, lon);
  return text;
}

std::string period(int year, int month) {
  char text[16];
  // Year 2026, month 3 gives "2026-03", the heading of one month column.
  std::snprintf(text, sizeof text, "%04d-%02d", year, month);
  return text;
}

void write_demand(const fs::path& path, const std::string& sheet_name, int year, const SampleNetwork& net,
                  const std::vector<std::array<std::int64_t, 12>>& values) {
  // As used here, cells are (row, column) from 1: headings in row 1, stores from row 2, months in
  // columns 2 to 13.
  io::write_xlsx_file(path, [&](io::XlsxWriter& w) {
    auto& sheet = w.add_sheet(sheet_name);
    const io::XlsxStyle head = w.add_style({.bold = true, .fill_color = 0xDFF1E9u});
    const io::XlsxStyle whole = w.add_style({.number_format = "#,##0"});
    sheet.write_string({1, 1}, "StoreID", head);
    for (std::uint32_t m = 1; m <= 12; ++m) sheet.write_string({1, m + 1}, period(year, static_cast<int>(m)), head);
    for (std::size_t i = 0; i < net.stores.size(); ++i) {
      const auto row = static_cast<std::uint32_t>(i + 2);
      sheet.write_string({row, 1}, net.stores[i].id);
      for (std::uint32_t m = 1; m <= 12; ++m)
        sheet.write_number({row, m + 1}, static_cast<double>(values[i][m - 1]), whole);
    }
    sheet.freeze_panes({2, 2});
    sheet.set_column_width(1, 1, 12);
    sheet.set_column_width(2, 13, 10);
  });
}

// libxlsxwriter writes macro-enabled workbooks only together with a VBA
// project. The masters carry no macros, so the workbook's main part is simply
// declared macro-enabled, as Excel itself does when such a file is saved
// without macros. The entry keeps its time stamp, so the bytes stay stable.
void declare_macro_enabled(const fs::path& path) {
  int error = 0;
  // error receives libzip's code when the open fails; the archive is opened for change without
  // being truncated.
  zip_t* archive = zip_open(path.c_str(), 0, &error);
  if (!archive) throw std::runtime_error("cannot reopen " + path.string() + " (libzip error " + std::to_string(error) + ")");
  // zip_discard frees the archive without writing any change, so a failure below leaves the file
  // on disk as it was.
  auto fail = [&](const std::string& what) {
    std::string message = what + ": " + zip_strerror(archive);
    zip_discard(archive);
    throw std::runtime_error(message);
  };
  const char* name = "[Content_Types].xml";
  zip_int64_t index = zip_name_locate(archive, name, 0);
  if (index < 0) fail("no [Content_Types].xml in " + path.string());
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &st) != 0) fail("cannot stat [Content_Types].xml");
  // The stat size sizes the buffer; a short read is caught after zip_fread.
  std::string text(static_cast<std::size_t>(st.size), '\0');
  zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
  if (!file) fail("cannot open [Content_Types].xml");
  const zip_int64_t read = zip_fread(file, text.data(), text.size());
  zip_fclose(file);
  if (read != static_cast<zip_int64_t>(text.size())) fail("cannot read [Content_Types].xml");
  const std::string plain = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";
  const std::string macro = "application/vnd.ms-excel.sheet.macroEnabled.main+xml";
  // Only the first occurrence is replaced; a workbook without the plain main type is refused
  // rather than written unchanged.
  const std::size_t at = text.find(plain);
  if (at == std::string::npos) fail("unexpected [Content_Types].xml in " + path.string());
  text.replace(at, plain.size(), macro);
  // libzip frees the buffer it owns after writing.
  void* copy = std::malloc(text.size());
  if (!copy) fail("out of memory");
  std::memcpy(copy, text.data(), text.size());
  zip_source_t* source = zip_source_buffer(archive, copy, text.size(), 1);
  if (!source) {
    // Creation failed, so libzip never took the copy and it is freed here.
    std::free(copy);
    fail("cannot build the new [Content_Types].xml");
  }
  if (zip_file_replace(archive, static_cast<zip_uint64_t>(index), source, 0) != 0) {
    // A failed replace leaves the source with the caller, so it is freed before the archive is
    // discarded.
    zip_source_free(source);
    fail("cannot replace [Content_Types].xml");
  }
  // Restoring the original time stamp keeps the rewritten entry byte-identical across runs with
  // equal options.
  if (zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), st.mtime, 0) != 0) fail("cannot keep the time stamp");
  // The archive is written only here; when that fails, fail still discards it.
  if (zip_close(archive) != 0) fail("cannot write " + path.string());
}

// A master workbook: title rows 1-2, column headings in row 4, one entity per
// row from row 5 in columns A-D (identifier, two names, "lat, lon").
struct MasterRow {
  // b and c fill columns B and C; extra is written to column E only when number is empty.
  std::string id, b, c, coordinates, extra;
  std::optional<std::int64_t> number;
};

void write_master(const fs::path& target, const std::string& sheet_name, const std::string& title,
                  const std::array<std::string, 5>& headings, const std::vector<MasterRow>& rows) {
  velotrasan::atomic_write_with(target, [&](const fs::path& temp) {
    // The workbook is built beside the temporary path under an .xlsx name, and the rename below
    // leaves the finished file at temp.
    const fs::path plain = temp.parent_path() / (temp.filename().string() + ".xlsx");
    io::write_xlsx_file(plain, [&](io::XlsxWriter& w) {
      auto& sheet = w.add_sheet(sheet_name);
      const io::XlsxStyle title_style = w.add_style({.bold = true, .font_size = 14});
      const io::XlsxStyle note = w.add_style({.italic = true, .font_color = 0x637068u});
      const io::XlsxStyle head = w.add_style({.bold = true, .font_color = 0xFFFFFFu, .fill_color = 0x075E45u});
      const io::XlsxStyle whole = w.add_style({.number_format = "#,##0"});
      sheet.write_string({1, 1}, title, title_style);
      sheet.write_string({2, 1}, "Koordinat: enlem, boylam (WGS84, ondalık derece). Örnek veridir.", note);
      for (std::uint32_t c = 0; c < headings.size(); ++c)
        if (!headings[c].empty()) sheet.write_string({4, c + 1}, headings[c], head);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto row = static_cast<std::uint32_t>(i + 5);
        const MasterRow& r = rows[i];
        sheet.write_string({row, 1}, r.id);
        sheet.write_string({row, 2}, r.b);
        sheet.write_string({row, 3}, r.c);
        sheet.write_string({row, 4}, r.coordinates);
        // District rows put the population as a number in column E, store rows the district name
        // as text.
        if (r.number)
          sheet.write_number({row, 5}, static_cast<double>(*r.number), whole);
        else if (!r.extra.empty())
          sheet.write_string({row, 5}, r.extra);
      }
      sheet.freeze_panes({5, 2});
      sheet.set_column_width(1, 1, 12);
      sheet.set_column_width(2, 3, 24);
      sheet.set_column_width(4, 4, 24);
      sheet.set_column_width(5, 5, 14);
    });
    // On any failure the intermediate .xlsx is removed before the exception travels on.
    try {
      declare_macro_enabled(plain);
      fs::rename(plain, temp);
    } catch (...) {
      std::error_code ignored;
      fs::remove(plain, ignored);
      throw;
    }
  });
}

struct Timer {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

int run(const Options& o) {
  Timer total;
  // With --data-dir the project root is that folder's parent, so fixed_depots.txt lands beside it;
  // otherwise the root is discovered.
  const fs::path project_root =
      o.data_dir ? velotrasan::resolve_path(*o.data_dir).parent_path() : velotrasan::discover_project_root();
  const fs::path data = o.data_dir ? velotrasan::resolve_path(*o.data_dir) : project_root / "Data";
  const fs::path fixed_file = o.fixed_in_data ? data / "fixed_depots.txt" : project_root / "fixed_depots.txt";
  const std::string y = std::to_string(o.year);

  // The order matters: the writing steps below address these entries by index.
  const std::vector<fs::path> outputs = {
      data / ("store_list_" + y + ".csv"),      data / ("district_list_" + y + ".csv"),
      data / ("district_store_km_" + y + ".npy"), data / ("store_store_km_" + y + ".npy"),
      data / ("faz4_frakans_" + y + ".xlsx"),   data / ("faz4_palet_" + y + ".xlsx"),
      data / "store-store.xlsm",                 data / "district-store.xlsm",
      fixed_file,
  };
  std::vector<fs::path> present;
  std::error_code ec;
  for (const auto& p : outputs)
    if (fs::exists(p, ec)) present.push_back(p);
  // A complete set without --force counts as done (exit 0); a partial set is refused with exit 3
  // so files of two runs are not mixed.
  if (!o.force && present.size() == outputs.size()) {
    if (!o.quiet) std::cout << "Örnek veri zaten var (" << data.string() << "); --force ile yeniden yazılır.\n";
    return 0;
  }
  if (!o.force && !present.empty()) {
    std::cerr << "velotrasan-sample-data: some input files already exist and would be overwritten:\n";
    for (const auto& p : present) std::cerr << "  " << p.string() << "\n";
    std::cerr << "Remove them or pass --force.\n";
    return 3;
  }

  // The inputs are read only after the existence check has passed.
  const fs::path source = find_source_dir(o, project_root);
  const std::vector<Ring> outline = read_outline(source / "turkey_outline_ne110m.json");
  SampleNetwork net = build_network(o, read_districts(source / "tr_districts.csv"), outline);
  const std::size_t n_stores = net.stores.size(), n_districts = net.districts.size();
  fs::create_directories(data);
  if (!o.quiet)
    std::cout << "Örnek " << y << " verisi: " << n_stores << " mağaza, " << n_districts << " aday ilçe, "
              << net.fixed.size() << " sabit merkez -> " << data.string() << "\n";
  // The size is read from disk after writing and printed in KiB with the step's time.
  auto done = [&](const fs::path& p, const Timer& t) {
    if (o.quiet) return;
    char line[256];
    std::snprintf(line, sizeof line, "  %-28s %9.1f KiB  %6.2f s\n", p.filename().string().c_str(),
                  static_cast<double>(fs::file_size(p)) / 1024.0, t.seconds());
    std::cout << line;
  };

  // Unit vectors are computed once; both matrices reuse them for every pair.
  std::vector<UnitVector> store_points(n_stores), district_points(n_districts);
  for (std::size_t i = 0; i < n_stores; ++i) store_points[i] = unit_vector(net.stores[i].lat, net.stores[i].lon);
  for (std::size_t j = 0; j < n_districts; ++j)
    district_points[j] = unit_vector(net.districts[j].lat, net.districts[j].lon);

  // Matrices first, lists last: the year appears complete only at the end.
  {
    Timer t;
    // Rows are streamed one at a time, so only one row of n_stores values is held in memory.
    io::write_npy_rows(outputs[2], n_districts, n_stores, [&](io::NpyRowSink& sink) {
      std::vector<double> row(n_stores);
      for (std::size_t j = 0; j < n_districts; ++j) {
        for (std::size_t i = 0; i < n_stores; ++i)
          row[i] = road_km(o.seed, 2, net.districts[j].file_index, i, district_points[j], store_points[i]);
        sink.write_row(row);
      }
    });
    done(outputs[2], t);
  }
  {
    Timer t;
    io::write_npy_rows(outputs[3], n_stores, n_stores, [&](io::NpyRowSink& sink) {
      std::vector<double> row(n_stores);
      for (std::size_t a = 0; a < n_stores; ++a) {
        for (std::size_t b = 0; b < n_stores; ++b)
          row[b] = a == b ? 0.0
                          : road_km(o.seed, 3, std::min(a, b), std::max(a, b), store_points[a], store_points[b]);
        sink.write_row(row);
      }
    });
    done(outputs[3], t);
  }

  // Demand: a store size (log-normal), the monthly profile, a few per cent of
  // noise; deliveries follow from pallets and the store's typical load.
  std::vector<std::array<std::int64_t, 12>> pallets(n_stores), deliveries(n_stores);
  for (std::size_t i = 0; i < n_stores; ++i) {
    // Tag 4 by store index keeps the demand draws apart from the placement draws of tag 1.
    Xoshiro256 rng(hash_of(o.seed, 4, i));
    const District& d = net.districts[net.stores[i].district];
    // Log-normal with sigma 0.35, clamped to [0.45, 2.6]; a normal draw of 1.0 gives exp(0.35) ≈
    // 1.42.
    const double size = std::clamp(std::exp(0.35 * rng.normal()), 0.45, 2.6);
    const double urban = d.population >= 300000 ? 1.10 : 1.0;
    const double base = 70.0 * size * urban;                  // pallets a month
    const double load = 5.0 + 4.0 * rng.uniform();            // pallets a delivery
    const bool tourist = TOURIST_PROVINCES.count(d.province) > 0;
    for (int m = 0; m < 12; ++m) {
      const double season = SEASON[m] + (tourist ? TOURIST_SEASON[m] : 0.0);
      const double noise = 1.0 + 0.06 * (2.0 * rng.uniform() - 1.0);
      // A base of 70 in a non-tourist July (1.14) with no noise gives 79.8, rounded to 80 pallets;
      // with a load of 8 that makes 10 deliveries.
      const auto p = static_cast<std::int64_t>(std::llround(base * season * noise));
      pallets[i][m] = std::max<std::int64_t>(p, 1);
      // At least one pallet and at least four deliveries a month, whatever the draws.
      deliveries[i][m] = std::max<std::int64_t>(4, std::llround(static_cast<double>(pallets[i][m]) / load));
    }
  }
  {
    Timer t;
    // Deliveries go to the Frekans workbook, pallets to the Palet workbook, rows in store order.
    write_demand(outputs[4], "Frekans", o.year, net, deliveries);
    done(outputs[4], t);
  }
  {
    Timer t;
    write_demand(outputs[5], "Palet", o.year, net, pallets);
    done(outputs[5], t);
  }

  {
    Timer t;
    std::vector<MasterRow> rows;
    for (const Store& s : net.stores)
      rows.push_back({s.id, s.name, net.districts[s.district].province, coordinate_text(s.lat, s.lon),
                      net.districts[s.district].name, std::nullopt});
    write_master(outputs[6], "Mağazalar", "Mağaza ana verisi · " + y,
                 {"StoreID", "Mağaza Adı", "İl", "Koordinat (enlem, boylam)", "İlçe"}, rows);
    done(outputs[6], t);
  }
  {
    Timer t;
    std::vector<MasterRow> rows;
    for (const District& d : net.districts)
      rows.push_back({d.id, d.province, d.name, coordinate_text(d.lat, d.lon), "", d.population});
    write_master(outputs[7], "İlçeler", "İlçe ana verisi · " + y,
                 {"DistrictID", "İl", "İlçe", "Koordinat (enlem, boylam)", "Nüfus"}, rows);
    done(outputs[7], t);
  }

  {
    Timer t;
    io::write_csv_file(outputs[0], [&](io::CsvWriter& w) {
      w.write_row({"StoreID", "StoreName", "Province", "District"});
      for (const Store& s : net.stores)
        w.write_row({std::string_view(s.id), std::string_view(s.name),
                     std::string_view(net.districts[s.district].province),
                     std::string_view(net.districts[s.district].name)});
    });
    done(outputs[0], t);
  }
  {
    Timer t;
    io::write_csv_file(outputs[1], [&](io::CsvWriter& w) {
      w.write_row({"DistrictID", "Province", "District", "IsCandidate", "Population"});
      for (const District& d : net.districts) {
        const std::string population = std::to_string(d.population);
        // Every chosen district is written as a candidate with "1".
        w.write_row({std::string_view(d.id), std::string_view(d.province), std::string_view(d.name),
                     std::string_view("1"), std::string_view(population)});
      }
    });
    done(outputs[1], t);
  }
  {
    Timer t;
    std::string text;
    // One identifier per line, each ending in a newline, in the order of FIXED_CENTRES matches.
    for (std::size_t f : net.fixed) text += net.districts[f].id + "\n";
    velotrasan::atomic_write_bytes(fixed_file, text);
    done(fixed_file, t);
    if (!o.quiet) {
      std::cout << "  sabit merkezler:";
      for (std::size_t f : net.fixed)
        std::cout << " " << net.districts[f].id << " (" << net.districts[f].province << " " << net.districts[f].name
                  << ")";
      std::cout << "\n";
    }
  }
  if (!o.quiet) {
    char line[160];
    std::snprintf(line, sizeof line, "Tamam: %.2f s.", total.seconds());
    std::cout << line;
    // The note appears only when some store had to be placed by the fallback.
    if (net.stores_off_outline)
      std::cout << " (" << net.stores_off_outline
                << " mağaza, kaba ülke sınırının dışında kalan kıyı ilçe noktalarının 1,5 km yakınında)";
    std::cout << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Option and run errors alike end here with exit 2; run itself returns 0 or 3.
    return run(parse_options(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "velotrasan-sample-data: " << e.what() << "\n";
    return 2;
  }
}
