// The table call against the stand-in routing engine: the request as sent,
// every answer check with its retry class, the size cap, transport failures,
// the proxy environment and the health probe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <thread>

#include "app/osrm/osrm_provider.h"
#include "tools/routing_standin/routing_standin.h"

namespace velotrasan::osrm {
namespace {

using standin::RoutingStandin;
using standin::StandinOptions;

// Size tests use CAP and CAP + 1, so they follow the library constant wherever it moves.
constexpr std::size_t CAP = MAX_PROVIDER_RESPONSE_BYTES;
// The same message covers a closed connection, a time-out, a stopped engine and a dropped request,
// and all of these are retryable.
constexpr const char* UNREACHABLE = "Yerel OSRM servisine ulaşılamadı.";
constexpr const char* TOO_LARGE = "OSRM yanıtı güvenli boyut sınırını aşıyor.";

// This single pair is also what the health probe sends, as the probe's recorded target shows.
const Coordinate SULTANAHMET{41.015, 28.979};
const Coordinate NEAR_SULTANAHMET{41.016, 28.981};
// Two sources and three destinations give the (2, 3) shape named in the shape error messages.
const std::vector<Coordinate> SOURCES = {{41.015, 28.979}, {39.925, 32.836}};
const std::vector<Coordinate> DESTINATIONS = {{38.419, 27.128}, {36.897, 30.713}, {40.195, 29.060}};

struct Outcome {
  bool ok = false;
  std::string message;
  bool retryable = false;
};

// ok is true only when the call returned. Message and retry class come from MatrixProviderError,
// and any other exception escapes and fails the test.
Outcome outcome_of(const std::function<void()>& call) {
  try {
    call();
    return {true, "", false};
  } catch (const MatrixProviderError& e) {
    return {false, e.what(), e.retryable()};
  }
}

class OsrmTable : public ::testing::Test {
protected:
  // Each test gets a freshly started engine, so faults and counters never carry over between
  // tests.
  void SetUp() override { engine_.start(); }
  OsrmProvider provider(double timeout_seconds = 10.0) const {
    return OsrmProvider(engine_.base_url(), "driving", timeout_seconds);
  }
  Outcome call(const OsrmProvider& p, const std::vector<Coordinate>& sources = SOURCES,
               const std::vector<Coordinate>& destinations = DESTINATIONS) const {
    return outcome_of([&] { p.table(sources, destinations); });
  }
  RoutingStandin engine_;
};

TEST_F(OsrmTable, SendsTheExactRequestOfTheExample) {
  // The example shows the format: longitude before latitude, seven decimals, and source indices
  // listed before destination indices. The request also sends an Accept header for JSON and a Host
  // header of host:port.
  const MatrixBlock block = provider().table({SULTANAHMET}, {NEAR_SULTANAHMET});
  EXPECT_EQ(engine_.last_target(),
            "/table/v1/driving/28.9790000,41.0150000;28.9810000,41.0160000"
            "?annotations=distance,duration&sources=0&destinations=1");
  EXPECT_EQ(engine_.last_header("Accept"), "application/json");
  EXPECT_EQ(engine_.last_header("Host"), "127.0.0.1:" + std::to_string(engine_.port()));
  EXPECT_EQ(block.rows(), 1u);
  EXPECT_EQ(block.columns(), 1u);
}

TEST_F(OsrmTable, RequestListsSourcesThenDestinationsWithSevenDecimals) {
  // Worked example: 151.2093 becomes "151.2093000". Longitude -0.000000049 rounds to "-0.0000000"
  // and keeps its sign, and 41.00000006 rounds to "41.0000001". The destination gets index 2
  // because indices continue after the two sources.
  provider().table({{-33.8688, 151.2093}, {0.0, -0.000000049}}, {{41.00000006, -179.5}});
  EXPECT_EQ(engine_.last_target(),
            "/table/v1/driving/151.2093000,-33.8688000;-0.0000000,0.0000000;-179.5000000,41.0000001"
            "?annotations=distance,duration&sources=0;1&destinations=2");
}

TEST_F(OsrmTable, BlockHoldsKilometresSecondsAndTheDataVersion) {
  const MatrixBlock block = provider().table(SOURCES, DESTINATIONS);
  ASSERT_EQ(block.rows(), 2u);
  ASSERT_EQ(block.columns(), 3u);
  EXPECT_EQ(block.data_version(), std::optional<std::string>("routing-standin"));
  // Istanbul to Izmir: about 330 km great-circle, times the detour factor 1.3,
  // at 60 km/h; the stand-in answers metres and seconds to one decimal.
  EXPECT_NEAR(block.distance_km(0, 0), 330.0 * 1.3, 10.0);
  // At 60 km/h each kilometre takes 60 seconds, so the duration is about the distance in km times
  // 60.
  EXPECT_NEAR(block.duration_seconds(0, 0), block.distance_km(0, 0) * 60.0, 1.0);
  // Every pair between these cities is over 100 km, so no value here was clamped to zero.
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      EXPECT_GT(block.distance_km(i, j), 100.0);
}

// Each answer check, driven by a fault mode of the stand-in, with its message
// and retry class.
TEST_F(OsrmTable, AnswerChecksAndRetryClasses) {
  struct Case {
    std::string fault;
    std::string message;
    bool retryable;
  };
  const std::string shape_distances = "OSRM distances alanının yapısı/boyutu geçersiz; beklenen (2, 3).";
  // 5xx, 429, 408 and a closed connection are retryable. Other 4xx answers and every check on the
  // body are not, since repeating the request would get the same answer.
  const std::vector<Case> cases = {
      {"status:503", "OSRM HTTP 503 hatası döndürdü.", true},
      {"status:500", "OSRM HTTP 500 hatası döndürdü.", true},
      {"status:429", "OSRM HTTP 429 hatası döndürdü.", true},
      {"status:408", "OSRM HTTP 408 hatası döndürdü.", true},
      {"status:404", "OSRM HTTP 404 hatası döndürdü.", false},
      {"status:400", "OSRM HTTP 400 hatası döndürdü.", false},
      {"close", UNREACHABLE, true},
      {"non_json", "OSRM geçerli JSON döndürmedi.", false},
      {"invalid_utf8", "OSRM geçerli JSON döndürmedi.", false},
      {"not_object", "OSRM yanıt biçimi geçersiz.", false},
      {"code:NoTable", "OSRM table isteğini kabul etmedi.", false},
      {"short_rows", shape_distances, false},  // durations are wrong too: distances are named first
      {"short_duration_row", "OSRM durations alanının yapısı/boyutu geçersiz; beklenen (2, 3).", false},
      {"null_distance", "OSRM erişilemeyen koordinat çifti döndürdü.", false},
      {"null_duration", "OSRM erişilemeyen koordinat çifti döndürdü.", false},
      {"text_value", "OSRM table değerleri sayısal değil.", false},
      {"negative", "OSRM negatif veya sonlu olmayan değer döndürdü.", false},
      {"negative_distance:-5.5", "OSRM negatif veya sonlu olmayan değer döndürdü.", false},
      {"huge", "OSRM geçerli JSON döndürmedi.", false},  // 1e999 lies outside the double range
      {"data_version:" + std::string(201, 'v'), "OSRM data_version alanı geçersiz.", false},
      {"data_version:v1\x01", "OSRM data_version alanı geçersiz.", false},
      {"data_version_number", "OSRM data_version alanı geçersiz.", false},
      {"body_bytes:" + std::to_string(CAP + 1), TOO_LARGE, false},
      {"chunked_body_bytes:" + std::to_string(CAP + 1), TOO_LARGE, false},
      {"chunked_body_bytes:" + std::to_string(64 * CAP), TOO_LARGE, false},
  };
  // One provider serves every case, and the last call succeeds after the fault is cleared, so a
  // failed call leaves the provider usable.
  const OsrmProvider p = provider();
  for (const Case& c : cases) {
    engine_.set_fault(c.fault);
    const Outcome o = call(p);
    EXPECT_FALSE(o.ok) << c.fault;
    EXPECT_EQ(o.message, c.message) << c.fault;
    EXPECT_EQ(o.retryable, c.retryable) << c.fault;
  }
  engine_.set_fault("none");
  EXPECT_TRUE(call(p).ok);
}

TEST_F(OsrmTable, BodyOfExactlyTheCapIsRead) {
  const OsrmProvider p = provider();
  // The cap is inclusive: a body of exactly CAP bytes is accepted, both with a declared length and
  // chunked.
  for (const std::string mode : {"body_bytes:", "chunked_body_bytes:"}) {
    engine_.set_fault(mode + std::to_string(CAP));
    const Outcome o = call(p);
    EXPECT_TRUE(o.ok) << mode << o.message;
  }
}

// The engine declares a body one byte over the cap and never sends it: the
// refusal comes from the header alone (reading would end in a time-out).
TEST_F(OsrmTable, DeclaredLengthOverTheCapIsRefusedBeforeReading) {
  engine_.set_fault("oversize_stall");
  // The 1-second timeout keeps the test short. If the body were read, the call would end as
  // UNREACHABLE, so TOO_LARGE shows that the header alone decided.
  const Outcome o = call(provider(1.0));
  EXPECT_EQ(o.message, TOO_LARGE);
  EXPECT_FALSE(o.retryable);
}

TEST_F(OsrmTable, SlowEngineTimesOutRetryably) {
  // A 3-second delay against a 0.3-second timeout is reported like a lost connection, and it is
  // retryable.
  engine_.set_fault("delay:3000");
  const Outcome o = call(provider(0.3));
  EXPECT_EQ(o.message, UNREACHABLE);
  EXPECT_TRUE(o.retryable);
}

TEST_F(OsrmTable, StoppedEngineIsUnreachableAndUnhealthy) {
  const OsrmProvider p = provider();
  engine_.stop();
  const Outcome o = call(p);
  EXPECT_EQ(o.message, UNREACHABLE);
  EXPECT_TRUE(o.retryable);
  // The health probe reports failure in its result instead of throwing, with no latency and no
  // version.
  const ProviderTestResponse health = p.health();
  EXPECT_EQ(health.provider, "osrm");
  EXPECT_FALSE(health.ok);
  EXPECT_EQ(health.message, UNREACHABLE);
  EXPECT_FALSE(health.latency_ms.has_value());
  EXPECT_FALSE(health.version.has_value());
}

// Stopped while a request waits for its answer, the stand-in drops the
// connection as an engine ended by SIGTERM or SIGKILL does: the client finds
// the engine unreachable (retryable), never an empty answer.
TEST_F(OsrmTable, StopDuringARequestDropsItsConnection) {
  // The 20-second delay and 30-second client timeout mean only the stop can end the call.
  engine_.set_fault("delay:20000");
  Outcome o;
  std::thread caller([&] { o = call(provider(30.0)); });
  // Polls up to 3000 × 10 ms for the request to arrive, so the stop comes while the request is
  // waiting.
  for (int i = 0; i < 3000 && engine_.table_requests() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  engine_.stop();
  caller.join();
  EXPECT_EQ(o.message, UNREACHABLE);
  EXPECT_TRUE(o.retryable);
}

// Like the real engine, the stand-in may answer slightly negative distances
// for points on the same road segment: read as 0 and listed.
TEST_F(OsrmTable, NearZeroNegativeDistanceIsReadAsZero) {
  // Only pair (0, 0) is -1.8 m. It reads as 0 km and 0 s, and its raw value is kept in clamped();
  // other pairs are unchanged.
  engine_.set_fault("negative_distance:-1.8");
  const MatrixBlock block = provider().table(SOURCES, DESTINATIONS);
  EXPECT_EQ(block.distance_km(0, 0), 0.0);
  EXPECT_EQ(block.duration_seconds(0, 0), 0.0);
  ASSERT_EQ(block.clamped().size(), 1u);
  EXPECT_EQ(block.clamped()[0].distance_m, -1.8);
  EXPECT_GT(block.distance_km(1, 2), 100.0);
}

// The answer for one pair depends slightly on the request's make-up.
TEST_F(OsrmTable, CompositionJitterChangesADistanceByATenthOfAMetre) {
  engine_.set_fault("composition_jitter");
  const OsrmProvider p = provider();
  // The 0.1 m difference between 2 and 3 coordinates shows up as 0.0001 km.
  const double alone = p.table({SOURCES[0]}, {DESTINATIONS[0]}).distance_km(0, 0);  // 2 coordinates
  const double among = p.table({SOURCES[0]}, {DESTINATIONS[0], DESTINATIONS[1]}).distance_km(0, 0);  // 3
  EXPECT_NEAR(among - alone, 0.0001, 1e-9);
  EXPECT_EQ(p.table({SOURCES[0]}, {SOURCES[0], DESTINATIONS[0]}).distance_km(0, 0), 0.0);  // itself stays 0
}

TEST_F(OsrmTable, CoordinateChecksComeBeforeAnyRequest) {
  const OsrmProvider p = provider();
  const double nan = std::nan("");
  const double inf = INFINITY;
  // Each check runs before sending. Empty lists, non-finite values, and latitude beyond ±90 or
  // longitude beyond ±180 are refused, none of them retryable.
  const std::vector<std::tuple<std::vector<Coordinate>, std::vector<Coordinate>, std::string>> cases = {
      {{}, DESTINATIONS, "OSRM table bloğu boş olamaz."},
      {SOURCES, {}, "OSRM table bloğu boş olamaz."},
      {{{nan, 28.0}}, DESTINATIONS, "OSRM koordinatı sonlu değil."},
      {SOURCES, {{41.0, inf}}, "OSRM koordinatı sonlu değil."},
      {{{90.5, 28.0}}, DESTINATIONS, "OSRM koordinatı dünya sınırları dışında."},
      {{{41.0, -180.01}}, DESTINATIONS, "OSRM koordinatı dünya sınırları dışında."},
      // sources are checked first, each coordinate fully before the next
      {{{91.0, 0.0}}, {{nan, 0.0}}, "OSRM koordinatı dünya sınırları dışında."},
  };
  for (const auto& [sources, destinations, message] : cases) {
    const Outcome o = call(p, sources, destinations);
    EXPECT_EQ(o.message, message);
    EXPECT_FALSE(o.retryable);
  }
  // The engine received no request at all, so every refusal happened on the client side.
  EXPECT_EQ(engine_.table_requests(), 0u);
  // The bounds are inclusive: 90/180 and -90/-180 are accepted.
  EXPECT_TRUE(call(p, {{90.0, 180.0}}, {{-90.0, -180.0}}).ok);
}

// Proxy variables point at a second engine; the request must still go
// straight to the first.
TEST_F(OsrmTable, ProxyEnvironmentIsIgnored) {
  // A second engine serves as the proxy target. With no_proxy removed, nothing exempts loopback,
  // so the request counts show which one was asked.
  RoutingStandin proxy;
  proxy.start();
  const std::vector<const char*> names = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names)
    setenv(name, proxy.base_url().c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  const Outcome o = call(provider());
  // The variables are unset before the assertions, so a failed check cannot leave them set for
  // later tests.
  for (const char* name : names)
    unsetenv(name);
  EXPECT_TRUE(o.ok) << o.message;
  EXPECT_EQ(engine_.table_requests(), 1u);
  EXPECT_EQ(proxy.table_requests(), 0u);
}

TEST_F(OsrmTable, HealthProbeReportsLatencyAndVersion) {
  // Spaces around the data version are trimmed in the health result.
  engine_.set_data_version("  2024-05-01T00:00:00Z  ");
  const ProviderTestResponse health = provider().health();
  EXPECT_TRUE(health.ok);
  EXPECT_EQ(health.provider, "osrm");
  EXPECT_EQ(health.message, "Yerel OSRM distance+duration table çağrısı başarılı.");
  ASSERT_TRUE(health.latency_ms.has_value());
  EXPECT_GE(*health.latency_ms, 0);
  EXPECT_EQ(health.version, std::optional<std::string>("2024-05-01T00:00:00Z"));
  EXPECT_EQ(engine_.last_target(),
            "/table/v1/driving/28.9790000,41.0150000;28.9810000,41.0160000"
            "?annotations=distance,duration&sources=0&destinations=1");

  engine_.set_fault("status:503");
  const ProviderTestResponse down = provider().health();
  EXPECT_FALSE(down.ok);
  EXPECT_EQ(down.message, "OSRM HTTP 503 hatası döndürdü.");
  // In the failure JSON, latency_ms and version are null and not left out.
  EXPECT_EQ(
      down.to_json().dump(),
      R"({"provider":"osrm","ok":false,"message":"OSRM HTTP 503 hatası döndürdü.","latency_ms":null,"version":null})");
}

TEST(OsrmTableIpv6, LoopbackV6Engine) {
  StandinOptions options;
  options.host = "::1";
  RoutingStandin engine(options);
  // start throws when the machine has no ::1, and the test is then skipped rather than failed.
  try {
    engine.start();
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  const OsrmProvider p(engine.base_url());
  // IPv6 hosts are put in brackets, both in the base URL and in the Host header.
  EXPECT_EQ(p.base_url(), "http://[::1]:" + std::to_string(engine.port()));
  EXPECT_TRUE(p.health().ok);
  EXPECT_EQ(engine.last_header("Host"), "[::1]:" + std::to_string(engine.port()));
}

}  // namespace
}  // namespace velotrasan::osrm
