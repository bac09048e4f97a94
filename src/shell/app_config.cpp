#include "shell/app_config.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "state/app_context.hpp"

#ifndef KORVEX_UPDATE_MANIFEST_URL
#error "KORVEX_UPDATE_MANIFEST_URL is a build setting"
#endif
#ifndef KORVEX_UPDATE_PUBLIC_KEY
#error "KORVEX_UPDATE_PUBLIC_KEY is a build setting"
#endif

namespace korvex {

Outcome<AppConfig> create_app_config() {
  AppConfig config;
  config.identifier = kAppIdentifier;
  config.update.manifest_url = KORVEX_UPDATE_MANIFEST_URL;
  config.update.public_key = KORVEX_UPDATE_PUBLIC_KEY;
  Outcome<MinisignPublicKey> key = read_minisign_public_key(config.update.public_key);
  if (!key.ok()) return key.failure();
  return config;
}

std::filesystem::path default_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".local" / "share" / kAppIdentifier;
  return {};
}

namespace {

struct ConfigJob {
  std::optional<Outcome<AppConfig>> result;
};

void* create_on_thread(void* raw) {
  auto* job = static_cast<ConfigJob*>(raw);
  job->result.emplace(create_app_config());
  return nullptr;
}

}  // namespace

AppConfig create_app_config_on_its_own_thread() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, create_on_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.result || !job.result->ok()) {
    std::fprintf(stderr, "The generated application context failed during its creation: %s\n",
                 job.result ? job.result->error().c_str() : "no result");
    std::exit(101);
  }
  return std::move(*job.result).value();
}

}  // namespace korvex
