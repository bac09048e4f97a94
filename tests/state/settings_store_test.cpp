#include "state/settings_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using korvex::testing::read_file;
using korvex::testing::TempDir;
using korvex::testing::write_file;

const SettingsStoreOptions kNoAutosave{std::chrono::milliseconds(0)};

Json file_json(const fs::path& file) { return Json::parse(read_file(file)); }

std::vector<std::string> names_in(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

/// Two processes' copies of one settings file, played by two stores.
struct SettingsStoreMerge : ::testing::Test {
  TempDir dir;
  fs::path file = dir.path() / "credentials.json";
  SettingsStore window{file, kNoAutosave};
  SettingsStore daemon{file, kNoAutosave};
};

TEST_F(SettingsStoreMerge, InterleavedSavesKeepEveryKeyAndHonourRemovals) {
  window.set("api_keys", "k1");
  window.set("cost_overrides", Json{{"BTC", 1.0}});
  ASSERT_TRUE(window.save().ok());

  // The daemon loaded before the window saved; its save must not erase the window's keys.
  EXPECT_FALSE(daemon.has("zzz"));
  daemon.set("bot_purchased", R"(["ETH"])");
  daemon.remove("cost_overrides");
  ASSERT_TRUE(daemon.save().ok());
  EXPECT_EQ(file_json(file), (Json{{"api_keys", "k1"}, {"bot_purchased", R"(["ETH"])"}}));
  EXPECT_EQ(daemon.get("api_keys"), Json("k1"));

  // The window's copy still holds the removed key; saving another key must not bring it back.
  window.set("active_exchange", "okx");
  ASSERT_TRUE(window.save().ok());
  const Json expected{{"active_exchange", "okx"}, {"api_keys", "k1"}, {"bot_purchased", R"(["ETH"])"}};
  EXPECT_EQ(file_json(file), expected);
  EXPECT_FALSE(window.has("cost_overrides"));
  EXPECT_EQ(window.get("bot_purchased"), Json(R"(["ETH"])"));

  daemon.refresh_from_disk();
  EXPECT_EQ(daemon.get("active_exchange"), Json("okx"));

  // A save with nothing unsaved takes in the file as well.
  window.set("onboarding_completed", true);
  ASSERT_TRUE(window.save().ok());
  ASSERT_TRUE(daemon.save().ok());
  EXPECT_EQ(daemon.get("onboarding_completed"), Json(true));
}

TEST_F(SettingsStoreMerge, RefreshKeepsOwnUnsavedChangesOnTop) {
  ASSERT_FALSE(window.has("x"));
  window.set("x", 1);
  window.set("gone", 1);
  window.remove("gone");
  daemon.set("x", 2);
  daemon.set("gone", 2);
  daemon.set("y", 2);
  ASSERT_TRUE(daemon.save().ok());

  window.refresh_from_disk();
  EXPECT_EQ(window.get("x"), Json(1));
  EXPECT_FALSE(window.has("gone"));
  EXPECT_EQ(window.get("y"), Json(2));
  ASSERT_TRUE(window.save().ok());
  EXPECT_EQ(file_json(file), (Json{{"x", 1}, {"y", 2}}));
}

TEST(SettingsStore, WritesNothingUntilSavedAndThenAnIndentedObject) {
  TempDir dir;
  const fs::path folder = dir.path() / "config" / "com.korvex.pro";
  const fs::path file = folder / "credentials.json";
  {
    SettingsStore store(file, kNoAutosave);
    EXPECT_FALSE(store.get("api_keys").has_value());
    store.set("b", Json::array({1, 2}));
    store.set("a", "text");
    EXPECT_EQ(store.get("a"), Json("text"));
    EXPECT_FALSE(fs::exists(dir.path() / "config"));
    ASSERT_TRUE(store.save().ok());
  }
  EXPECT_EQ(read_file(file), "{\n  \"a\": \"text\",\n  \"b\": [\n    1,\n    2\n  ]\n}\n");
  EXPECT_EQ(mode_of(dir.path() / "config"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(folder / "credentials.json.lock"), 0600u);
  EXPECT_EQ(names_in(folder, "credentials.json.tmp").size(), 0u);
}

TEST(SettingsStore, SavingTightensAnOlderFilesMode) {
  TempDir dir;
  const fs::path file = dir.path() / "credentials.json";
  write_file(file, R"({"a":1})");
  ::chmod(file.c_str(), 0644);
  SettingsStore store(file, kNoAutosave);
  store.set("b", 2);
  ASSERT_TRUE(store.save().ok());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(file_json(file), (Json{{"a", 1}, {"b", 2}}));
}

TEST(SettingsStore, DestructionSavesWhatIsUnsaved) {
  TempDir dir;
  const fs::path file = dir.path() / "credentials.json";
  { SettingsStore(file).set("k", "v"); }
  EXPECT_EQ(file_json(file), (Json{{"k", "v"}}));
}

TEST(SettingsStore, UpdateRunsTheChangeAndSaves) {
  TempDir dir;
  const fs::path file = dir.path() / "credentials.json";
  SettingsStore other(file, kNoAutosave);
  other.set("other", 1);
  SettingsStore store(file, kNoAutosave);
  ASSERT_FALSE(store.has("other"));
  ASSERT_TRUE(other.save().ok());
  Status saved = store.update([](SettingsStore::Edit& edit) {
    // The change sees what the other copy saved a moment ago.
    edit.set("seen", edit.get("other").value_or(Json(0)));
    edit.remove("other");
  });
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(file_json(file), (Json{{"seen", 1}}));
}

TEST(SettingsStore, ASaveLeavesAFileAloneThatAlreadyHoldsItsBytes) {
  const std::string as_written = "{\n  \"k\": 1,\n  \"other\": \"x\"\n}\n";
  struct Case {
    const char* what;
    std::string on_disk;
    Json value;
    bool rewritten;
  } cases[] = {
      {"the same value, laid out as a save lays it out", as_written, 1, false},
      {"the same value, laid out by hand", R"({"k":1,"other":"x"})", 1, true},
      {"another value", as_written, 2, true},
  };
  auto inode_of = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path file = dir.path() / "credentials.json";
    write_file(file, c.on_disk);
    {
      SettingsStore store(file, kNoAutosave);
      ASSERT_TRUE(store.has("k"));
      const auto before = inode_of(file);
      store.set("k", c.value);
      ASSERT_TRUE(store.save().ok());
      EXPECT_EQ(inode_of(file) != before, c.rewritten);
      EXPECT_EQ(file_json(file), (Json{{"k", c.value}, {"other", "x"}}));

      // The change counts as saved either way: the other process's later value stays.
      SettingsStore other(file, kNoAutosave);
      other.set("k", 7);
      ASSERT_TRUE(other.save().ok());
    }
    EXPECT_EQ(file_json(file), (Json{{"k", 7}, {"other", "x"}}));
  }
}

struct UnreadableCase {
  const char* name;
  std::string bytes;
};

TEST(SettingsStoreUnreadableFile, StartsEmptyAndIsSetAsideBeforeTheFirstSave) {
  const UnreadableCase cases[] = {
      {"torn object", R"({"api_keys": "kvxp1:AAAA", "cost_ov)"},
      {"array", "[1, 2]"},
      {"string", R"("credentials")"},
      {"null", "null"},
      {"empty", ""},
      {"invalid UTF-8", "{\"a\": \"\xff\xfe\"}"},
      {"binary", std::string("\x00\x01{}", 4)},
      {"trailing garbage", R"({"a":1} x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "credentials.json";
    write_file(file, c.bytes);
    SettingsStore store(file, kNoAutosave);
    EXPECT_FALSE(store.has("api_keys"));
    EXPECT_FALSE(store.get("a").has_value());
    EXPECT_EQ(read_file(file), c.bytes) << "reading must leave the file alone";

    store.set("k", "v");
    ASSERT_TRUE(store.save().ok());
    auto aside = names_in(dir.path(), "credentials.json.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(dir.path() / aside[0]), c.bytes);
    EXPECT_EQ(file_json(file), (Json{{"k", "v"}}));
  }
}

TEST(SettingsStoreUnreadableFile, DamageAfterLoadingKeepsTheCopyAndTheDamagedFile) {
  TempDir dir;
  const fs::path file = dir.path() / "credentials.json";
  write_file(file, R"({"a":1})");
  SettingsStore store(file, kNoAutosave);
  ASSERT_EQ(store.get("a"), Json(1));
  write_file(file, "{garbage");
  store.refresh_from_disk();
  EXPECT_EQ(store.get("a"), Json(1));
  store.set("b", 2);
  ASSERT_TRUE(store.save().ok());
  EXPECT_EQ(file_json(file), (Json{{"a", 1}, {"b", 2}}));
  // A second damage in the same second gets a name of its own.
  write_file(file, "{more garbage");
  store.set("c", 3);
  ASSERT_TRUE(store.save().ok());
  auto aside = names_in(dir.path(), "credentials.json.corrupt-");
  ASSERT_EQ(aside.size(), 2u);
  std::vector<std::string> contents{read_file(dir.path() / aside[0]), read_file(dir.path() / aside[1])};
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"{garbage", "{more garbage"}));
}

TEST(SettingsStoreErrors, FailedSavesNameTheFileAndKeepTheChange) {
  TempDir dir;
  write_file(dir.path() / "plain-file", "x");
  fs::create_directories(dir.path() / "folder" / "credentials.json");
  struct Case {
    fs::path file;
    std::string error;
  } cases[] = {
      {dir.path() / "plain-file" / "app" / "credentials.json",
       "Could not create the settings folder " + (dir.path() / "plain-file" / "app").string() + ": Not a directory"},
      {dir.path() / "folder" / "credentials.json",
       "Could not read the settings file " + (dir.path() / "folder" / "credentials.json").string() +
           ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    SettingsStore store(c.file, kNoAutosave);
    store.set("api_keys", "secret-value-123");
    Status saved = store.save();
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(store.get("api_keys"), Json("secret-value-123"));
    Status updated = store.update([](SettingsStore::Edit& edit) { edit.set("n", 1); });
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error(), c.error);
    EXPECT_EQ(store.get("n"), Json(1));
  }
}

// A writer killed at any moment leaves the old or the new whole file.
TEST(SettingsStoreCrash, WriterKilledMidSaveLeavesAWholeFile) {
  TempDir dir;
  const fs::path file = dir.path() / "credentials.json";
  auto padding = [](std::int64_t n) { return std::string(200000, static_cast<char>('a' + n % 26)); };
  {
    SettingsStore seed(file, kNoAutosave);
    seed.set("n", 0);
    seed.set("pad", padding(0));
    ASSERT_TRUE(seed.save().ok());
  }
  std::int64_t last = 0;
  // Checks one look at the file; answers its counter.
  auto check_whole = [&]() -> std::int64_t {
    Json doc = Json::parse(read_file(file), nullptr, false);
    EXPECT_TRUE(doc.is_object()) << "torn settings file";
    if (!doc.is_object() || !doc.contains("n")) return -1;
    std::int64_t n = doc["n"].get<std::int64_t>();
    EXPECT_EQ(doc["pad"], Json(padding(n)));
    EXPECT_GE(n, last);
    last = std::max(last, n);
    return n;
  };

  for (int round = 0; round < 12; ++round) {
    const std::int64_t before = last;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SettingsStore store(file, kNoAutosave);
      for (;;) {
        (void)store.update([&](SettingsStore::Edit& edit) {
          std::int64_t n = edit.get("n").value_or(Json(0)).get<std::int64_t>() + 1;
          edit.set("n", n);
          edit.set("pad", padding(n));
        });
      }
    }
    // Kill only once the child is saving, a little later each round.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (check_whole() <= before + round && std::chrono::steady_clock::now() < deadline) {
      if (::testing::Test::HasFailure()) break;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_GT(last, before) << "the writer made no progress";
    check_whole();
    if (::testing::Test::HasFailure()) return;
  }

  SettingsStore after(file, kNoAutosave);
  ASSERT_TRUE(after.update([](SettingsStore::Edit& edit) { edit.set("n", edit.get("n")->get<std::int64_t>() + 1); }).ok());
  EXPECT_EQ(file_json(file)["n"], Json(last + 1));
  EXPECT_EQ(names_in(dir.path(), "credentials.json.tmp").size(), 0u) << "stale temporaries are cleared";
}

TEST(SettingsStoreConcurrency, UpdatesFromSeveralThreadsLoseNoIncrement) {
  TempDir dir;
  const fs::path file = dir.path() / "credentials.json";
  SettingsStore store(file);
  // A second copy of the same file stands for the other process.
  SettingsStore other(file, kNoAutosave);
  constexpr int kThreads = 4;
  constexpr int kEach = 40;
  auto increment = [](SettingsStore::Edit& edit) {
    edit.set("counter", edit.get("counter").value_or(Json(0)).get<int>() + 1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SettingsStore& target = t == 0 ? other : store;
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(target.update(increment).ok());
        store.set("thread" + std::to_string(t), i);
        (void)store.get("counter");
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(store.save().ok());
  Json saved = file_json(file);
  EXPECT_EQ(saved["counter"], Json(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(saved["thread" + std::to_string(t)], Json(kEach - 1));
  store.refresh_from_disk();
  EXPECT_EQ(store.get("counter"), Json(kThreads * kEach));
}

TEST(SettingsStoreConcurrency, AutomaticSaveWritesAfterTheLastChange) {
  TempDir dir;
  const fs::path file = dir.path() / "credentials.json";
  SettingsStore store(file);
  for (int i = 0; i <= 20; ++i) store.set("n", i);
  // A slow machine may save an earlier value first; the last one must follow by itself.
  auto last_saved = [&] { return read_file(file); };
  const std::string expected = "{\n  \"n\": 20\n}\n";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (last_saved() != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(last_saved(), expected);
}

}  // namespace
}  // namespace korvex
