// The window process and the background process each hold their own sets and both
// rewrite the same stored lists: a coin one of them lists, locks or unlocks must stay so
// whatever the other writes later.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "state/bot_purchased.hpp"
#include "state/trade_restrictions.hpp"
#include "support/test_support.hpp"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Step = std::function<std::string(AppContext&)>;

Strings sorted(Strings coins) {
  std::sort(coins.begin(), coins.end());
  return coins;
}

std::string joined(const Strings& coins) {
  std::string out;
  for (const std::string& coin : coins) out += (out.empty() ? "" : ",") + coin;
  return out;
}

/// One process of the program over the settings folder: it runs the steps it is told
/// to, one at a time, and answers what each step said.
class Role {
 public:
  Role(const fs::path& folder, std::vector<Step> steps) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      AppContext ctx(folder);
      char index = 0;
      while (::read(to_child[0], &index, 1) == 1) {
        std::string said = steps.at(static_cast<std::size_t>(index))(ctx);
        said += '\n';
        (void)!::write(from_child[1], said.data(), said.size());
      }
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
  }
  ~Role() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  void start(int step) {
    const char index = static_cast<char>(step);
    ASSERT_EQ(::write(to_, &index, 1), 1);
  }
  std::string finish() {
    std::string said;
    char c = 0;
    while (::read(from_, &c, 1) == 1 && c != '\n') said += c;
    return said;
  }
  std::string run(int step) {
    start(step);
    return finish();
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

Step each(std::function<void(AppContext&)> action) {
  return [action](AppContext& ctx) {
    action(ctx);
    return std::string("done");
  };
}

std::string restricted(AppContext& ctx) { return joined(get_restricted_coins(ctx).value()); }

Strings stored_coins(const Json& file, const std::string& key) {
  const Json& value = file.at(key);
  return sorted(value.is_string() ? Json::parse(value.get<std::string>()).get<Strings>() : value.get<Strings>());
}

TEST(CoinListsTwoProcesses, NeitherProcessUndoesTheOthersChanges) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "com.korvex.pro";
  fs::create_directories(folder);
  // Locked in an earlier run.
  testing::write_file(folder / "credentials.json", R"({"full_lock_assets": ["OLD"]})");

  Role window(folder, {
      // A toggle before any load.
      each([](AppContext& ctx) { (void)toggle_trail_lock(ctx, "sol"); }),
      each([](AppContext& ctx) {
        load_do_not_trade(ctx);
        add_to_do_not_trade(ctx, "BBB-USDT");
        add_bot_purchased(ctx, "X");
      }),
      [](AppContext& ctx) {
        (void)remove_restricted_coin(ctx, "AAA");
        return toggle_full_lock(ctx, "OLD").value();
      },
      each([](AppContext& ctx) {
        for (int i = 0; i < 30; ++i) {
          add_to_do_not_trade(ctx, "W" + std::to_string(i) + "-USDT");
          (void)toggle_full_lock(ctx, "WL" + std::to_string(i));
        }
      }),
      restricted,
  });
  Role background(folder, {
      each([](AppContext& ctx) {
        load_do_not_trade(ctx);
        add_to_do_not_trade(ctx, "AAA-USDT");
        add_bot_purchased(ctx, "Y");
      }),
      [](AppContext& ctx) { return toggle_full_lock(ctx, "eth").value(); },
      each([](AppContext& ctx) {
        // Its own set still holds AAA, which the window has since removed.
        add_to_do_not_trade(ctx, "CCC-USDT");
        (void)toggle_trail_lock(ctx, "ADA");
      }),
      each([](AppContext& ctx) {
        for (int i = 0; i < 30; ++i) {
          add_to_do_not_trade(ctx, "B" + std::to_string(i) + "-USDT");
          (void)toggle_trail_lock(ctx, "BL" + std::to_string(i));
        }
      }),
      restricted,
  });

  EXPECT_EQ(window.run(0), "done");
  EXPECT_EQ(background.run(0), "done");
  EXPECT_EQ(window.run(1), "done");
  EXPECT_EQ(background.run(1), "full_locked");
  // The window took OLD in from the file at its first toggle, so this unlocks it.
  EXPECT_EQ(window.run(2), "unlocked");
  EXPECT_EQ(background.run(2), "done");
  // Both at once.
  window.start(3);
  background.start(3);
  EXPECT_EQ(window.finish(), "done");
  EXPECT_EQ(background.finish(), "done");

  Strings listed{"BBB", "CCC"};
  Strings full{"ETH"};
  Strings trail{"ADA", "SOL"};
  for (int i = 0; i < 30; ++i) {
    listed.push_back("W" + std::to_string(i));
    listed.push_back("B" + std::to_string(i));
    full.push_back("WL" + std::to_string(i));
    trail.push_back("BL" + std::to_string(i));
  }
  const Json file = Json::parse(testing::read_file(folder / "credentials.json"));
  EXPECT_EQ(stored_coins(file, "restricted_coins"), sorted(listed));
  EXPECT_EQ(stored_coins(file, "full_lock_assets"), sorted(full));
  EXPECT_EQ(stored_coins(file, "trail_lock_assets"), sorted(trail));
  EXPECT_EQ(Json::parse(file.at("bot_purchased").get<std::string>()), Json::array({"Y", "X"}));

  // Each process's own set took in the other's coins whenever it wrote the list.
  const std::string window_set = window.run(4);
  EXPECT_NE(window_set.find("CCC"), std::string::npos) << window_set;
  const std::string background_set = background.run(4);
  EXPECT_NE(background_set.find("BBB"), std::string::npos) << background_set;
}

}  // namespace
}  // namespace korvex
