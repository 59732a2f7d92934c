// velotrasan-desktop: the launcher executable.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "desktop/launcher.h"

int main(int argc, char** argv) {
  using namespace velotrasan;
  using namespace velotrasan::desktop;
  std::unique_ptr<Platform> platform = make_system_platform();
  LauncherContext context{
      *platform,
      Environment::process(),
      [] { return Settings::from_env(); },
      [](const Settings& settings) { return make_application_server_host(settings); },
  };
  std::vector<std::string> arguments(argv + 1, argv + argc);
  int code = run_guarded(arguments, context);
  if (code == EXIT_SERVER_DID_NOT_STOP) {
    // The server thread still runs: end the process without tearing down
    // objects it may still use.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
