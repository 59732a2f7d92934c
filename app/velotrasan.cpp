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
#include "app/core/log.h"
#include "app/server/application.h"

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

  velotrasan::log::set_level(velotrasan::log::Level::info);
  auto app = velotrasan::create_app();
  app->enable_access_log();
  try {
    app->bind();
  } catch (const velotrasan::Error& e) {
    velotrasan::log::error(e.what());
    return 1;
  }
  velotrasan::log::info(std::string("Velotrasan ") + velotrasan::VERSION + ", proje kökü " +
                        app->settings().project_root.string());
  velotrasan::log::info("http://" + app->settings().host + ":" + std::to_string(app->port()) +
                        " adresinde dinleniyor (durdurmak için CTRL+C)");

  std::thread watcher([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    velotrasan::log::info(std::string("Kapatılıyor (") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ")");
    app->stop();
  });
  app->listen();
  // listen() may also have ended on its own; wake the watcher then.
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  velotrasan::log::info("Servis durdu.");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "serve";
  try {
    if (command == "serve") return serve();
  } catch (const std::exception& e) {
    velotrasan::log::error(std::string("Başlatma hatası: ") + e.what());
    return 1;
  }
  return usage();
}
