// The README's matrix demo (tools/demo_matrix.sh) on a fresh machine: the
// running service has an active network but no managed routing engine (no
// container tool at all). The demo computes the matrices on a development
// service of its own, whose container tool is the scripted stand-in, and
// brings them into the running service as a transfer package.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "app/network/network_catalog.h"
#include "tests/matrix/matrix_fixtures.h"
#include "tests/support/catalog_fixtures.h"
#include "tests/support/live_app.h"

namespace velotrasan::matrix::testing {
namespace {

bool port_in_use(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool used = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return used;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

TEST(MatrixDemo, WorksWithoutAManagedEngine) {
  if (port_in_use(5000)) GTEST_SKIP() << "127.0.0.1:5000 is in use; the managed engine's address is fixed";
  velotrasan::testing::TempDir tmp;
  Settings settings;
  settings.project_root = tmp / "project";
  settings.runtime_root = tmp / "runtime";
  settings.supported_years = {2026};
  fs::create_directories(settings.data_dir());
  {
    NetworkCatalog networks(settings);
    velotrasan::testing::activate_network(networks, 2026, velotrasan::testing::small_network(4));
  }
  velotrasan::testing::LiveApp app(settings);

  const fs::path package = tmp / "matrices.zip";
  const fs::path log = tmp / "demo.log";
  const std::string command = std::string("cd ") + quoted(tmp.path().string()) +
                              " && env VELOTRASAN_URL=http://127.0.0.1:" + std::to_string(app.port()) +
                              " DEMO_YEAR=2026 BLOCK_SIZE=2 SERVICE_BIN=" + quoted(VELOTRASAN_SERVICE_BIN) +
                              " STANDIN=" + quoted(VELOTRASAN_ROUTING_STANDIN) + " PACKAGE=" + quoted(package.string()) +
                              " bash " + quoted(std::string(VELOTRASAN_SOURCE_DIR) + "/tools/demo_matrix.sh") + " >" +
                              quoted(log.string()) + " 2>&1";
  const int status = std::system(command.c_str());
  const std::string output = slurp(log);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("Taşıma paketi: "), std::string::npos) << output;

  httplib::Client client = app.client();
  const Json active = Json::parse(client.Get("/api/matrices/active/2026")->body);
  EXPECT_EQ(active["status"], "active") << output;
  const Json job = Json::parse(client.Get("/api/matrices/jobs/" + active["source_job_id"].get<std::string>())->body);
  EXPECT_EQ(job["config"]["source"], "imported");
  EXPECT_TRUE(fs::is_regular_file(package));
  EXPECT_FALSE(port_in_use(5000)) << "the demo's engine was left running";
}

}  // namespace
}  // namespace velotrasan::matrix::testing
