/*
 * Runs the korvex-fake-ai program as its own process and drives chat_ai against it over real HTTP
 * on loopback. The program prints its port on its first line, and the context's AI endpoint is
 * pointed there. The test checks that only the key given on the command line is accepted. It then
 * queues scripted replies through the program's enqueue route and reads back every request the
 * program recorded.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "ai/chat.hpp"
#include "fakes/fake_program.hpp"
#include "platform/https_client.hpp"
#include "state/key_commands.hpp"
#include "support/test_support.hpp"

namespace korvex::testing {
namespace {

Outcome<HttpReply> post(const std::string& url, const std::string& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = body;
  request.headers = {{"Content-Type", "application/json"}};
  // value() expects the client to build; the 5 s limit bounds each control call.
  return HttpsClient::build(std::chrono::seconds(5)).value().send(request);
}

TEST(FakeAiProgram, ChecksTheKeyAndTakesScriptsOverHttp) {
  FakeProgram program(KORVEX_BINARY_DIR, "korvex-fake-ai", {"--api-key", "sk-e2e", "--latency-ms", "1"});
  int port = 0;
  ASSERT_EQ(std::sscanf(program.first_line().c_str(), "port=%d", &port), 1) << program.first_line();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  TempDir dir;
  AppContext ctx(dir.path());
  ctx.endpoints.ai = origin;

  Outcome<std::string> refused = chat_ai(ctx, "hi");  // MOCK_KEY is not the key it knows
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "OpenRouter error: status 401 Unauthorized");

  ASSERT_TRUE(save_openrouter_key(ctx, "sk-e2e").ok());
  // With the right key and nothing queued, the program answers "NONE".
  EXPECT_EQ(chat_ai(ctx, "hi").value_or("failed"), "NONE");

  // The path query is the percent-encoded completions path, so the queued scripts answer that
  // route.
  const std::string script = origin + "/__fake/enqueue?path=%2Fapi%2Fv1%2Fchat%2Fcompletions";
  ASSERT_EQ(post(script, R"({"json":{"choices":[{"message":{"content":"SOL-USDT"}}]}})")->status, 200);
  ASSERT_EQ(post(script, R"({"status":503,"content_type":"text/html","body":"<html>down</html>"})")->status, 200);
  // Scripts are used in the order they were queued: the JSON completion first, then the 503 HTML
  // page.
  EXPECT_EQ(chat_ai(ctx, "hi").value_or("failed"), "SOL-USDT");
  EXPECT_EQ(chat_ai(ctx, "hi").error(), "OpenRouter error: status 503 Service Unavailable");

  HttpRequest list;
  list.url = origin + "/__fake/requests";
  Json seen = Json::parse(HttpsClient::build(std::chrono::seconds(5)).value().send(list)->body);
  // Four chat calls were made, the refused one included, and all four are recorded.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1]["target"], "/api/v1/chat/completions");
  EXPECT_EQ(Json::parse(seen[1]["body"].get<std::string>())["messages"][1]["content"], "hi");
}

}  // namespace
}  // namespace korvex::testing
