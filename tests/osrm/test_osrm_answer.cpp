// Answer bodies read directly: unit conversion, data version rules and the
// order of the checks.
#include <gtest/gtest.h>

#include "app/osrm/osrm_provider.h"

namespace velotrasan::osrm {
namespace {

// Returns the refusal message, or "accepted" when parsing succeeds; every refusal must also be
// non-retryable. The default shape is one row of two values.
std::string refusal(const std::string& body, std::size_t m = 1, std::size_t n = 2) {
  try {
    parse_table_answer(body, m, n);
  } catch (const MatrixProviderError& e) {
    EXPECT_FALSE(e.retryable()) << body;
    return e.what();
  }
  return "accepted";
}

std::string answer_with(const std::string& version_json) {
  // Splices a raw JSON fragment in as data_version, so tests can supply strings, null, numbers,
  // arrays or objects.
  return R"({"code":"Ok","distances":[[1234.5,0]],"durations":[[60,0.5]],"data_version":)" + version_json + "}";
}

TEST(OsrmAnswer, ConvertsMetresToKilometres) {
  // Extra keys such as "waypoints" are ignored. Distances arrive in metres and are divided by 1000
  // (1234.5 m gives 1.2345 km); durations keep their seconds.
  const MatrixBlock block = parse_table_answer(
      R"({"code":"Ok","waypoints":[{"hint":"x"}],"distances":[[1234.5,0]],"durations":[[60,0.5]]})", 1, 2);
  EXPECT_EQ(block.distances_km(), (std::vector<double>{1.2345, 0.0}));
  EXPECT_EQ(block.durations_seconds(), (std::vector<double>{60.0, 0.5}));
  EXPECT_FALSE(block.data_version().has_value());
}

TEST(OsrmAnswer, DataVersionRules) {
  // Surrounding spaces are trimmed, and a blank or null version reads as absent. The 200 limit
  // counts characters, not bytes: 199 ASCII letters plus "ğ" is 200 characters in 201 bytes and
  // passes.
  const std::vector<std::pair<std::string, std::optional<std::string>>> accepted = {
      {R"("  2024-05-01T00:00:00Z  ")", "2024-05-01T00:00:00Z"},
      {R"("   ")", std::nullopt},
      {"null", std::nullopt},
      {"\"" + std::string(200, 'v') + "\"", std::string(200, 'v')},
      {"\"" + std::string(199, 'v') + "ğ\"", std::string(199, 'v') + "ğ"},  // 200 characters, 201 bytes
  };
  for (const auto& [json, expected] : accepted)
    EXPECT_EQ(parse_table_answer(answer_with(json), 1, 2).data_version(), expected) << json;
  // Refused: 201 characters in either form, control characters inside the string (tab, U+001F),
  // and any value that is not a string or null.
  const std::vector<std::string> refused = {"\"" + std::string(201, 'v') + "\"",
                                            "\"" + std::string(200, 'v') + "ğ\"",
                                            R"("a\tb")",
                                            R"("x\u001f")",
                                            "7",
                                            "[]",
                                            "{}",
                                            "true"};
  for (const std::string& json : refused)
    EXPECT_EQ(refusal(answer_with(json)), "OSRM data_version alanı geçersiz.") << json;
}

// The first failing check names the answer; checks run in a fixed order.
TEST(OsrmAnswer, FirstFailingCheckWins) {
  const std::string distances_shape = "OSRM distances alanının yapısı/boyutu geçersiz; beklenen (1, 2).";
  const std::string durations_shape = "OSRM durations alanının yapısı/boyutu geçersiz; beklenen (1, 2).";
  // Checks run in this order: JSON syntax, object at top level, "code" exactly "Ok"
  // (case-sensitive, last duplicate wins), distances shape, durations shape, nulls, non-numeric
  // cells, negative or non-finite cells, data_version.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "OSRM geçerli JSON döndürmedi."},
      {R"({"code":"Ok"} trailing)", "OSRM geçerli JSON döndürmedi."},
      {R"({"code":"Ok")", "OSRM geçerli JSON döndürmedi."},
      {R"("Ok")", "OSRM yanıt biçimi geçersiz."},
      {"null", "OSRM yanıt biçimi geçersiz."},
      {R"({"distances":[[1,2]],"durations":[[1,2]]})", "OSRM table isteğini kabul etmedi."},
      {R"({"code":"ok","distances":[[1,2]],"durations":[[1,2]]})", "OSRM table isteğini kabul etmedi."},
      {R"({"code":"Ok","code":"NoRoute","distances":[[1,2]],"durations":[[1,2]]})",
       "OSRM table isteğini kabul etmedi."},
      {R"({"code":"Ok","durations":[[1,2]]})", distances_shape},
      {R"({"code":"Ok","distances":null,"durations":[[1,2]]})", distances_shape},
      {R"({"code":"Ok","distances":[[1,2],[3,4]],"durations":[[1,2]]})", distances_shape},
      {R"({"code":"Ok","distances":[[1,2,3]],"durations":[[1,2]]})", distances_shape},
      {R"({"code":"Ok","distances":[1,2],"durations":[[1,2]]})", distances_shape},
      {R"({"code":"Ok","distances":[{"a":[1,2]}],"durations":[[1,2]]})", distances_shape},
      {R"({"code":"Ok","distances":[[1]],"durations":[[null]]})", distances_shape},
      {R"({"code":"Ok","distances":[[1,2]],"durations":[[1]]})", durations_shape},
      {R"({"code":"Ok","distances":[[1,null]],"durations":[["x",2]]})", "OSRM erişilemeyen koordinat çifti döndürdü."},
      {R"({"code":"Ok","distances":[[1,-2]],"durations":[[1,null]]})", "OSRM erişilemeyen koordinat çifti döndürdü."},
      {R"({"code":"Ok","distances":[[1,true]],"durations":[[1,2]]})", "OSRM table değerleri sayısal değil."},
      {R"({"code":"Ok","distances":[[1,[2]]],"durations":[[1,2]]})", "OSRM table değerleri sayısal değil."},
      {R"({"code":"Ok","distances":[[1,2]],"durations":[[{},-1]]})", "OSRM table değerleri sayısal değil."},
      {R"({"code":"Ok","distances":[[1,-5.1]],"durations":[[1,2]]})",
       "OSRM negatif veya sonlu olmayan değer döndürdü."},
      {R"({"code":"Ok","distances":[[1,2]],"durations":[[1,-1e-9]]})",
       "OSRM negatif veya sonlu olmayan değer döndürdü."},
      {R"({"code":"Ok","distances":[[1,2]],"durations":[[1,1e400]]})", "OSRM geçerli JSON döndürmedi."},
      {R"({"code":"Ok","distances":[[1,2]],"durations":[[1,2]],"data_version":5})",
       "OSRM data_version alanı geçersiz."},
  };
  for (const auto& [body, message] : cases)
    EXPECT_EQ(refusal(body), message) << body;
}

// The plain engine JSON is read by a fast tokenizer; anything else (escapes,
// non-ASCII text) by the general parser. Both must judge alike.
TEST(OsrmAnswer, PlainAndGeneralJsonAreJudgedAlike) {
  // 1000 m gives 1.0 km and 2.5e3 m gives 2.5 km; -0 and 1E1 give durations 0.0 and 10.0 seconds.
  const std::string tables = R"("distances":[[1000,2.5e3]],"durations":[[-0,1E1]])";
  const std::vector<std::string> accepted = {
      "{\"code\":\"Ok\"," + tables + "}",
      " \r\n\t{ \"code\" : \"Ok\" , \"extra\" : { } , \"more\" : [ ] , " + tables + " } \n",
      R"({"code":"Ok","waypoints":[{"name":"Kad\u0131k\u00f6y \"iskele\"","location":[29.0,41.0]}],)" + tables + "}",
      R"({"code":"Ok","waypoints":[{"name":"Kadıköy"}],"nested":[[[[true,false,null]]]],)" + tables + "}",
      "{\"code\":\"\\u004fk\"," + tables + "}",
  };
  for (const std::string& body : accepted) {
    const MatrixBlock block = parse_table_answer(body, 1, 2);
    EXPECT_EQ(block.distances_km(), (std::vector<double>{1.0, 2.5})) << body;
    EXPECT_EQ(block.durations_seconds(), (std::vector<double>{0.0, 10.0})) << body;
  }
  // Leading zeros, bare or dangling fraction and exponent parts, a plus sign, truncated literals,
  // missing separators, a raw control byte in a string, an invalid UTF-8 byte and a number
  // overflow must all be reported as invalid JSON.
  const std::vector<std::string> malformed = {"[1,]",
                                              R"({"code":"Ok",})",
                                              "01",
                                              "1.",
                                              ".5",
                                              "1e",
                                              "-",
                                              "+1",
                                              "tru",
                                              "nul",
                                              R"("a" "b")",
                                              "{\"a\"}",
                                              R"({"code":"Ok" "x":1})",
                                              "[1 2]",
                                              "{\"code\":\"O\x01k\"}",
                                              "\"\xff\"",
                                              "[1e400]"};
  for (const std::string& body : malformed)
    EXPECT_EQ(refusal(body), "OSRM geçerli JSON döndürmedi.") << body;
}

// Damaged copies of an answer: the body is refused as "not JSON" exactly
// when the general JSON parser refuses it.
TEST(OsrmAnswer, DamagedBodiesAreNotJsonExactlyWhenTheGeneralParserSaysSo) {
  const std::string answer =
      R"({"code":"Ok","distances":[[1000.5,-0,3e2]],"durations":[[1,2.25,1E-3]],"data_version":"v 1",)"
      R"("waypoints":[{"name":"x","hint":null,"ok":true}]})";
  // The edit alphabet includes structural characters, number characters, literal letters, a
  // backslash, a control byte and a UTF-8 lead byte, so damaged copies hit both readers' edge
  // cases.
  const std::string replacements = "{}[]\",:-+.eE0159 \ntfnu\\\x01\xc3";
  std::uint64_t state = 42;
  // A seeded 64-bit linear congruential step keeps the 3000 damaged bodies the same on every run;
  // the top 31 bits are returned.
  const auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>(state >> 33);
  };
  for (int round = 0; round < 3000; ++round) {
    std::string body = answer;
    // Each round makes one to three edits, choosing at random among deleting, inserting or
    // overwriting one byte.
    for (int edits = 1 + static_cast<int>(next() % 3); edits > 0; --edits) {
      const std::size_t at = next() % body.size();
      switch (next() % 3) {
        case 0: body.erase(at, 1); break;
        case 1: body.insert(at, 1, replacements[next() % replacements.size()]); break;
        default: body[at] = replacements[next() % replacements.size()];
      }
    }
    std::string message = "accepted";
    try {
      parse_table_answer(body, 1, 3);
    } catch (const MatrixProviderError& e) {
      message = e.what();
    }
    // Valid JSON may still be refused for other reasons (shape, code, cells); only the "not JSON"
    // message must match nlohmann's verdict exactly.
    EXPECT_EQ(message == "OSRM geçerli JSON döndürmedi.", !nlohmann::json::accept(body)) << body;
  }
}

// The engine answers small negative distances for points snapped onto the
// same road segment: down to -5 m with a duration of at least 0 they are
// read as 0 and listed; anything else negative or non-finite is refused,
// naming its cell.
TEST(OsrmAnswer, NearZeroNegativeDistancesAreClampedAndListed) {
  struct Clamped {
    std::string body;
    std::vector<double> distances_km;
    std::vector<ClampedCell> clamped;
  };
  // Each case lists (row, column, original metres, duration). The third case shows that -5 m is
  // still clamped, so the limit is inclusive.
  const std::vector<Clamped> clamped = {
      {R"({"code":"Ok","distances":[[-1.8,2000]],"durations":[[0,2]]})", {0.0, 2.0}, {{0, 0, -1.8, 0.0}}},
      {R"({"code":"Ok","distances":[[1000,-0.1]],"durations":[[1,3.5]]})", {1.0, 0.0}, {{0, 1, -0.1, 3.5}}},
      {R"({"code":"Ok","distances":[[-5,-5.0]],"durations":[[0,0]]})", {0.0, 0.0}, {{0, 0, -5.0, 0.0}, {0, 1, -5.0, 0.0}}},
  };
  for (const Clamped& c : clamped) {
    const MatrixBlock block = parse_table_answer(c.body, 1, 2);
    EXPECT_EQ(block.distances_km(), c.distances_km) << c.body;
    ASSERT_EQ(block.clamped().size(), c.clamped.size()) << c.body;
    for (std::size_t i = 0; i < c.clamped.size(); ++i) {
      EXPECT_EQ(block.clamped()[i].row, c.clamped[i].row) << c.body;
      EXPECT_EQ(block.clamped()[i].column, c.clamped[i].column) << c.body;
      EXPECT_EQ(block.clamped()[i].distance_m, c.clamped[i].distance_m) << c.body;
      EXPECT_EQ(block.clamped()[i].duration_seconds, c.clamped[i].duration_seconds) << c.body;
    }
  }
  // With no negative cells, the clamped list stays empty.
  EXPECT_TRUE(parse_table_answer(R"({"code":"Ok","distances":[[1,2]],"durations":[[1,2]]})", 1, 2).clamped().empty());

  struct Refused {
    std::string body;
    std::string message;
    RefusedCell cell;
  };
  const std::string negative = "OSRM negatif veya sonlu olmayan değer döndürdü.";
  const std::string unreachable = "OSRM erişilemeyen koordinat çifti döndürdü.";
  // -5.01 m is beyond the limit. In the second case the -1.8 m distance is not blamed, because its
  // duration -1 is refused; a null cell is named with no value.
  const std::vector<Refused> refused = {
      {R"({"code":"Ok","distances":[[1,2],[3,-5.01]],"durations":[[1,2],[3,0]]})", negative,
       {1, 1, "distances", -5.01}},
      {R"({"code":"Ok","distances":[[1,-1.8],[3,4]],"durations":[[1,-1],[3,4]]})", negative,
       {0, 1, "durations", -1.0}},
      {R"({"code":"Ok","distances":[[1,2],[3,4]],"durations":[[-0.5,2],[3,4]]})", negative,
       {0, 0, "durations", -0.5}},
      {R"({"code":"Ok","distances":[[1,2],[null,4]],"durations":[[1,2],[3,4]]})", unreachable,
       {1, 0, "distances", std::nullopt}},
      {R"({"code":"Ok","distances":[[1,2],[3,4]],"durations":[[1,2],[3,null]]})", unreachable,
       {1, 1, "durations", std::nullopt}},
  };
  for (const Refused& r : refused) {
    try {
      parse_table_answer(r.body, 2, 2);
      // Reached only when nothing is thrown, which counts as a failure here.
      ADD_FAILURE() << "accepted: " << r.body;
    } catch (const MatrixProviderError& e) {
      EXPECT_EQ(e.what(), r.message) << r.body;
      EXPECT_FALSE(e.retryable()) << r.body;
      ASSERT_TRUE(e.cell().has_value()) << r.body;
      EXPECT_EQ(e.cell()->row, r.cell.row) << r.body;
      EXPECT_EQ(e.cell()->column, r.cell.column) << r.body;
      EXPECT_EQ(e.cell()->table, r.cell.table) << r.body;
      EXPECT_EQ(e.cell()->value, r.cell.value) << r.body;
    }
  }
}

TEST(OsrmAnswer, LaterDuplicateKeyReplacesEarlier) {
  // Both "code" and "distances" are given twice; the later values win, so "NoRoute" and the
  // wrongly shaped [[9]] are ignored.
  const MatrixBlock block = parse_table_answer(
      R"({"code":"NoRoute","distances":[[9]],"code":"Ok","distances":[[1000,2000]],"durations":[[1,2]]})", 1, 2);
  EXPECT_EQ(block.distances_km(), (std::vector<double>{1.0, 2.0}));
}

TEST(OsrmAnswer, BlockShapeIsChecked) {
  // A 2×2 block needs four values per table; three distances are rejected with ValueError.
  EXPECT_THROW(MatrixBlock(2, 2, {1, 2, 3}, {1, 2, 3, 4}, std::nullopt), ValueError);
  const MatrixBlock block(1, 2, {1, 2}, {3, 4}, "v");
  // The second duration of a 1×2 block, stored as given in seconds.
  EXPECT_EQ(block.duration_seconds(0, 1), 4.0);
}

}  // namespace
}  // namespace velotrasan::osrm
