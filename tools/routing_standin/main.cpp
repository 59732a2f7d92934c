// velotrasan-routing-standin: serves the OSRM table request on a loopback
// port with synthetic values until interrupted. See README.md.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/routing_standin/routing_standin.h"

namespace {

// Prints the reason and the usage to stderr and returns 2, which main passes on as its exit
// status.
int usage(const char* message) {
  std::cerr << "velotrasan-routing-standin: " << message << "\n"
            << "usage: velotrasan-routing-standin [--host 127.0.0.1|::1] [--port N] [--data-version TEXT]\n"
            << "       [--no-data-version] [--detour-factor X] [--speed-kmh X] [--fault MODE]\n";
  return 2;
}

// The whole text must be consumed and the value must be above 0. The form !(value > 0.0) rejects
// NaN as well.
double positive(const std::string& text) {
  std::size_t used = 0;
  const double value = std::stod(text, &used);
  if (used != text.size() || !(value > 0.0)) throw std::invalid_argument(text);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  velotrasan::standin::StandinOptions options;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string flag = argv[i];
      if (flag == "--no-data-version") {
        options.data_version.reset();
        continue;
      }
      // Every other flag consumes the next argument as its value.
      if (i + 1 >= argc) return usage(("missing value for " + flag).c_str());
      const std::string value = argv[++i];
      if (flag == "--host")
        options.host = value;
      else if (flag == "--port")
        options.port = std::stoi(value);
      else if (flag == "--data-version")
        options.data_version = value;
      else if (flag == "--detour-factor")
        options.detour_factor = positive(value);
      else if (flag == "--speed-kmh")
        options.speed_kmh = positive(value);
      else if (flag == "--fault")
        options.fault = value;
      else
        return usage(("unknown option " + flag).c_str());
    }
    // Only the two loopback addresses are accepted.
    if (options.host != "127.0.0.1" && options.host != "::1") return usage("the host must be 127.0.0.1 or ::1");
    if (options.port < 0 || options.port > 65535) return usage("the port must lie in 0..65535");
    // Called only to validate the text. A bad mode throws std::invalid_argument, which the catch
    // below turns into the usage message.
    velotrasan::standin::parse_fault(options.fault);
  } catch (const std::exception& e) {
    return usage((std::string("bad option value: ") + e.what()).c_str());
  }

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads started afterwards, including the server thread, inherit this mask. SIGINT and SIGTERM
  // are then never delivered asynchronously, and sigwait receives them instead.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  velotrasan::standin::RoutingStandin standin(options);
  try {
    standin.start();
  } catch (const std::exception& e) {
    std::cerr << "velotrasan-routing-standin: " << e.what() << "\n";
    return 1;
  }
  // std::endl flushes, so a parent process reading stdout sees the URL right away.
  std::cout << "routing stand-in listening on " << standin.base_url() << std::endl;
  int received = 0;
  // Blocks until SIGINT or SIGTERM arrives. The server is then stopped cleanly.
  sigwait(&signals, &received);
  standin.stop();
  return 0;
}
