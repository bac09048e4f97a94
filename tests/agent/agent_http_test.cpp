// The agent reached over HTTP, through the real web server on a loopback port: bodies
// of any size and bytes reach one of its outcomes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "agent/agent.hpp"
#include "engine/scan_fixture.hpp"
#include "shell/http_test_support.hpp"
#include "shell/web_password.hpp"
#include "shell/web_server.hpp"

namespace korvex::testing {
namespace {

// Stored as the web password in SetUp and sent in every request's basic authorization, so the two
// agree.
const std::string kPassword = "correct horse battery";

class AgentOverHttp : public ScanTest {
 protected:
  // Gives the agent an empty account and market, an exchange that accepts orders, and a chat that
  // answers every request with one fixed text. It then binds the server to a system-chosen
  // loopback port (port 0) and serves on a separate thread. listen must succeed before that thread
  // starts.
  void SetUp() override {
    ScanTest::SetUp();
    ASSERT_TRUE(store_web_password(dir.path(), kPassword).ok());
    balances(Json::array());
    universe(Json::array());
    accept_orders();
    ai.set_default(FakeAi::completion("From the chat"));
    WebServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<WebServer>(ctx, std::move(options));
    ASSERT_TRUE(server_->listen().ok());
    serving_ = std::thread([this] { server_->serve(); });
  }

  // The server is stopped before the join so that serve can return. Both steps are guarded because
  // a failed ASSERT in SetUp may leave either unset.
  void TearDown() override {
    if (server_) server_->stop();
    if (serving_.joinable()) serving_.join();
  }

  // Posts one body to the agent endpoint on the port actually bound and returns the raw reply;
  // Connection: close asks the server to end the connection after that one reply.
  RawReply agent(const std::string& body) {
    return raw_exchange(server_->port(),
                        http_request("POST", "/api/agent_execute",
                                     {{"Authorization", basic_auth("u", kPassword)},
                                      {"Content-Type", "application/json"},
                                      {"Connection", "close"}},
                                     body));
  }

  std::unique_ptr<WebServer> server_;
  std::thread serving_;
};

TEST_F(AgentOverHttp, InvalidUtf8ReadsAsReplacementCharacters) {
  // \xC3 opens a two-byte UTF-8 sequence that the closing quote cuts short. The valid words still
  // place the order, and the logged command shows the byte as U+FFFD.
  RawReply reply = agent("{\"message\":\"buy SOL 20 \xC3\"}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "Order buy SOL-USDT sz=20");
  EXPECT_EQ(order_bodies(), std::vector<std::string>{
                                R"({"side":"buy","instId":"SOL-USDT","tdMode":"cash","ordType":"market","sz":"20","tgtCcy":"quote_ccy"})"});
  ASSERT_FALSE(logged().empty());
  EXPECT_EQ(logged()[0], "Agent command: buy SOL 20 \uFFFD");

  // In the instrument word, the replacement is upper-cased with the rest and sent as it is.
  fake.clear_requests();
  // \xF0\x9F is a cut-off four-byte lead, and the reply shows it as a single replacement
  // character.
  reply = agent("{\"message\":\"sell \xF0\x9F-usdt 1\"}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "Order sell \uFFFD-USDT sz=1");
}

TEST_F(AgentOverHttp, AHundredKilobyteMessageReachesTheChatWhole) {
  // An over-100 KiB word and an ideographic space name no coin, so the text goes to the chat
  // unchanged as the user message (index 1 of messages).
  const std::string message = "buy " + std::string(100 * 1024, 'x') + "\u3000SOL?";
  RawReply reply = agent(to_json_text(Json{{"message", message}}));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "From the chat");
  ASSERT_EQ(ai.requests().size(), 1u);
  EXPECT_EQ(Json::parse(ai.requests()[0].body).at("messages").at(1).at("content"), message);
  EXPECT_TRUE(order_bodies().empty());
}

TEST_F(AgentOverHttp, MissingOrMistypedMessage) {
  // An empty object, a numeric message, invalid JSON and a key differing only in case all get the
  // same 500 before the agent logs or calls the exchange.
  for (const std::string& body : {std::string("{}"), std::string(R"({"message":5})"), std::string("not json"),
                                  std::string(R"({"Message":"hello"})")}) {
    SCOPED_TRACE(body);
    RawReply reply = agent(body);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "Missing message");
  }
  EXPECT_TRUE(logged().empty());
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace korvex::testing
