#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace korvex {

namespace {

// The library's own float writer (Grisu2) does not always find the shortest digits
// (0.72752 came out as 0.7275199999999999); std::to_chars does. Everything but floats
// is still written by the library, so escaping and integers stay exactly its own.

void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0) {
    out += "0.0";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) {
    out += "null";
    return;
  }
  // d[.ddd]e±x: the digits without the point, and the power of ten of the first one.
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  char digits[24];
  int len = 0;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits[len++] = c;
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  constexpr int kMinExp = -4;
  constexpr int kMaxExp = 15;
  const int point = exp10 + 1;  // digits[0, point) stand before the decimal point
  if (len <= point && point <= kMaxExp) {
    out.append(digits, static_cast<std::size_t>(len));
    out.append(static_cast<std::size_t>(point - len), '0');
    out += ".0";
  } else if (0 < point && point <= kMaxExp) {
    out.append(digits, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits + point, static_cast<std::size_t>(len - point));
  } else if (kMinExp < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, static_cast<std::size_t>(len));
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(len - 1));
    }
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    const int magnitude = exp10 < 0 ? -exp10 : exp10;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  }
}

/// Member names that need no escaping are copied as they are.
bool plain_ascii(const std::string& text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

template <class J>
class Writer {
 public:
  Writer(std::string& out, int indent)
      : out_(out),
        indent_(indent),
        library_(nlohmann::detail::output_adapter<char, std::string>(out), ' ', J::error_handler_t::replace) {}

  void value(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::detail::value_t::number_float:
        append_float(out_, v.template get<double>());
        return;
      case nlohmann::detail::value_t::object:
        container(v, depth, '{', '}');
        return;
      case nlohmann::detail::value_t::array:
        container(v, depth, '[', ']');
        return;
      default:
        library_.dump(v, false, false, 0);
    }
  }

 private:
  void container(const J& v, int depth, char open, char close) {
    out_ += open;
    if (v.empty()) {
      out_ += close;
      return;
    }
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      if (open == '{') {
        name(it.key());
        out_ += indent_ >= 0 ? ": " : ":";
      }
      value(*it, depth + 1);
    }
    newline(depth);
    out_ += close;
  }

  void name(const std::string& key) {
    if (plain_ascii(key)) {
      out_ += '"';
      out_ += key;
      out_ += '"';
    } else {
      library_.dump(J(key), false, false, 0);
    }
  }

  void newline(int depth) {
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * static_cast<std::size_t>(indent_), ' ');
  }

  std::string& out_;
  int indent_;
  nlohmann::detail::serializer<J> library_;
};

template <class J>
std::string write(const J& value, int indent) {
  std::string out;
  Writer<J>(out, indent).value(value, 0);
  return out;
}

}  // namespace

std::string to_json_text(const Json& value) { return write(value, -1); }
std::string to_json_text(const OrderedJson& value) { return write(value, -1); }
std::string to_json_text_indented(const Json& value, int indent) { return write(value, indent < 0 ? 0 : indent); }

std::string json_float_text(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

}  // namespace korvex
