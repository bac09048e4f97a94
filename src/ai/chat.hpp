#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.hpp"
#include "state/app_context.hpp"

namespace korvex {

/// The AI service's path after its origin (`app.endpoints.ai`).
inline constexpr const char* kChatCompletionsPath = "/api/v1/chat/completions";

/// Asks the AI chat service about `message`, with a fresh snapshot of the account as the
/// system prompt's context. Answers the first choice's message content (the empty text
/// included), or "No response" for a reply of any other shape. Fails with the store's
/// text, the client's text, "OpenRouter request failed: {}" (transport, time limit, or a
/// service key that cannot stand in a header), "OpenRouter error: status {code} {reason}"
/// for a status outside 2xx, or the decoder's text for a body that is not JSON. The key
/// stored under `openrouter_key` is used as it is; without a readable one, "MOCK_KEY".
/// Takes no lock of its own and logs nothing.
Outcome<std::string> chat_ai(AppContext& app, const std::string& message);

/// The account context as compact JSON: botLog, mode, portfolio, positions and
/// recentTrades, each gathered through its command body; a part that fails takes its
/// stand-in ({} for the portfolio, [] for lists, "unknown" for the mode) and a part that
/// is not JSON is null.
std::string account_context_text(AppContext& app);

/// The request body: the system prompt and `message` as the two messages, and the
/// model, compact with ascending keys.
std::string chat_request_body(const std::string& system_prompt, const std::string& message);

}  // namespace korvex
