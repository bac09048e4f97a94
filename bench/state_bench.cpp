#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "state/app_context.hpp"
#include "state/process_state.hpp"
#include "state/secrets.hpp"
#include "state/settings_store.hpp"

namespace korvex {
namespace {

namespace fs = std::filesystem;

/// A new temporary folder, or empty (the benchmark then skips) when none can be made.
fs::path fresh_folder(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "korvex-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    state.SkipWithError("mkdtemp failed");
    return {};
  }
  return pattern;
}

// Four threads appending to one bot log: the cost of its lock under contention.
void BM_AppendBotLog(benchmark::State& state) {
  static AppContext ctx;
  const std::string text = "BUY BTC-USDT 0.0012 @ 64250.5 (score 0.82) thread " + std::to_string(state.thread_index());
  for (auto _ : state) append_bot_log(ctx, text);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendBotLog)->Threads(1)->Threads(4)->UseRealTime();

// One save of a settings file of 50 keys, after one key changed: lock, re-read, merge,
// write a temporary file, fsync, rename and fsync the folder.
void BM_SaveFiftyKeys(benchmark::State& state) {
  const fs::path dir = fresh_folder(state);
  if (dir.empty()) return;
  {
    SettingsStore store(dir / "credentials.json", SettingsStoreOptions{std::chrono::milliseconds(0)});
    for (int i = 0; i < 50; ++i) {
      store.set("key_" + std::to_string(i), "kvxp1:" + std::string(120, static_cast<char>('A' + i % 26)));
    }
    if (!store.save().ok()) state.SkipWithError("first save failed");
    std::int64_t n = 0;
    for (auto _ : state) {
      store.set("key_0", ++n);
      if (!store.save().ok()) {
        state.SkipWithError("save failed");
        break;
      }
    }
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(dir / "credentials.json"));
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_SaveFiftyKeys)->Unit(benchmark::kMicrosecond);

// One reading of a sealed secret, as every signed exchange call does: the key file is
// read and checked, the sealing key comes from this process's memory, AES-GCM opens it.
void BM_ReadStoredSecret(benchmark::State& state) {
  const fs::path dir = fresh_folder(state);
  if (dir.empty()) return;
  {
    SettingsStore store(dir / "credentials.json", SettingsStoreOptions{std::chrono::milliseconds(0)});
    Outcome<std::string> sealed =
        protect_secret(dir, "api_keys", R"({"api_key":"k-0123456789","api_secret":"s-0123456789","passphrase":"p"})");
    if (!sealed.ok()) {
      state.SkipWithError("sealing failed");
    } else {
      store.set("api_keys", sealed.value());
      for (auto _ : state) {
        StoredSecret secret = read_stored_secret(store, "api_keys");
        if (!secret.is_text()) {
          state.SkipWithError("did not open");
          break;
        }
        benchmark::DoNotOptimize(secret.text.data());
      }
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ReadStoredSecret)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvex
