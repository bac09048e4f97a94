// The web server of a running korvex-pro-testing, through real connections.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "common/json.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/http_test_support.hpp"

namespace korvex {
namespace {

using testing::basic_auth;
using testing::http_request;
using testing::RawReply;
using testing::ServerProcess;

using testing::kPassword;
// These names must match files among the embedded assets.
const std::string kJs = "/assets/index-BcTaItXg.js";
const std::string kCss = "/assets/index-xk7bNPxE.css";

// The expected body for a stored file is taken straight from the embedded bytes.
std::string asset_bytes(const std::string& path) { return std::string(lookup_embedded_asset(path)->bytes); }

class WebServerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The password is set by a separate --set-web-password process before the server starts, so
    // the server finds it.
    ASSERT_EQ(set_password(kPassword), 0);
    start();
  }

  int set_password(const std::string& password) {
    // The password is fed on standard input, ending with a newline.
    ServerProcess setter(dir_.path(), port_, {"--set-web-password"}, password + "\n");
    return setter.wait_exit();
  }

  void start() {
    server_ = std::make_unique<ServerProcess>(dir_.path(), port_);
    // Each test waits until the port accepts connections.
    ASSERT_TRUE(testing::wait_until_listening(port_));
  }

  RawReply send(const std::string& request, bool head = false) const {
    // head is passed on for HEAD requests, whose replies carry no body in HTTP.
    return testing::raw_exchange(port_, request, head);
  }
  /// A command call as the page makes it.
  RawReply call(const std::string& target, const std::string& body = "{}",
                const std::string& content_type = "application/json") const {
    return send(http_request("POST", target,
                             {{"Authorization", basic_auth("page", kPassword)}, {"Content-Type", content_type}}, body));
  }
  RawReply get(const std::string& target, const std::string& method = "GET") const {
    return send(http_request(method, target, {{"Authorization", basic_auth("page", kPassword)}}), method == "HEAD");
  }

  testing::TempDir dir_;
  int port_ = testing::free_port();
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(WebServerProcess, AskForThePasswordOnEverythingButPreflights) {
  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> authorization;
    int status;
  };
  // Any user name is accepted, including an empty one.
  const std::string right = basic_auth("anyone", kPassword);
  const Case cases[] = {
      {"GET", "/", std::nullopt, 401},
      {"GET", kJs, std::nullopt, 401},
      {"POST", "/api/get_bot_log", std::nullopt, 401},
      {"GET", "/", basic_auth("anyone", "wrong password!"), 401},
      {"POST", "/api/get_bot_log", basic_auth("anyone", kPassword + "x"), 401},
      {"GET", "/", "Bearer " + right.substr(6), 401},
      {"GET", "/", "Basic not-base64", 401},
      {"GET", "/", right, 200},
      {"GET", "/", basic_auth("", kPassword), 200},
      {"POST", "/api/get_bot_log", right, 200},
      {"OPTIONS", "/api/update_strategy_settings", std::nullopt, 200},
      {"OPTIONS", "/", basic_auth("anyone", "wrong password!"), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    // Every case sends a body that would change the settings, so the check after the loop can see
    // whether any refused or preflight request ran a command.
    RawReply reply = send(http_request(c.method, c.target, headers, std::string(R"({"settings":{"a":1}})")));
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 401) {
      // Refusals carry the Basic challenge, with a charset, and no HTML page.
      EXPECT_EQ(reply.header("WWW-Authenticate"), "Basic realm=\"Korvex Pro\", charset=\"UTF-8\"");
      EXPECT_EQ(reply.body.find("<html"), std::string::npos);
    }
    // Preflights are answered without checking the password: CORS headers, no Content-Type and an
    // empty body.
    if (c.method == "OPTIONS") {
      EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), "POST, GET, OPTIONS");
      EXPECT_EQ(reply.header("Access-Control-Allow-Headers"), "Content-Type");
      EXPECT_EQ(reply.header("Content-Type"), std::nullopt);
      EXPECT_EQ(reply.body, "");
    }
  }
  // Neither the refused calls nor the preflight ran the command.
  EXPECT_NE(call("/api/get_strategy_settings").body, R"({"a":1})");
  // Nothing secret reaches the log.
  std::string log = call("/api/get_bot_log").body + server_->standard_error();
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find(right.substr(6)), std::string::npos);
  EXPECT_EQ(log.find("web password is set"), std::string::npos);
}

TEST_F(WebServerProcess, ServeStoredFilesAndFallBackToThePage) {
  struct Case {
    std::string method;
    std::string target;
    std::string content_type;
    std::string file;
  };
  // Stored files match only by exact, case-sensitive path, with a backslash treated as a
  // separator. A query string, a percent-encoded slash, an unknown path or an upper-case "/API/"
  // falls back to index.html. Any method outside the command prefix gets the file, including a
  // lower-case "get".
  const Case cases[] = {
      {"GET", "/", "text/html", "index.html"},
      {"GET", "/index.html", "text/html", "index.html"},
      {"GET", kJs, "application/javascript", kJs.substr(1)},
      {"GET", kCss, "text/css", kCss.substr(1)},
      {"GET", "/assets\\index-xk7bNPxE.css", "text/css", kCss.substr(1)},
      {"GET", kJs + "?v=2", "text/html", "index.html"},
      {"GET", "/assets%2Findex-xk7bNPxE.css", "text/html", "index.html"},
      {"GET", "/favicon.ico", "text/html", "index.html"},
      {"GET", "/INDEX.HTML", "text/html", "index.html"},
      {"GET", "/API/get_bot_log", "text/html", "index.html"},
      {"GET", "/apifoo", "text/html", "index.html"},
      {"GET", "/api", "text/html", "index.html"},
      {"DELETE", "/", "text/html", "index.html"},
      {"PUT", "/", "text/html", "index.html"},
      {"TRACE", kCss, "text/css", kCss.substr(1)},
      {"FOO", "/", "text/html", "index.html"},
      {"get", kCss, "text/css", kCss.substr(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RawReply reply = get(c.target, c.method);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), c.content_type);
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(reply.body, asset_bytes(c.file));
  }
  // HEAD on the page gives the page's status and type.
  RawReply head = get("/", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/html");
  // The upper-case command prefix was served as a file, not dispatched.
  EXPECT_EQ(call("/api/get_bot_log").body.find("Unknown command"), std::string::npos);
}

TEST_F(WebServerProcess, DispatchTheRawTargetAfterTheCommandPrefix) {
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string reply;
  };
  // Everything after "/api/" is taken as the command name as it stands: the query is not cut off
  // and nothing is percent-decoded. Errors come back as 500 plain text. A body that is not a JSON
  // object gives "Missing settings". A byte that is not valid UTF-8 in a saved string comes back
  // replaced. A fresh home has no API keys.
  const Case cases[] = {
      {"/api/get_bot_log?since=1", "{}", 500, "Unknown command: get_bot_log?since=1"},
      {"/api/get%5Fbot%5Flog", "{}", 500, "Unknown command: get%5Fbot%5Flog"},
      {"/api/", "{}", 500, "Unknown command: "},
      {"/api/refresh_universe", "{}", 500, "Unknown command: refresh_universe"},
      {"/api/update_strategy_settings", "", 500, "Missing settings"},
      {"/api/update_strategy_settings", "{not json", 500, "Missing settings"},
      {"/api/update_strategy_settings", "[1,2]", 500, "Missing settings"},
      {"/api/update_strategy_settings", "{\"settings\":\"a\xFF" "b\"}", 200, "Strategy settings saved"},
      {"/api/get_strategy_settings", "", 200, "\"a\xEF\xBF\xBD" "b\""},
      {"/api/check_api_keys", "{}", 200, "false"},
      {"/api/get_api_keys", "{}", 200, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    RawReply reply = call(c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
    EXPECT_EQ(reply.header("Content-Type"), c.status == 200 ? "application/json" : "text/plain; charset=UTF-8");
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
  }
  // The page's own log: a JSON array of texts, the local-access line first.
  Json log = Json::parse(call("/api/get_bot_log").body);
  ASSERT_FALSE(log.empty());
  // The first log line gives the local address, including this port.
  EXPECT_NE(log[0].get<std::string>().find("[Web Server] Local access at http://"), std::string::npos);
  EXPECT_NE(log[0].get<std::string>().find(":" + std::to_string(port_)), std::string::npos);
}

TEST_F(WebServerProcess, RunCommandsOnlyForJsonPostsOfBoundedSize) {
  const std::string auth = basic_auth("page", kPassword);
  struct Case {
    std::string request;
    int status;
  };
  const std::size_t limit = 1024 * 1024;
  // The 13-byte {"settings":" prefix, the 2-byte "} suffix and limit−16 x's make limit−1 bytes.
  // One extra space brings the body to exactly 1,048,576 bytes, which is accepted. Two spaces are
  // one byte over and get 413.
  std::string at_limit = R"({"settings":")" + std::string(limit - 16, 'x') + R"("})";
  // Only a POST may reach a command (405 otherwise), and only with a JSON Content-Type, parameters
  // allowed (415 otherwise). An oversized Content-Length is refused (413) before any body arrives.
  // Chunks adding up to more than the limit (0x100000 + 16 bytes) are refused too. A malformed
  // request line gets 400.
  const Case cases[] = {
      {http_request("GET", "/api/get_bot_log", {{"Authorization", auth}}), 405},
      {http_request("PUT", "/api/get_bot_log", {{"Authorization", auth}, {"Content-Type", "application/json"}}, "{}"), 405},
      {http_request("TRACE", "/api/get_bot_log", {{"Authorization", auth}}), 405},
      {http_request("POST", "/api/get_bot_log", {{"Authorization", auth}}, "{}"), 415},
      {http_request("POST", "/api/get_bot_log", {{"Authorization", auth}, {"Content-Type", "text/plain"}}, "{}"), 415},
      {http_request("POST", "/api/panic_sell",
                    {{"Authorization", auth}, {"Content-Type", "application/x-www-form-urlencoded"}}, "a=1"),
       415},
      {http_request("POST", "/api/get_bot_log",
                    {{"Authorization", auth}, {"Content-Type", "application/json; charset=utf-8"}}, "{}"),
       200},
      {http_request("POST", "/api/update_strategy_settings", {{"Authorization", auth}, {"Content-Type", "application/json"}},
                    at_limit + " "),
       200},
      {http_request("POST", "/api/update_strategy_settings", {{"Authorization", auth}, {"Content-Type", "application/json"}},
                    at_limit + "  "),
       413},
      {http_request("POST", "/api/get_bot_log",
                    {{"Authorization", auth}, {"Content-Type", "application/json"}, {"Content-Length", "99999999999"}}),
       413},
      {http_request("POST", "/api/get_bot_log",
                    {{"Authorization", auth}, {"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}}) +
           "100000\r\n" + std::string(0x100000, ' ') + "\r\n10\r\n" + std::string(16, ' ') + "\r\n0\r\n\r\n",
       413},
      {"G(T / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    RawReply reply = send(c.request);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 405) {
      EXPECT_EQ(reply.header("Allow"), "POST, OPTIONS");
    }
  }
  // After all these, a normal call is still served.
  EXPECT_EQ(call("/api/get_bot_log").status, 200);
}

TEST_F(WebServerProcess, SurvivesTruncatedAndStalledClients) {
  // A body announced longer than sent, then the client leaves.
  int truncated = testing::connect_loopback(port_);
  // The body is announced as 100 bytes but fewer are sent. The write side is then closed, so the
  // server must end the exchange instead of waiting.
  ASSERT_TRUE(testing::send_all(
      truncated, http_request("POST", "/api/update_strategy_settings",
                              {{"Authorization", basic_auth("page", kPassword)}, {"Content-Type", "application/json"},
                               {"Content-Length", "100"}}) +
                     R"({"settings")"));
  ::shutdown(truncated, SHUT_WR);
  testing::read_reply(truncated);
  ::close(truncated);

  // A client that stops half-way through its headers holds up no one, and is cut off.
  int stalled = testing::connect_loopback(port_);
  ASSERT_TRUE(testing::send_all(stalled, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthor"));
  // A half-sent request on another connection does not delay this one.
  EXPECT_EQ(call("/api/get_bot_log").status, 200);
  // The server gives up on it at its own 10 s deadline, well within our receive limit.
  EXPECT_EQ(testing::read_reply(stalled).status, 400);
  ::close(stalled);
  EXPECT_EQ(get("/").status, 200);
}

TEST_F(WebServerProcess, TakesANewPasswordWhileRunning) {
  ASSERT_EQ(get("/").status, 200);
  const std::string next = "a different passphrase";
  ASSERT_EQ(set_password(next), 0);
  // A password set by another process while the server runs takes effect at once: the old one is
  // refused.
  EXPECT_EQ(get("/").status, 401);
  EXPECT_EQ(send(http_request("GET", "/", {{"Authorization", basic_auth("u", next)}})).status, 200);
}

TEST_F(WebServerProcess, ASecondInstanceCannotTakeThePort) {
  testing::TempDir other_home;
  ServerProcess second(other_home.path(), port_);
  // A second instance in another home, on the same port, logs the clash and never prints a
  // local-access line. The first instance keeps serving.
  EXPECT_TRUE(second.wait_for_error_text("Web server failed to start: Address already in use"));
  EXPECT_EQ(second.standard_error().find("Local access"), std::string::npos);
  EXPECT_EQ(get("/").status, 200);
  EXPECT_EQ(second.terminate(), 0);
  EXPECT_EQ(get("/").status, 200);
}

TEST_F(WebServerProcess, EndsOnSigtermWithItsSettingsSaved) {
  // A setting changed through a command must survive SIGTERM. It is read back from
  // credentials.json, and the port is closed after the exit.
  ASSERT_EQ(call("/api/set_active_exchange", R"({"exchangeId":"kraken"})").status, 200);
  EXPECT_EQ(server_->terminate(), 0);
  Json settings = Json::parse(testing::read_file(dir_.path() / "com.korvex.pro" / "credentials.json"));
  EXPECT_EQ(settings["active_exchange"], "kraken");
  EXPECT_EQ(testing::connect_loopback(port_), -1);
}

TEST_F(WebServerProcess, TheWindowRoleFindsTheRunningInstance) {
  testing::TempDir window_home;
  // Empty arguments run the window role. It prints the running instance's address and exits 0.
  ServerProcess window(window_home.path(), port_, {});
  EXPECT_EQ(window.wait_exit(), 0);
  EXPECT_NE(window.standard_output().find("http://127.0.0.1:" + std::to_string(port_) + "/"), std::string::npos);
  // A 401 answer counts as a running instance: nothing else was started.
  EXPECT_TRUE(testing::daemons_of(window_home.path()).empty());
}

TEST(WebServerWithoutPassword, RefusesEverythingAndSaysHowToSetOne) {
  testing::TempDir home;
  int port = testing::free_port();
  // A fresh home has no password file.
  ServerProcess server(home.path(), port);
  ASSERT_TRUE(testing::wait_until_listening(port));
  const std::string guess = basic_auth("u", kPassword);
  for (const std::string& request :
       {http_request("GET", "/"), http_request("GET", "/", {{"Authorization", guess}}),
        http_request("POST", "/api/get_bot_log", {{"Authorization", guess}, {"Content-Type", "application/json"}}, "{}")}) {
    // Every request is refused, even one with a guessed password, while the preflight still gets
    // 200.
    EXPECT_EQ(testing::raw_exchange(port, request).status, 401);
  }
  EXPECT_EQ(testing::raw_exchange(port, http_request("OPTIONS", "/api/get_bot_log")).status, 200);
  EXPECT_EQ(server.terminate(), 0);
  std::string log = server.standard_error();
  const std::string hint = "Run korvex-pro --set-web-password on this machine to set one.";
  ASSERT_NE(log.find(hint), std::string::npos);
  // A second search, starting after the first match, shows the hint is printed only once.
  EXPECT_EQ(log.find(hint, log.find(hint) + 1), std::string::npos);
}

TEST(WebPasswordCommand, RefusesShortPasswordsAndKeepsTheFilePrivate) {
  testing::TempDir home;
  const std::filesystem::path file = home.path() / "com.korvex.pro" / "web_password.json";
  // Short input makes the command exit 1 with the length message, and no file is created.
  ServerProcess short_one(home.path(), 1, {"--set-web-password"}, "too short\n");
  EXPECT_EQ(short_one.wait_exit(), 1);
  EXPECT_NE(short_one.standard_error().find("at least 12 characters"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(file));

  // Empty input also exits 1 without creating a file.
  ServerProcess nothing(home.path(), 1, {"--set-web-password"}, "");
  EXPECT_EQ(nothing.wait_exit(), 1);
  EXPECT_FALSE(std::filesystem::exists(file));

  ServerProcess good(home.path(), 1, {"--set-web-password"}, kPassword + "\r\n");
  EXPECT_EQ(good.wait_exit(), 0);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The file is 0600, and the password appears neither in the file nor on standard error.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::read_file(file).find(kPassword), std::string::npos);
  EXPECT_EQ(good.standard_error().find(kPassword), std::string::npos);
}

TEST(WindowRole, StartsABackgroundInstanceWhenNoneAnswers) {
  testing::TempDir home;
  int port = testing::free_port();
  // With nothing answering on the port, the window role starts one background instance and exits
  // 0.
  ServerProcess window(home.path(), port, {});
  EXPECT_EQ(window.wait_exit(), 0);
  // The background instance it started runs detached; it is ended here whatever happens.
  struct EndStarted {
    std::filesystem::path home;
    // The destructor runs on every way out of the test body, so the started instances are always
    // sent SIGTERM.
    ~EndStarted() {
      for (pid_t pid : testing::daemons_of(home)) ::kill(pid, SIGTERM);
    }
  } end_started{home.path()};
  EXPECT_EQ(testing::daemons_of(home.path()).size(), 1u);
  EXPECT_TRUE(testing::wait_until_listening(port));
  // The new home has no password, so the started instance answers 401.
  EXPECT_EQ(testing::raw_exchange(port, http_request("GET", "/")).status, 401);
}

}  // namespace
}  // namespace korvex
