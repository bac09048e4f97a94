/*
 * Tests the key commands end to end against a real settings folder: saving the API keys and the
 * openrouter_key setting, reading them back in the same context and in a later one, and how each
 * stored shape is classified. Each fixture builds an AppContext over a temporary folder and writes
 * raw values through its settings store to set up a case. It then compares the command answers,
 * the KeyRecord state and message, and the credentials.json text. Later tests use a context with
 * no folder and folders whose creation or file write fails, and check that errors carry the
 * store's text and never the secret.
 */
#include "state/key_commands.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "state/secrets.hpp"
#include "support/test_support.hpp"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using korvex::testing::read_file;
using korvex::testing::TempDir;
using korvex::testing::write_file;
using RecordState = KeyRecord::State;

/// A process context over a settings folder of its own.
struct KeyCommands : ::testing::Test {
  // Members are built in declaration order, so the temporary directory exists before folder and
  // ctx are built from it.
  TempDir dir;
  fs::path folder = dir.path() / "com.korvex.pro";
  AppContext ctx{folder};

  // value() is taken without a check, so tests use this helper only where the fixture folder is
  // usable.
  SettingsStore& store() { return *ctx.open_settings().value(); }
  void put(const std::string& key, const Json& value) {
    store().set(key, value);
    // The ASSERT can only end this helper, not the calling test, so a failed save still lets the
    // test go on to report the effect.
    ASSERT_TRUE(store().save().ok());
  }
  std::string file_text() { return read_file(folder / "credentials.json"); }
};

TEST_F(KeyCommands, SavedKeysAreProtectedOnDiskAndReadBack) {
  // The secret holds a non-ASCII letter and a quote, so the saved text must survive JSON escaping
  // and come back byte for byte.
  const ApiKeys keys{"key-4711", "secret-ü\"9", "pass-phrase"};
  EXPECT_EQ(save_api_keys(ctx, keys).value(), "Keys saved securely");
  const std::string on_disk = file_text();
  // Only "secret-" is searched because the rest of that secret may appear escaped in the file;
  // none of the three texts may show up in plain form.
  for (const char* plain : {"key-4711", "secret-", "pass-phrase"}) EXPECT_EQ(on_disk.find(plain), std::string::npos);
  // The stored setting is a string that starts with the protected-form prefix, not the JSON record
  // itself.
  EXPECT_EQ(store().get("api_keys").value().get<std::string>().rfind("kvxp1:", 0), 0u);

  // A second context over the same folder stands for a later process, so the keys must be readable
  // from the files on disk alone.
  AppContext next_process(folder);
  // Members come out in ascending key order, and the quote in the secret is escaped again in the
  // text form.
  EXPECT_EQ(to_json_text(get_api_keys(next_process).value()),
            R"({"api_key":"key-4711","api_secret":"secret-ü\"9","passphrase":"pass-phrase"})");
  EXPECT_TRUE(check_api_keys(next_process).value());
  KeyRecord record = read_key_record(next_process).value();
  ASSERT_EQ(record.state, RecordState::found);
  EXPECT_EQ(record.keys.api_key, "key-4711");
  EXPECT_EQ(record.keys.api_secret, "secret-ü\"9");
  EXPECT_EQ(record.keys.passphrase, "pass-phrase");
}

// One row per stored shape: what is put under api_keys, what get_api_keys answers, and the state
// and message read_key_record gives for the same value.
struct StoredRecordCase {
  const char* name;
  std::optional<Json> stored;  // plain value; "protect:" + text stores the protected form
  Outcome<Json> answer;        // what get_api_keys answers
  RecordState state;
  std::string message;
};

TEST_F(KeyCommands, EveryStoredShapeReadsAsItsPartSays) {
  // The two readers judge a value differently: get_api_keys answers any parsed JSON, so a record
  // without api_secret or with two texts is still answered, while read_key_record marks those
  // unparsable with the parser's message. Non-string and damaged protected values answer null and
  // read as wrong_form, and text that is not JSON is an error in both.
  const StoredRecordCase cases[] = {
      {"nothing", std::nullopt, Json(nullptr), RecordState::missing, ""},
      {"a number", Json(5), Json(nullptr), RecordState::wrong_form, ""},
      {"an object value", Json{{"api_key", "k"}}, Json(nullptr), RecordState::wrong_form, ""},
      {"a damaged protected text", Json("kvxp1:AAAAAAAA"), Json(nullptr), RecordState::wrong_form, ""},
      {"a plain record", Json(R"({"api_key":"k","api_secret":"s","passphrase":"p"})"),
       Json{{"api_key", "k"}, {"api_secret", "s"}, {"passphrase", "p"}}, RecordState::found, ""},
      {"an extra member", Json(R"({"label":"main","api_key":"k","api_secret":"s","passphrase":"p"})"),
       Json{{"api_key", "k"}, {"api_secret", "s"}, {"label", "main"}, {"passphrase", "p"}}, RecordState::found, ""},
      {"no api_secret", Json(R"({"api_key":"k","passphrase":"p"})"), Json{{"api_key", "k"}, {"passphrase", "p"}},
       RecordState::unparsable, "missing field `api_secret` at line 1 column 32"},
      {"three texts", Json(R"(["k","s","p"])"), Json::array({"k", "s", "p"}), RecordState::found, ""},
      {"two texts", Json(R"(["k","s"])"), Json::array({"k", "s"}), RecordState::unparsable,
       "invalid length 2, expected struct ApiKeys with 3 elements at line 1 column 9"},
      {"not JSON", Json("hello"), fail("expected value at line 1 column 1"), RecordState::unparsable,
       "expected value at line 1 column 1"},
      {"protected, not JSON", Json("protect:{\"api_key\""), fail("EOF while parsing an object at line 1 column 10"),
       RecordState::unparsable, "EOF while parsing an object at line 1 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the setting first keeps each case from seeing the value left by the previous case.
    store().remove("api_keys");
    if (c.stored) {
      Json value = *c.stored;
      // A "protect:" string is replaced by a real protected form of the rest of the text, sealed
      // under the api_keys name; substr(8) skips the eight characters of that marker.
      if (value.is_string() && value.get<std::string>().rfind("protect:", 0) == 0) {
        value = protect_secret(folder, "api_keys", value.get<std::string>().substr(8)).value();
      }
      put("api_keys", value);
    }
    // check_api_keys answers only whether a value exists, so every stored case gives true, even a
    // number or damaged text.
    EXPECT_EQ(check_api_keys(ctx).value(), c.stored.has_value());
    Outcome<Json> answer = get_api_keys(ctx);
    ASSERT_EQ(answer.ok(), c.answer.ok());
    if (answer.ok()) {
      EXPECT_EQ(answer.value(), c.answer.value());
    } else {
      EXPECT_EQ(answer.error(), c.answer.error());
    }
    // This overload takes the store and returns a KeyRecord directly, while the context overload
    // returns an Outcome.
    KeyRecord record = read_key_record(store());
    EXPECT_EQ(record.state, c.state);
    EXPECT_EQ(record.message, c.message);
  }
}

TEST_F(KeyCommands, LegacyPlainRecordIsProtectedByTheNextSave) {
  // A plain JSON record, as it was stored before protection, still reads as found.
  put("api_keys", R"({"api_key":"k","api_secret":"s","passphrase":"p"})");
  KeyRecord legacy = read_key_record(store());
  ASSERT_EQ(legacy.state, RecordState::found);
  // Saving those keys again replaces the plain record with the protected form, so "api_secret"
  // leaves the file while the value still reads back.
  EXPECT_EQ(save_api_keys(ctx, legacy.keys).value(), "Keys saved securely");
  EXPECT_EQ(store().get("api_keys").value().get<std::string>().rfind("kvxp1:", 0), 0u);
  EXPECT_EQ(file_text().find("api_secret"), std::string::npos);
  EXPECT_EQ(read_key_record(store()).keys.api_secret, "s");
}

TEST_F(KeyCommands, OpenRouterKeyReadsAsTextOrEmpty) {
  struct Case {
    const char* name;
    std::optional<Json> stored;
    std::string answer;
  } cases[] = {
      {"never saved", std::nullopt, ""},
      {"a number", Json(42), ""},
      {"a damaged protected text", Json("kvxp1:AAAA"), ""},
      {"a plain legacy key", Json("sk-or-v1-legacy"), "sk-or-v1-legacy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store().remove("openrouter_key");
    if (c.stored) put("openrouter_key", *c.stored);
    // For a usable folder this reader does not fail: missing, non-string and damaged values read
    // as an empty string, and a plain string comes back unchanged.
    EXPECT_EQ(get_openrouter_key(ctx).value(), c.answer);
  }
  // Even an empty key is saved in protected form and reads back empty.
  for (const std::string key : {"sk-or-v1-0123456789", ""}) {
    EXPECT_EQ(save_openrouter_key(ctx, key).value(), "OpenRouter key saved");
    EXPECT_EQ(store().get("openrouter_key").value().get<std::string>().rfind("kvxp1:", 0), 0u);
    EXPECT_EQ(get_openrouter_key(ctx).value(), key);
  }
  // After both saves, neither key text appears in the file.
  EXPECT_EQ(file_text().find("sk-or"), std::string::npos);
}

TEST(KeyCommandsWithoutStore, AnswerTheStoresErrorText) {
  // A default AppContext has no settings folder, so every command that needs the store fails with
  // the same text, while check_api_keys answers false.
  AppContext ctx;  // no settings folder
  const std::string error = "Could not determine the application data folder";
  // Each lambda turns its command's Outcome, whose value types differ, into only the error text or
  // nullopt, so one loop can compare them all.
  const std::function<std::optional<std::string>()> commands[] = {
      [&] { auto r = save_api_keys(ctx, {"k", "s", "p"}); return r.ok() ? std::nullopt : std::optional(r.error()); },
      [&] { auto r = get_api_keys(ctx); return r.ok() ? std::nullopt : std::optional(r.error()); },
      [&] { auto r = get_openrouter_key(ctx); return r.ok() ? std::nullopt : std::optional(r.error()); },
      [&] { auto r = save_openrouter_key(ctx, "k"); return r.ok() ? std::nullopt : std::optional(r.error()); },
      [&] { auto r = read_key_record(ctx); return r.ok() ? std::nullopt : std::optional(r.error()); },
  };
  for (const auto& command : commands) EXPECT_EQ(command(), error);
  EXPECT_FALSE(check_api_keys(ctx).value());
}

TEST(KeyCommandsFailingSave, ReportTheStoresTextAndNeverTheSecret) {
  TempDir dir;
  // Protection itself fails: nothing is stored.
  write_file(dir.path() / "plain-file", "x");
  // The parent path is a regular file, so creating the settings folder fails with "Not a
  // directory" before anything is protected or stored.
  AppContext blocked(dir.path() / "plain-file" / "app");
  const std::string folder_error =
      "Could not create the settings folder " + (dir.path() / "plain-file" / "app").string() + ": Not a directory";
  EXPECT_EQ(save_api_keys(blocked, {"k", "secret-1", "p"}).error(), folder_error);
  EXPECT_EQ(save_openrouter_key(blocked, "sk-or-secret").error(), folder_error);
  // Reads on the blocked context still succeed: check_api_keys answers false and the key reads as
  // empty.
  EXPECT_FALSE(check_api_keys(blocked).value());
  EXPECT_EQ(get_openrouter_key(blocked).value(), "");

  // Protection works but the file cannot be written: the value stays in the copy.
  fs::create_directories(dir.path() / "app" / "credentials.json");
  // With credentials.json made a directory, protection works in the folder, but the store cannot
  // read its file, so the save reports the read error.
  AppContext unwritable(dir.path() / "app");
  const std::string file_error = "Could not read the settings file " +
                                 (dir.path() / "app" / "credentials.json").string() + ": Is a directory";
  Outcome<std::string> saved = save_api_keys(unwritable, {"k", "secret-1", "p"});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), file_error);
  // The in-memory copy still took the new value, so a read through the same context returns it,
  // although the error text carries only the path and the reason.
  EXPECT_EQ(read_key_record(unwritable).value().keys.api_secret, "secret-1");
  EXPECT_EQ(save_openrouter_key(unwritable, "sk-or-secret").error(), file_error);
  EXPECT_EQ(get_openrouter_key(unwritable).value(), "sk-or-secret");
}

}  // namespace
}  // namespace korvex
