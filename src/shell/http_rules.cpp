#include "shell/http_rules.hpp"

#include <cctype>

#include "common/strict_json.hpp"

namespace korvex {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

/// The length of a well-formed sequence starting with `lead` and the range its second
/// byte must fall in; length 0 for a byte that cannot start one.
struct LeadByte {
  int length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
};

LeadByte lead_byte(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    LeadByte lead = lead_byte(b);
    std::size_t taken = 1;
    bool complete = false;
    if (lead.length > 0) {
      while (i + taken < bytes.size()) {
        auto next = static_cast<unsigned char>(bytes[i + taken]);
        bool fits = taken == 1 ? (next >= lead.second_low && next <= lead.second_high) : (next >= 0x80 && next <= 0xBF);
        if (!fits) break;
        ++taken;
        if (static_cast<int>(taken) == lead.length) {
          complete = true;
          break;
        }
      }
    }
    if (complete) {
      out.append(bytes.substr(i, taken));
    } else {
      out.append(kReplacement);
    }
    i += taken;
  }
  return out;
}

Json api_arguments_of_body(std::string_view body) {
  if (body.empty()) return Json(nullptr);
  Outcome<Json> parsed = parse_json_text(decode_utf8_lossy(body));
  return parsed.ok() ? std::move(parsed).value() : Json(nullptr);
}

bool is_json_content_type(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  constexpr std::string_view kJson = "application/json";
  if (media.size() != kJson.size()) return false;
  for (std::size_t i = 0; i < media.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(media[i])) != kJson[i]) return false;
  }
  return true;
}

std::string file_path_for_target(std::string_view target) {
  if (target == "/") return "index.html";
  if (target.empty()) return {};
  return std::string(target.substr(1));
}

}  // namespace korvex
