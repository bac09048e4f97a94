#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "fakes/loopback_server.hpp"
#include "platform/https_client.hpp"

namespace korvex::testing {

/// A reply that never ends, as a hostile server or a hostile path sends it: `start`, then
/// `unit` over and over.
struct EndlessReply {
  std::string what;
  std::string start;
  std::string unit;
  /// The client's time limit for the request.
  std::chrono::milliseconds limit;
  HttpsClient::LimitScope scope = HttpsClient::LimitScope::each_phase;
  /// What the client answers instead of a reply.
  std::string failure;
};

/// An endless chunk extension, trailer, run of interim replies and header, each bounded
/// by its size, and chunks of framing with one body byte each, which the size bounds
/// would not end for some 200 GB: those end at `time_limit`, once for the body and once
/// for the whole request.
std::vector<EndlessReply> endless_replies(std::chrono::milliseconds time_limit);

/// Serves each connection: reads the request head, then sends the reply as fast as the
/// client takes it, until the client goes away or the server stops.
LoopbackServer::Serve serve_endlessly(const EndlessReply& reply);

}  // namespace korvex::testing
