// The AI chat of a running korvex-pro-testing, whose AI address comes from
// KORVEX_TEST_AI_ENDPOINT, against the fake AI service.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "common/json.hpp"
#include "fakes/fake_ai.hpp"
#include "shell/http_test_support.hpp"

namespace korvex {
namespace {

using testing::basic_auth;
using testing::FakeAi;
using testing::http_request;
using testing::ServerProcess;

TEST(ChatAiProcess, TheTestingProgramAsksTheAiServiceItIsPointedAt) {
  const std::string password = "correct horse battery";
  testing::TempDir dir;
  const int port = testing::free_port();
  FakeAi ai;
  ai.enqueue(FakeAi::completion("Hold for now."));
  {
    ServerProcess setter(dir.path(), port, {"--set-web-password"}, password + "\n");
    ASSERT_EQ(setter.wait_exit(), 0);
  }
  // The program inherits this process's environment.
  ASSERT_EQ(setenv("KORVEX_TEST_AI_ENDPOINT", ai.url().c_str(), 1), 0);
  ServerProcess server(dir.path(), port);
  unsetenv("KORVEX_TEST_AI_ENDPOINT");
  ASSERT_TRUE(testing::wait_until_listening(port));

  auto call = [&](const std::string& body) {
    return testing::raw_exchange(
        port, http_request("POST", "/api/chat_ai",
                           {{"Authorization", basic_auth("page", password)}, {"Content-Type", "application/json"}},
                           body));
  };
  testing::RawReply answered = call(R"({"message":"What now?"})");
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, "Hold for now.");
  testing::RawReply missing = call("{}");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "Missing message");

  std::vector<testing::RecordedRequest> seen = ai.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer MOCK_KEY");
  EXPECT_EQ(Json::parse(seen[0].body)["messages"][1]["content"], "What now?");
}

}  // namespace
}  // namespace korvex
