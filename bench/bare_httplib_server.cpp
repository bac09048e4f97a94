// The yardstick for the web server's figures: cpp-httplib answering a fixed text, with
// the same worker count, keep-alive limits and Nagle setting as ours but nothing else.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100);
  server.set_keep_alive_timeout(5);
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(["[12:00:00] [Web Server] Local access at http://127.0.0.1:8321"])", "application/json");
  });
  return server.listen("127.0.0.1", std::atoi(argv[1])) ? 0 : 1;
}
