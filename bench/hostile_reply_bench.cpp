// Replies that never end, against the HTTP client: how long each call takes, what it
// answers, and how far the process's resident size peaks above where it stood (goal: a
// few MiB at most, however long the reply would go on), plain and over TLS.
//   bench_hostile_reply [time-limit-ms]   (5000 by default)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "fakes/endless_replies.hpp"
#include "fakes/test_ca.hpp"
#include "fakes/tls_front.hpp"
#include "platform/memory.hpp"
#include "support/test_support.hpp"

namespace {

long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvex;
  using namespace korvex::testing;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::chrono::milliseconds limit(argc > 1 ? std::atoi(argv[1]) : 5000);
  TempDir dir;
  TestCa ca("bench", dir.path());
  setenv("SSL_CERT_FILE", ca.cert_file().c_str(), 1);
  const CertFiles identity = ca.issue({});

  for (const EndlessReply& c : endless_replies(limit)) {
    for (const bool tls : {false, true}) {
      LoopbackServer server(serve_endlessly(c));
      std::unique_ptr<TlsFront> front;
      if (tls) front = std::make_unique<TlsFront>(identity, server.port());
      HttpRequest request;
      request.url = (tls ? front->url() : "http://127.0.0.1:" + std::to_string(server.port())) + "/r";
      release_free_memory();
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
      const long before = status_kib("VmRSS:");
      const auto start = std::chrono::steady_clock::now();
      Outcome<HttpReply> reply = HttpsClient::build(c.limit, c.scope)->send(request);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      const long peak = status_kib("VmHWM:") - before;
      const std::string answer = reply.ok() ? "status " + std::to_string(reply->status) : reply.error();
      std::printf("%-48s %-5s limit %6lld ms: %7.0f ms, peak RSS %+6ld KiB, %s\n", c.what.c_str(), tls ? "TLS" : "plain",
                  static_cast<long long>(c.limit.count()), ms, peak, answer.c_str());
    }
  }
  return 0;
}
