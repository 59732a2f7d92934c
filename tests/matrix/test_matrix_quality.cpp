// The quality gate: file format refusals and value findings.
#include <gtest/gtest.h>

#include "tests/matrix/matrix_fixtures.h"

namespace velotrasan::matrix::testing {
namespace {

// This gives a 3-store, 2-district work set. ss arrays are 3×3, ds arrays 2×3 and sd arrays 3×2.
constexpr std::size_t S = 3;
constexpr std::size_t D = 2;

class QualityGate : public ::testing::Test {
protected:
  // fill_work writes a consistent set of six arrays and rosters, which each test then damages.
  void SetUp() override { fill_work(tmp_.path(), S, D, {"A", "B", "C"}, {"X", "Y"}); }
  fs::path file(const std::string& name) const { return tmp_ / name; }
  velotrasan::testing::TempDir tmp_;
};

std::vector<double> ss_values(double diagonal) {
  // This is row-major S×S, so the diagonal cell of row i sits at index i*S + i.
  std::vector<double> v(S * S, 5.0);
  for (std::size_t i = 0; i < S; ++i) v[i * S + i] = diagonal;
  return v;
}

TEST_F(QualityGate, ConsistentArraysPass) {
  const MatrixQuality q = validate_matrix_files(tmp_.path(), S, D);
  EXPECT_TRUE(q.valid);
  EXPECT_TRUE(q.error_samples.empty());
  ASSERT_EQ(q.parts.size(), 6u);
  // ds arrays are districts by stores, and sd arrays are stores by districts.
  EXPECT_EQ(q.parts.at("ds_distance").shape, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(q.parts.at("sd_duration").shape, (std::vector<std::int64_t>{3, 2}));
  // diagonal_zero is reported only for the square ss parts; the ds part leaves it empty.
  EXPECT_EQ(q.parts.at("ss_distance").diagonal_zero, std::optional<bool>(true));
  EXPECT_FALSE(q.parts.at("ds_distance").diagonal_zero.has_value());
  EXPECT_EQ(q.parts.at("ds_distance").min_value, std::optional<double>(2.0));
  // The min and max come from the values fill_work writes into ds_distance.
  EXPECT_EQ(q.parts.at("ds_distance").max_value, std::optional<double>(2.0 + 1 + 0.25));
}

// Refusals of the file format, each with its message.
TEST_F(QualityGate, FormatRefusalTable) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string message;  // exact, or prefix when it ends with "*"
  };
  const fs::path ss = file("ss_distance_km.npy");
  // The valid 9-double payload is 72 bytes. It is reused under damaged headers so that only the
  // header is at fault.
  const std::string ss9 = doubles_bytes(ss_values(0.0));
  const std::vector<Case> cases = {
      {"missing", [](const fs::path& p) { fs::remove(p); }, "Matris dosyası eksik: ss_distance_km.npy"},
      {"32-bit floats",
       [&](const fs::path& p) {
         // 36 bytes are nine float32 values. The dtype is refused before any data is read, and
         // named through dtype_name.
         write_raw_npy(p, "{'descr': '<f4', 'fortran_order': False, 'shape': (3, 3), }", std::string(36, '\0'));
       },
       "ss_distance_km.npy dtype float32; beklenen float64."},
      {"big-endian float64",
       [&](const fs::path& p) {
         // A big-endian header is refused by its raw descr, since dtype_name leaves ">f8" as it
         // is.
         write_raw_npy(p, "{'descr': '>f8', 'fortran_order': False, 'shape': (3, 3), }",
                       doubles_bytes(ss_values(0.0), true));
       },
       "ss_distance_km.npy dtype >f8; beklenen float64."},
      {"64-bit integers",
       [&](const fs::path& p) {
         write_raw_npy(p, "{'descr': '<i8', 'fortran_order': False, 'shape': (3, 3), }", std::string(72, '\0'));
       },
       "ss_distance_km.npy dtype int64; beklenen float64."},
      {"fortran order",
       [&](const fs::path& p) {
         // Fortran order, object dtype, a non-NPY file and truncated data all give the read
         // failure. Its tail is the reader's own text, so only the prefix is compared.
         write_raw_npy(p, "{'descr': '<f8', 'fortran_order': True, 'shape': (3, 3), }", ss9);
       },
       "Matris dosyası okunamadı: ss_distance_km.npy: *"},
      {"stored objects",
       [&](const fs::path& p) {
         write_raw_npy(p, "{'descr': '|O', 'fortran_order': False, 'shape': (3, 3), }", std::string(72, '\0'));
       },
       "Matris dosyası okunamadı: ss_distance_km.npy: *"},
      {"not an NPY file", [&](const fs::path& p) { write_text(p, "StoreID\nA\n"); },
       "Matris dosyası okunamadı: ss_distance_km.npy: *"},
      {"truncated data",
       [&](const fs::path& p) {
         write_raw_npy(p, "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 3), }", ss9.substr(0, 40));
       },
       "Matris dosyası okunamadı: ss_distance_km.npy: *"},
      {"wrong shape",
       [&](const fs::path& p) {
         // The shape is wrong but the 48-byte payload matches it, so this is a shape refusal, not
         // a read failure.
         write_raw_npy(p, "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 2), }", std::string(48, '\0'));
       },
       "ss_distance_km.npy boyutu (3, 2); beklenen (3, 3)."},
      {"one dimension",
       [&](const fs::path& p) {
         write_raw_npy(p, "{'descr': '<f8', 'fortran_order': False, 'shape': (9,), }", ss9);
       },
       "ss_distance_km.npy boyutu (9,); beklenen (3, 3)."},
      {"transposed district array",
       [&](const fs::path&) {
         // This case ignores the ss path and writes ds_distance with shape (S, D) instead of (D,
         // S).
         write_array(file("ds_distance_km.npy"), S, D, [](std::size_t, std::size_t) { return 1.0; });
       },
       "ds_distance_km.npy boyutu (3, 2); beklenen (2, 3)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The work set is rewritten on each pass, so one case's damage never reaches the next.
    fill_work(tmp_.path(), S, D, {"A", "B", "C"}, {"X", "Y"});
    c.damage(ss);
    const std::string got = catalog_error_of([&] { validate_matrix_files(tmp_.path(), S, D); });
    if (!c.message.empty() && c.message.back() == '*')
      EXPECT_EQ(got.substr(0, c.message.size() - 1), c.message.substr(0, c.message.size() - 1)) << got;
    else
      EXPECT_EQ(got, c.message);
  }
}

// Value findings become samples; the gate result says which.
TEST_F(QualityGate, ValueFindingTable) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<double> ss;
    std::vector<std::string> samples;
  };
  std::vector<double> negative_and_diagonal = ss_values(0.5);
  // Index 1 is row 0, column 1, an off-diagonal cell.
  negative_and_diagonal[1] = -1.0;
  std::vector<double> with_nan = ss_values(0.0);
  // Index 5 is row 1, column 2; index 2 is row 0, column 2; index 4 is row 1, column 1, on the
  // diagonal.
  with_nan[5] = nan;
  std::vector<double> with_inf = ss_values(0.0);
  with_inf[2] = INFINITY;
  std::vector<double> nan_diagonal = ss_values(0.0);
  nan_diagonal[4] = nan;
  // A diagonal of 1e-6 passes while 1.1e-6 fails, so the tolerance lies between them. When both
  // findings occur, the negative finding comes before the diagonal finding.
  const std::vector<Case> cases = {
      {"diagonal 1e-6 passes", ss_values(0.000001), {}},
      // Within the diagonal tolerance, but still a negative value.
      {"diagonal -1e-6", ss_values(-0.000001), {"ss_distance: negatif değer"}},
      {"diagonal 1.1e-6 fails", ss_values(0.0000011), {"ss_distance: köşegen sıfır değil"}},
      {"negative and non-zero diagonal", negative_and_diagonal,
       {"ss_distance: negatif değer", "ss_distance: köşegen sıfır değil"}},
      {"NaN", with_nan, {"ss_distance: sonlu olmayan değer"}},
      {"infinity", with_inf, {"ss_distance: sonlu olmayan değer"}},
      {"NaN on the diagonal", nan_diagonal, {"ss_distance: sonlu olmayan değer", "ss_distance: köşegen sıfır değil"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io::write_npy(file("ss_distance_km.npy"), c.ss, {S, S});
    const MatrixQuality q = validate_matrix_files(tmp_.path(), S, D);
    EXPECT_EQ(q.error_samples, c.samples);
    // The gate is valid exactly when there are no samples.
    EXPECT_EQ(q.valid, c.samples.empty());
  }
}

// A NaN or an infinity at any position of a row run (each lane of the
// vector scan and the tail after it) is seen, and NaN never becomes the
// minimum or maximum.
TEST_F(QualityGate, EveryPositionOfTheScanCounts) {
  for (std::size_t k = 0; k < S * S; ++k) {
    SCOPED_TRACE(k);
    std::vector<double> values(S * S);
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = static_cast<double>(i + 1);
    // Values are 1..9 in order, with position k replaced. The minimum is 1, or 2 when k is 0; the
    // maximum is 9, or 8 when k is the last index.
    const double lowest = k == 0 ? 2.0 : 1.0;
    const double highest = k == S * S - 1 ? static_cast<double>(S * S - 1) : static_cast<double>(S * S);

    values[k] = std::nan("");
    io::write_npy(file("ss_distance_km.npy"), values, {S, S});
    MatrixQualityPart part = validate_matrix_files(tmp_.path(), S, D).parts.at("ss_distance");
    EXPECT_FALSE(part.finite);
    // NaN makes the part non-finite but does not count as negative.
    EXPECT_TRUE(part.nonnegative);
    EXPECT_EQ(part.min_value, std::optional<double>(lowest));
    EXPECT_EQ(part.max_value, std::optional<double>(highest));

    values[k] = -INFINITY;
    io::write_npy(file("ss_distance_km.npy"), values, {S, S});
    part = validate_matrix_files(tmp_.path(), S, D).parts.at("ss_distance");
    EXPECT_FALSE(part.finite);
    EXPECT_FALSE(part.nonnegative);
    // Negative infinity is both non-finite and negative, and it does become the minimum.
    EXPECT_EQ(part.min_value, std::optional<double>(-INFINITY));
    EXPECT_EQ(part.max_value, std::optional<double>(highest));
  }
}

TEST_F(QualityGate, SamplesFollowTheArrayOrder) {
  // The damaged files are written in the order sd, ss, ds. The samples still come out as ss, ds,
  // sd, which is the array order, not the write order.
  io::write_npy(file("sd_duration_seconds.npy"), std::vector<double>(S * D, -1.0), {S, D});
  // A diagonal of 3 with 5.0 elsewhere gives only the diagonal finding.
  io::write_npy(file("ss_duration_seconds.npy"), ss_values(3.0), {S, S});
  io::write_npy(file("ds_distance_km.npy"), std::vector<double>(S * D, std::nan("")), {D, S});
  const MatrixQuality q = validate_matrix_files(tmp_.path(), S, D);
  EXPECT_EQ(q.error_samples, (std::vector<std::string>{"ss_duration: köşegen sıfır değil",
                                                       "ds_distance: sonlu olmayan değer",
                                                       "sd_duration: negatif değer"}));
  EXPECT_FALSE(q.parts.at("ds_distance").min_value.has_value());  // all NaN
  EXPECT_FALSE(q.parts.at("ds_distance").finite);
}

// Findings in later slices of a large array are not missed.
TEST(QualityGateSlices, FindingsBeyondTheFirstSliceAreSeen) {
  velotrasan::testing::TempDir tmp;
  // 600 stores make an ss array of 360,000 cells. The negative cell sits in the last row and the
  // non-zero diagonal at row 520, far past the start of the array.
  const std::size_t s = 600, d = 2;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < s; ++i) ids.push_back(std::to_string(i));
  fill_work(tmp.path(), s, d, ids, {"X", "Y"});
  EXPECT_TRUE(validate_matrix_files(tmp.path(), s, d).valid);
  write_array(tmp / "ss_distance_km.npy", s, s, [](std::size_t i, std::size_t j) {
    if (i == j) return i == 520 ? 0.01 : 0.0;
    return (i == 599 && j == 3) ? -2.0 : 1.0;
  });
  const MatrixQuality q = validate_matrix_files(tmp.path(), s, d);
  EXPECT_EQ(q.error_samples,
            (std::vector<std::string>{"ss_distance: negatif değer", "ss_distance: köşegen sıfır değil"}));
  EXPECT_EQ(q.parts.at("ss_distance").min_value, std::optional<double>(-2.0));
  // The maximum stays 1.0 because the 0.01 diagonal is smaller.
  EXPECT_EQ(q.parts.at("ss_distance").max_value, std::optional<double>(1.0));
}

TEST(QualityGateNames, DtypeNamesAsPrinted) {
  // Little-endian codes map to their type names, while ">f8" is returned unchanged.
  EXPECT_EQ(dtype_name("<f4"), "float32");
  EXPECT_EQ(dtype_name("<f8"), "float64");
  EXPECT_EQ(dtype_name(">f8"), ">f8");
  EXPECT_EQ(dtype_name("|b1"), "bool");
  EXPECT_EQ(shape_text({3, 3}), "(3, 3)");
  // Shapes print in tuple form, with a trailing comma for one dimension.
  EXPECT_EQ(shape_text({3}), "(3,)");
}

}  // namespace
}  // namespace velotrasan::matrix::testing
