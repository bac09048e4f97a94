#include "fakes/fake_ai.hpp"

namespace korvex::testing {

namespace {

constexpr const char* kPath = "/api/v1/chat/completions";

// Checks run in a fixed order and the first failure wins: path (404), method (405), presence of a
// bearer token (401), the exact key when one is configured (401 "User not found."), content type
// (400), body shape (400). With `api_key` "k", "Bearer x" is refused while "Bearer k" passes.
std::optional<FakeReply> refuse(const RecordedRequest& request, const std::optional<std::string>& api_key) {
  if (request.path() != kPath) return FakeAi::error(404, "Not Found");
  if (request.method != "POST") return FakeAi::error(405, "Method Not Allowed");
  std::optional<std::string> auth = request.header("Authorization");
  // Header values arrive without their trailing blanks, so "Bearer " reads "Bearer".
  if (!auth || !auth->starts_with("Bearer")) return FakeAi::error(401, "No auth credentials found");
  if (api_key && *auth != "Bearer " + *api_key) return FakeAi::error(401, "User not found.");
  std::optional<std::string> type = request.header("Content-Type");
  if (!type || !type->starts_with("application/json")) return FakeAi::error(400, "Content-Type must be JSON");
  // Parsing does not throw; invalid JSON becomes a discarded value, which is not an object and so
  // gets the 400.
  Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("model") || !body["model"].is_string() || !body.contains("messages") ||
      !body["messages"].is_array()) {
    return FakeAi::error(400, "Input required: specify \"messages\" and \"model\"");
  }
  return std::nullopt;
}

FakeExchangeOptions server_options(const FakeAiOptions& options) {
  FakeExchangeOptions out;
  out.us_port = options.port;
  out.latency = options.latency;
  out.control_paths = options.control_paths;
  out.keep_alive = options.keep_alive;
  // The key is copied into the gate, so the gate does not depend on `options` outliving this call.
  out.gate = [api_key = options.api_key](const RecordedRequest& request) { return refuse(request, api_key); };
  return out;
}

}  // namespace

// The default is set before any test can enqueue, so an unscripted accepted request always gets a
// completion.
FakeAi::FakeAi(FakeAiOptions options) : server_(server_options(options)) { set_default(completion("NONE")); }

int FakeAi::port() const { return server_.port(Venue::us); }

std::string FakeAi::url() const { return server_.url(Venue::us); }

void FakeAi::point(AppContext& ctx) const { ctx.endpoints.ai = url(); }

// Only the completions path is scripted; requests to any other path are refused by the gate before
// the queue is consulted.
void FakeAi::enqueue(FakeReply reply) { server_.enqueue(Venue::us, kPath, std::move(reply)); }

void FakeAi::set_default(FakeReply reply) { server_.set_default(Venue::us, kPath, std::move(reply)); }

std::vector<RecordedRequest> FakeAi::requests() const { return server_.requests(); }

void FakeAi::clear_requests() { server_.clear_requests(); }

FakeReply FakeAi::completion(const std::string& content) {
  Json message = {{"role", "assistant"}, {"content", content}};
  Json choice = {{"index", 0}, {"finish_reason", "stop"}, {"message", message}};
  return FakeReply::json(Json{{"id", "gen-1714550950-fake"},
                              {"object", "chat.completion"},
                              {"created", 1714550950},
                              {"model", "openai/gpt-4o-mini"},
                              {"choices", Json::array({choice})},
                              {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}});
}

// The status appears both as the HTTP status and as "code" inside the body.
FakeReply FakeAi::error(int status, const std::string& message) {
  return FakeReply::json(Json{{"error", {{"code", status}, {"message", message}}}}, status);
}

}  // namespace korvex::testing
