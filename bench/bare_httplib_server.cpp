// The yardstick for the web server's figures: cpp-httplib answering fixed bytes, with
// the same worker count, keep-alive limits and Nagle setting as ours but nothing else.
//   bare_httplib_server PORT [BODY-FILE [HEADER-FILE]]
// Answers GET / and POST /api/get_bot_log alike with the body file's bytes (a short
// JSON text without one) and, from the header file, one "Name: value" a line (its
// Content-Type becomes the body's type), so that it can send what another server sends.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [BODY-FILE [HEADER-FILE]]\n", argv[0]);
    return 2;
  }
  std::string body = R"(["[12:00:00] [Web Server] Local access at http://127.0.0.1:8321"])";
  if (argc > 2) {
    std::ifstream in(argv[2], std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  if (argc > 3) {
    std::ifstream in(argv[3]);
    for (std::string line; std::getline(in, line);) {
      const auto colon = line.find(": ");
      if (colon == std::string::npos) continue;
      if (line.compare(0, colon, "Content-Type") == 0) {
        content_type = line.substr(colon + 2);
      } else {
        headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      }
    }
  }
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100);
  server.set_keep_alive_timeout(5);
  const auto answer = [&](const httplib::Request&, httplib::Response& res) {
    for (const auto& [name, value] : headers) res.set_header(name, value);
    res.set_content(body, content_type);
  };
  server.Get("/", answer);
  server.Post("/api/get_bot_log", answer);
  return server.listen("127.0.0.1", std::atoi(argv[1])) ? 0 : 1;
}
