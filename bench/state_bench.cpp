#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "state/app_context.hpp"
#include "state/process_state.hpp"
#include "state/settings_store.hpp"

namespace korvex {
namespace {

namespace fs = std::filesystem;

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
  std::string pattern = (fs::temp_directory_path() / "korvex-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path dir = pattern;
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

}  // namespace
}  // namespace korvex
