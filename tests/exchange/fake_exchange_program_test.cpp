#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "common/strict_json.hpp"
#include "exchange/balances.hpp"
#include "platform/https_client.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace korvex::testing {
namespace {

// The fake exchange's program as end-to-end tests start it.
class FakeExchangeProgram {
 public:
  explicit FakeExchangeProgram(std::vector<std::string> flags) {
    std::vector<std::string> args{std::string(KORVEX_BINARY_DIR) + "/korvex-fake-exchange"};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    FILE* stream = fdopen(out[0], "r");
    if (stream && std::fscanf(stream, "us_port=%d global_port=%d", &us_port_, &global_port_) != 2) us_port_ = 0;
    if (stream) std::fclose(stream);
  }
  ~FakeExchangeProgram() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  int us_port() const { return us_port_; }
  int global_port() const { return global_port_; }

 private:
  pid_t pid_ = -1;
  int us_port_ = 0;
  int global_port_ = 0;
};

Outcome<HttpReply> call(const std::string& method, const std::string& url, const std::string& body = "") {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.body = body;
  request.headers = {{"Content-Type", "application/json"}};
  return HttpsClient::build(std::chrono::seconds(5)).value().send(request);
}

TEST(FakeExchangeProgram, ChecksSignaturesAndTakesScriptsOverHttp) {
  FakeExchangeProgram program({"--api-key", "k1", "--api-secret", "s1", "--passphrase", "p1", "--latency-ms", "1"});
  ASSERT_GT(program.us_port(), 0);
  ASSERT_GT(program.global_port(), 0);
  TempDir dir;
  AppContext ctx(dir.path());
  ctx.endpoints.us = "http://127.0.0.1:" + std::to_string(program.us_port());

  auto rows = fetch_balances(ctx, ApiKeys{"k1", "s1", "p1"});
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(rows->size(), 2u);
  EXPECT_TRUE(fetch_balances(ctx, ApiKeys{"k1", "wrong", "p1"}).value().empty());

  const std::string control = ctx.endpoints.us + "/__fake/";
  ASSERT_EQ(call("POST", control + "enqueue?venue=us&path=%2Fapi%2Fv5%2Faccount%2Fbalance",
                 R"({"json":{"code":"0","data":[{"details":[{"ccy":"ETH","availBal":"2"}]}]}})")
                ->status,
            200);
  rows = fetch_balances(ctx, ApiKeys{"k1", "s1", "p1"});
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].ccy, "ETH");

  auto seen = parse_json_text(call("GET", control + "requests")->body).value();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["target"], "/api/v5/account/balance");
  EXPECT_EQ(seen[0]["headers"][2][0], "OK-ACCESS-KEY");
}

}  // namespace
}  // namespace korvex::testing
