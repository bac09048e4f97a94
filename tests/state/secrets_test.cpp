/*
 * Tests how secrets are sealed for the settings file and read back: the protected string form,
 * plain and missing values, detection of damage, the key file's modes and contents, the binding of
 * a sealing to its setting name, and the resealing of unbound values. Sealing goes through
 * protect_secret or protect_bytes with the settings folder that holds the key file. Reading goes
 * through read_stored_secret on a SettingsStore and answers a StoredSecret state with its text.
 * The base64 helper rebuilds the stored form from raw protect_bytes output, and the concurrency
 * tests race the first use of a folder to check that only one key results.
 */
#include "state/secrets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "platform/secret_protection.hpp"
#include "support/test_support.hpp"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using korvex::testing::read_file;
using korvex::testing::TempDir;
using korvex::testing::write_file;
using State = StoredSecret::State;

// Store options with a zero autosave interval; the tests that check the file on disk call save()
// themselves.
const SettingsStoreOptions kNoAutosaveOptions{std::chrono::milliseconds(0)};

/// A settings folder with a store over it.
struct StoredSecrets : ::testing::Test {
  TempDir dir;
  fs::path folder = dir.path() / "com.korvex.pro";
  SettingsStore store{folder / "credentials.json", kNoAutosaveOptions};

  // Seals under openrouter_key, the same name read_back reads under, since a sealing opens only
  // under its own setting. A failure is reported with its error text and yields an empty string so
  // the test can go on.
  std::string protect(const std::string& plain) {
    Outcome<std::string> sealed = protect_secret(folder, "openrouter_key", plain);
    EXPECT_TRUE(sealed.ok()) << (sealed.ok() ? "" : sealed.error());
    return sealed.value_or("");
  }
  StoredSecret read_back(const Json& stored) {
    store.set("openrouter_key", stored);
    return read_stored_secret(store, "openrouter_key");
  }
};

TEST_F(StoredSecrets, ProtectedValuesReadBackAndHideThePlainText) {
  const std::string cases[] = {
      "",
      "sk-or-v1-0123456789abcdef",
      R"({"api_key":"k ä ✅","api_secret":"s\"q","passphrase":"p"})",
      std::string(10000, 'x'),
  };
  for (const auto& plain : cases) {
    SCOPED_TRACE(plain.substr(0, 40));
    const std::string sealed = protect(plain);
    EXPECT_EQ(sealed.rfind("kvxp1:", 0), 0u);
    // Very short texts are skipped because a few characters could occur in the Base64 body by
    // chance; for the longer ones, the first twelve characters must not appear.
    if (plain.size() > 3) {
      EXPECT_EQ(sealed.find(plain.substr(0, 12)), std::string::npos);
    }
    // Two sealings of the same text differ, so equal stored strings do not reveal equal secrets.
    EXPECT_NE(protect(plain), sealed) << "each sealing takes a fresh nonce";
    StoredSecret back = read_back(sealed);
    EXPECT_EQ(back.state, State::text);
    EXPECT_EQ(back.text, plain);
  }
  // Masking with 07777 keeps the permission and special bits, so the checks show the key file is
  // read and written only by its owner (0600) and the folder is open only to its owner (0700).
  struct stat st {};
  ASSERT_EQ(::stat((folder / kSecretKeyFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(StoredSecrets, PlainAndMissingValuesReadAsTheyAre) {
  // A setting that was never written reads as absent, which is kept apart from wrong_form.
  EXPECT_EQ(read_stored_secret(store, "api_keys").state, State::absent);
  struct Case {
    Json stored;
    State state;
  } cases[] = {
      {R"({"api_key":"a","api_secret":"b","passphrase":"c"})", State::text},
      {"sk-or-v1-plain", State::text},
      {"", State::text},
      {"kvxp", State::text},
      {"kvxp2:AAAA", State::text},
      {5, State::wrong_form},
      {nullptr, State::wrong_form},
      {Json::object({{"api_key", "a"}}), State::wrong_form},
      {Json::array({"a", "b", "c"}), State::wrong_form},
      {true, State::wrong_form},
  };
  // Any string, even one that only resembles the protected prefix, such as "kvxp" or "kvxp2:AAAA",
  // reads as plain text; any other JSON type reads as wrong_form.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    StoredSecret back = read_back(c.stored);
    EXPECT_EQ(back.state, c.state);
    if (c.state == State::text) {
      EXPECT_EQ(back.text, c.stored.get<std::string>());
    }
  }
}

TEST_F(StoredSecrets, DamagedProtectedValuesReadAsWrongForm) {
  const std::string sealed = protect("sk-or-v1-secret");
  // substr(6) drops the six-character "kvxp1:" prefix and leaves the Base64 body.
  const std::string body = sealed.substr(6);
  // Every single changed character of the Base64 text must be noticed.
  for (std::size_t i = 0; i < body.size(); ++i) {
    std::string changed = body;
    // Each position gets a different valid Base64 character: 'A', or 'B' where it already was 'A'.
    changed[i] = body[i] == 'A' ? 'B' : 'A';
    EXPECT_EQ(read_back("kvxp1:" + changed).state, State::wrong_form) << "position " << i;
  }
  const std::string cases[] = {
      "kvxp1:",
      "kvxp1:" + body.substr(0, body.size() - 4),
      "kvxp1:" + body.substr(0, body.size() - 1),
      "kvxp1:" + body.substr(4),
      "kvxp1:" + body + "AAAA",
      "kvxp1:" + body.substr(0, 8) + "\n" + body.substr(8),
      "kvxp1:" + body.substr(0, 8) + "*" + body.substr(9),
      "kvxp1:AAAA",
      "kvxp1:" + body.substr(0, body.size() - 2),  // padding dropped
  };
  // Truncation, extra data, stray characters, lost padding and a body too short to hold a sealing
  // all give a wrong_form state.
  for (const auto& damaged : cases) {
    EXPECT_EQ(read_back(damaged).state, State::wrong_form) << damaged;
  }
  // Still readable when left alone.
  EXPECT_EQ(read_back(sealed).text, "sk-or-v1-secret");
}

TEST_F(StoredSecrets, PlainTextThatIsNotUtf8ReadsAsWrongForm) {
  // Sealing accepts any bytes, but a text that is not valid UTF-8 is refused when it is read back.
  EXPECT_EQ(read_back(protect("ok \xff\xfe bytes")).state, State::wrong_form);
}

TEST_F(StoredSecrets, AnotherKeyFileCannotOpenTheValue) {
  const std::string sealed = protect("sk-or-v1-secret");
  const fs::path key_file = folder / kSecretKeyFileName;
  const std::string original_key = read_file(key_file);

  // 32 other bytes make a key of the right size that still cannot open a value sealed under the
  // first key.
  write_file(key_file, std::string(32, '\x07'));
  EXPECT_EQ(read_back(sealed).state, State::wrong_form);
  // A 31-byte file fails on reading too, and sealing refuses it with a message that names the
  // file.
  write_file(key_file, original_key.substr(0, 31));
  EXPECT_EQ(read_back(sealed).state, State::wrong_form);
  Outcome<std::string> refused = protect_secret(folder, "openrouter_key", "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Could not use the secret key file " + key_file.string() + ": it does not hold a key of 32 bytes");

  // With the key file removed, reading fails and leaves no new key behind.
  fs::remove(key_file);
  EXPECT_EQ(read_back(sealed).state, State::wrong_form);
  EXPECT_FALSE(fs::exists(key_file)) << "reading never makes a key";

  // Restoring the original bytes makes the same sealing readable again.
  write_file(key_file, original_key);
  EXPECT_EQ(read_back(sealed).text, "sk-or-v1-secret");
}

TEST(SecretProtection, RefusalNamesTheFolderAndTheReason) {
  TempDir dir;
  write_file(dir.path() / "plain-file", "x");
  const fs::path folder = dir.path() / "plain-file" / "app";
  // The parent path is a regular file, so folder creation fails, and the error names the folder
  // and the system's reason.
  Outcome<std::string> sealed = protect_secret(folder, "openrouter_key", "sk-or-v1-secret");
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error(), "Could not create the settings folder " + folder.string() + ": Not a directory");
}

TEST(SecretProtectionConcurrency, RacingFirstUsesAgreeOnOneKey) {
  TempDir dir;
  const fs::path folder = dir.path() / "app";
  std::vector<std::string> sealed(6);
  std::vector<std::thread> threads;
  // Six threads seal into a folder that has no key file yet; every sealing must then open under
  // the one key that remains.
  for (std::size_t t = 0; t < sealed.size(); ++t) {
    threads.emplace_back([&, t] { sealed[t] = protect_secret(folder, "openrouter_key", "secret " + std::to_string(t)).value_or(""); });
  }
  for (auto& th : threads) th.join();
  SettingsStore store(folder / "credentials.json", kNoAutosaveOptions);
  for (std::size_t t = 0; t < sealed.size(); ++t) {
    store.set("openrouter_key", sealed[t]);
    StoredSecret back = read_stored_secret(store, "openrouter_key");
    EXPECT_EQ(back.state, State::text) << t;
    EXPECT_EQ(back.text, "secret " + std::to_string(t));
  }
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

// Standard Base64 with '=' padding over 3-byte groups. For the single byte "M" (77), v is 77<<16,
// which gives the indexes 19 and 16 and so "TQ==".
std::string base64(const std::string& bytes) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

TEST_F(StoredSecrets, ASealingOpensOnlyUnderItsOwnSetting) {
  const std::string for_ai = protect("sk-or-v1-secret");
  store.set("api_keys", for_ai);
  // The same sealing read under api_keys is wrong_form, so it cannot be moved to another setting.
  EXPECT_EQ(read_stored_secret(store, "api_keys").state, State::wrong_form);
  EXPECT_EQ(read_back(for_ai).text, "sk-or-v1-secret");
}

TEST_F(StoredSecrets, AnUnboundSealingOpensOnceAndIsSealedAgainBoundForTheNextSave) {
  // protect_bytes takes the plain bytes and then the name to bind to; this first call only creates
  // the key file.
  ASSERT_TRUE(protect_bytes(folder, "warm-up", "openrouter_key").ok());  // makes the key file
  // An empty name gives a sealing bound to no setting; its raw bytes are Base64-encoded and
  // prefixed to match the stored form.
  const std::string unbound = "kvxp1:" + base64(protect_bytes(folder, "sk-or-v1-old", {}).value());
  store.set("openrouter_key", unbound);
  ASSERT_TRUE(store.save().ok());

  // Reading opens the unbound sealing and also replaces the stored value with a new sealing bound
  // to openrouter_key.
  StoredSecret back = read_stored_secret(store, "openrouter_key");
  EXPECT_EQ(back.state, State::text);
  EXPECT_EQ(back.text, "sk-or-v1-old");
  const Json resealed = store.get("openrouter_key").value();
  ASSERT_NE(resealed, Json(unbound));
  EXPECT_EQ(read_stored_secret(store, "openrouter_key").text, "sk-or-v1-old");
  // The new value fails under api_keys, which shows that it is bound.
  store.set("api_keys", resealed);
  EXPECT_EQ(read_stored_secret(store, "api_keys").state, State::wrong_form) << "the new sealing is bound";

  // After save() the file holds the resealed value, not the unbound one.
  ASSERT_TRUE(store.save().ok());
  EXPECT_EQ(Json::parse(read_file(folder / "credentials.json"))["openrouter_key"], resealed);
}

TEST(SecretKeyLeftovers, TemporariesOfADeadCreatorAreRemovedAtFirstUse) {
  TempDir dir;
  const fs::path folder = dir.path() / "app";
  fs::create_directories(folder);
  const fs::path key_file = folder / kSecretKeyFileName;
  // A live key of 32 known bytes lets the last check show that neither leftover replaced it.
  write_file(key_file, std::string(32, '\x11'));
  ::chmod(key_file.c_str(), 0600);
  // One leftover is a hard link to the live key, as a creator that died after linking
  // leaves it; another never got linked.
  ASSERT_EQ(::link(key_file.c_str(), (folder / "secret.key.new-a1B2c3").c_str()), 0);
  write_file(folder / "secret.key.new-zzzzzz", std::string(32, '\x22'));
  write_file(folder / "secret.key.newer", "not ours to remove");

  // First use removes leftovers named like "secret.key.new-a1B2c3", whether or not they are linked
  // to the key, but leaves "secret.key.newer" alone.
  ASSERT_TRUE(protect_secret(folder, "openrouter_key", "x").ok());
  EXPECT_FALSE(fs::exists(folder / "secret.key.new-a1B2c3"));
  EXPECT_FALSE(fs::exists(folder / "secret.key.new-zzzzzz"));
  EXPECT_TRUE(fs::exists(folder / "secret.key.newer"));
  EXPECT_EQ(read_file(key_file), std::string(32, '\x11'));
}

}  // namespace
}  // namespace korvex
