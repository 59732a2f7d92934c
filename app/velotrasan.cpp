// velotrasan: the service's command line.
//   velotrasan serve   serves the application on the configured address until
//                      SIGINT or SIGTERM, then stops gracefully.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app/core/errors.h"
#include "app/core/main.h"

namespace {

int usage() {
  std::fprintf(stderr, "Kullanım: velotrasan serve\n");
  return 2;
}

int serve() {
  // Block the stop signals in every thread; one thread waits for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto app = velotrasan::create_app();
  app->enable_access_log();
  try {
    app->bind();
  } catch (const velotrasan::Error& e) {
    std::fprintf(stderr, "ERROR:    %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "INFO:     Velotrasan %s, proje kökü %s\n", velotrasan::VERSION,
               app->settings().project_root.c_str());
  std::fprintf(stderr, "INFO:     http://%s:%d adresinde dinleniyor (durdurmak için CTRL+C)\n",
               app->settings().host.c_str(), app->port());

  std::thread watcher([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    std::fprintf(stderr, "INFO:     Kapatılıyor (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    app->stop();
  });
  app->listen();
  // listen() may also have ended on its own; wake the watcher then.
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  std::fprintf(stderr, "INFO:     Servis durdu.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "serve";
  try {
    if (command == "serve") return serve();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ERROR:    Başlatma hatası: %s\n", e.what());
    return 1;
  }
  return usage();
}
