#include "common/record_reader.hpp"

#include <optional>
#include <string>

#include "common/strict_json.hpp"
#include "common/text.hpp"

namespace korvex {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";

std::string struct_name(const RecordShape& shape) { return "struct " + std::string(shape.name); }

std::string too_few_expected(const RecordShape& shape) {
  return struct_name(shape) + " with " + std::to_string(shape.fields.size()) + " elements";
}

std::string missing_field_text(std::string_view name) {
  return fill("missing field `{}`", {name});
}

std::string duplicate_field_text(std::string_view name) {
  return fill("duplicate field `{}`", {name});
}

std::optional<std::size_t> field_index(const RecordShape& shape, std::string_view name) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].name == name) return i;
  }
  return std::nullopt;
}

std::string describe(const Json& value, bool conceal) {
  return conceal ? describe_json_kind(value) : describe_json_value(value);
}

bool starts_kind(FieldKind kind, int c) {
  switch (kind) {
    case FieldKind::text: return c == '"';
    case FieldKind::boolean: return c == 't' || c == 'f';
    case FieldKind::number: return c == '-' || (c >= '0' && c <= '9');
    case FieldKind::any: return true;
  }
  return false;
}

Outcome<Json> read_field(JsonCursor& cursor, FieldKind kind, bool conceal) {
  const int c = cursor.peek_past_whitespace();
  if (c < 0) return cursor.peek_error(kEofValue);
  if (!starts_kind(kind, c)) return cursor.invalid_type(expected_text(kind), conceal);
  auto value = cursor.read_value();
  if (value && kind == FieldKind::number) return Json(value.value().get<double>());
  return value;
}

Outcome<RecordValues> read_array_form(JsonCursor& cursor, const RecordShape& shape) {
  if (auto s = cursor.enter(); !s) return s.failure();
  RecordValues values;
  bool first = true;
  for (const auto& field : shape.fields) {
    auto more = cursor.next_element(first);
    if (!more) return more.failure();
    if (!more.value()) {
      const std::size_t count = values.size();
      cursor.eat();  // the `]`: the length is reported after it
      return cursor.error(invalid_length_text(count, too_few_expected(shape)));
    }
    auto value = read_field(cursor, field.kind, shape.conceal_values);
    if (!value) return value.failure();
    values.push_back(std::move(value.value()));
  }
  cursor.leave();
  if (auto s = cursor.end_array(); !s) return s.failure();
  return values;
}

Outcome<RecordValues> read_object_form(JsonCursor& cursor, const RecordShape& shape) {
  if (auto s = cursor.enter(); !s) return s.failure();
  std::vector<std::optional<Json>> found(shape.fields.size());
  // A record error found mid-object is placed where closing the object would have got
  // to: past white space and a `}` that directly follows.
  auto fail_here = [&](const std::string& message) -> Failure {
    if (cursor.peek_past_whitespace() == '}') cursor.eat();
    return cursor.error(message);
  };
  bool first = true;
  for (;;) {
    auto more = cursor.next_key(first);
    if (!more) return more.failure();
    if (!more.value()) break;
    auto key = cursor.read_string();
    if (!key) return key.failure();
    const auto index = field_index(shape, key.value());
    if (index && found[*index]) return fail_here(duplicate_field_text(shape.fields[*index].name));
    if (auto s = cursor.read_colon(); !s) return s.failure();
    if (!index) {
      if (auto s = cursor.skip_value(); !s) return s.failure();
      continue;
    }
    auto value = read_field(cursor, shape.fields[*index].kind, shape.conceal_values);
    if (!value) return value.failure();
    found[*index] = std::move(value.value());
  }
  cursor.leave();
  cursor.eat();  // the `}`
  RecordValues values;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (!found[i]) return cursor.error(missing_field_text(shape.fields[i].name));
    values.push_back(std::move(*found[i]));
  }
  return values;
}

}  // namespace

std::string_view expected_text(FieldKind kind) {
  switch (kind) {
    case FieldKind::text: return "a string";
    case FieldKind::boolean: return "a boolean";
    case FieldKind::number: return "f64";
    case FieldKind::any: break;
  }
  return "a value";
}

Outcome<RecordValues> read_record_text(std::string_view text, const RecordShape& shape) {
  JsonCursor cursor(text);
  const int c = cursor.peek_past_whitespace();
  if (c < 0) return cursor.peek_error(kEofValue);
  if (c != '[' && c != '{') return cursor.invalid_type(struct_name(shape), shape.conceal_values);
  auto record = c == '[' ? read_array_form(cursor, shape) : read_object_form(cursor, shape);
  if (!record) return record;
  if (auto s = cursor.finish(); !s) return s.failure();
  return record;
}

Outcome<Json> read_kind_value(const Json& value, FieldKind kind, bool conceal) {
  switch (kind) {
    case FieldKind::text:
      if (value.is_string()) return value;
      break;
    case FieldKind::boolean:
      if (value.is_boolean()) return value;
      break;
    case FieldKind::number:
      if (value.is_number()) return Json(value.get<double>());
      break;
    case FieldKind::any:
      return value;
  }
  return fail(invalid_type_text(describe(value, conceal), expected_text(kind)));
}

Outcome<RecordValues> read_record_value(const Json& value, const RecordShape& shape) {
  const bool conceal = shape.conceal_values;
  if (value.is_array()) {
    RecordValues values;
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (i >= value.size()) return fail(invalid_length_text(i, too_few_expected(shape)));
      auto field = read_kind_value(value[i], shape.fields[i].kind, conceal);
      if (!field) return field.failure();
      values.push_back(std::move(field.value()));
    }
    if (value.size() > shape.fields.size()) {
      return fail(invalid_length_text(value.size(), "fewer elements in array"));
    }
    return values;
  }
  if (value.is_object()) {
    std::vector<std::optional<Json>> found(shape.fields.size());
    for (const auto& [key, member] : value.items()) {
      const auto index = field_index(shape, key);
      if (!index) continue;
      auto field = read_kind_value(member, shape.fields[*index].kind, conceal);
      if (!field) return field.failure();
      found[*index] = std::move(field.value());
    }
    RecordValues values;
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (!found[i]) return fail(missing_field_text(shape.fields[i].name));
      values.push_back(std::move(*found[i]));
    }
    return values;
  }
  return fail(invalid_type_text(describe(value, conceal), struct_name(shape)));
}

}  // namespace korvex
