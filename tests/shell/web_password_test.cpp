/*
 * Tests the web password rules and the WebAuthenticator that guards the web server.
 * check_new_web_password judges a new password, store_web_password writes a salted Argon2id hash
 * into a private file found through web_password_file, and basic_auth_password takes the password
 * out of an Authorization header. WebAuthenticator follows that file as it changes and returns a
 * Verdict for each header. The tests also write the file by hand (broken JSON, weak parameters,
 * legacy PBKDF2 records) to reach each state. GuessLimiter is stepped along a fixed clock to pin
 * when guessing closes and when its report line is due.
 */
#include "shell/web_password.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "common/json.hpp"
#include "shell/http_test_support.hpp"
#include "support/test_support.hpp"

namespace korvex {
namespace {

// Builds a Basic header value by Base64-encoding the whole "user:password" text. Base64 gives 4
// characters for every 3 bytes, rounded up, and EVP_EncodeBlock also writes a NUL, hence the extra
// byte: "u:p" (3 bytes) needs 4*((3+2)/3)+1 = 5 bytes.
std::string basic(const std::string& user_and_password) {
  std::string out(4 * ((user_and_password.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(user_and_password.data()),
                          static_cast<int>(user_and_password.size()));
  // EVP_EncodeBlock returns the length without the NUL, so this cuts off the terminator.
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

using testing::kPassword;

TEST(WebPassword, RefusesShortOrNonUtf8Passwords) {
  // The multi-byte rows show that the minimum counts characters, not bytes. Both rows are longer
  // than 12 bytes, yet only the second, one character longer than the commented row, passes. A
  // byte that is not valid UTF-8 refuses a password that is otherwise long enough.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"elevenchars", false},
      {"twelve chars", true},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", false},  // 11 é
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", true},
      {"twelve chars\xFF", false},
  };
  for (const auto& [password, accepted] : cases) {
    Status status = check_new_web_password(password);
    EXPECT_EQ(status.ok(), accepted) << password;
    // A refusal must not echo the password. The empty case is skipped because find("") matches at
    // position 0 in any string.
    if (!status.ok() && !password.empty()) {
      EXPECT_EQ(status.error().find(password), std::string::npos);
    }
  }
  // Pins the exact message text shown to the user.
  EXPECT_EQ(check_new_web_password("short").error(),
            "The web password must have at least 12 characters; nothing was changed.");
}

TEST(WebPassword, StoresOnlyASaltedHashInAPrivateFile) {
  testing::TempDir dir;
  // config is a directory, and the hash file's place inside it comes only from web_password_file.
  std::filesystem::path config = dir.path() / "com.korvex.pro";
  ASSERT_TRUE(store_web_password(config, kPassword).ok());
  std::filesystem::path file = web_password_file(config);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // After masking with 0777, the permission bits must be exactly 0600, so only the owner can read
  // or write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string stored = testing::read_file(file);
  EXPECT_EQ(stored.find(kPassword), std::string::npos);
  Json record = Json::parse(stored);
  EXPECT_EQ(record["algorithm"], "argon2id");
  // rfind from position 0 is a prefix test on the encoded Argon2id string.
  EXPECT_EQ(record["hash"].get<std::string>().rfind("$argon2id$", 0), 0u);

  // The same password stored twice gets a fresh salt.
  ASSERT_TRUE(store_web_password(config, kPassword).ok());
  // A new salt changes the encoded hash even when the password is the same, so the two hashes must
  // differ.
  EXPECT_NE(Json::parse(testing::read_file(file))["hash"], record["hash"]);

  // Both a short password and an empty config path fail.
  EXPECT_FALSE(store_web_password(config, "too short").ok());
  EXPECT_FALSE(store_web_password({}, kPassword).ok());
}

TEST(WebPassword, ReadsBasicCredentials) {
  // Only the text after the first colon is the password, so an empty user name or a password with
  // colons still parses. The scheme name is matched without regard to case, and spaces around the
  // value are allowed. A missing colon, missing or bad Base64, or another scheme gives nullopt.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {basic("admin:" + kPassword), kPassword},
      {basic(":" + kPassword), kPassword},
      {basic("user:pass:with:colons"), "pass:with:colons"},
      {"basic " + basic("u:p").substr(6), "p"},
      {"BASIC   " + basic("u:p").substr(6) + "  ", "p"},
      {basic("no colon"), std::nullopt},
      {"Basic", std::nullopt},
      {"Basic !!!!", std::nullopt},
      {"Basic dTpw=A==", std::nullopt},
      {"Basic dTp", std::nullopt},
      {"Bearer " + basic("u:p").substr(6), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [header, password] : cases) EXPECT_EQ(basic_auth_password(header), password) << header;
}

// The fixture builds auth_ before any password file exists, so every test starts in the
// no_password state.
class WebAuthenticatorTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::filesystem::path config_ = dir_.path();
  // This depends on declaration order: dir_ and config_ are set up before auth_ reads the path.
  WebAuthenticator auth_{web_password_file(config_)};
  using V = WebAuthenticator::Verdict;
};

TEST_F(WebAuthenticatorTest, RefusesEverythingUntilAPasswordIsSet) {
  // With no file, even the right password gets no_password rather than refused.
  EXPECT_EQ(auth_.password_state(), V::no_password);
  EXPECT_EQ(auth_.check(""), V::no_password);
  EXPECT_EQ(auth_.check(basic("u:" + kPassword)), V::no_password);

  ASSERT_TRUE(store_web_password(config_, kPassword).ok());
  // Once a password is stored, any user name is accepted. A trailing space, swapped fields, an
  // empty password, no header or an undecodable header are each refused.
  const std::pair<std::string, V> cases[] = {
      {basic("u:" + kPassword), V::allowed},
      {basic("anyone else:" + kPassword), V::allowed},
      {basic("u:" + kPassword), V::allowed},  // known header, from memory
      {basic("u:" + kPassword + " "), V::refused},
      {basic(kPassword + ":u"), V::refused},
      {basic("u:"), V::refused},
      {"", V::refused},
      {"Basic garbage", V::refused},
  };
  for (const auto& [header, verdict] : cases) EXPECT_EQ(auth_.check(header), verdict) << header;
}

TEST_F(WebAuthenticatorTest, FollowsTheFileWhenItChanges) {
  ASSERT_TRUE(store_web_password(config_, kPassword).ok());
  ASSERT_EQ(auth_.check(basic("u:" + kPassword)), V::allowed);

  const std::string next = "another long password";
  ASSERT_TRUE(store_web_password(config_, next).ok());
  // The same authenticator picks up the new password without being rebuilt.
  EXPECT_EQ(auth_.check(basic("u:" + kPassword)), V::refused);
  EXPECT_EQ(auth_.check(basic("u:" + next)), V::allowed);

  testing::write_file(web_password_file(config_), "{not json");
  // A file that does not parse gives unreadable_password, which differs from a refusal, and even
  // the right password no longer gets in.
  EXPECT_EQ(auth_.password_state(), V::unreadable_password);
  EXPECT_EQ(auth_.check(basic("u:" + next)), V::unreadable_password);

  // A hash with too few rounds is not trusted.
  Json weak = Json::parse(R"({"algorithm":"pbkdf2-sha256","rounds":1,"salt":"AAAAAAAAAAAAAAAAAAAAAA==",)"
                          R"("hash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})");
  testing::write_file(web_password_file(config_), weak.dump());
  EXPECT_EQ(auth_.password_state(), V::unreadable_password);

  // With the file removed, the state goes back to no_password, not unreadable_password.
  std::filesystem::remove(web_password_file(config_));
  EXPECT_EQ(auth_.check(basic("u:" + next)), V::no_password);
}

/// A hash file as versions before Argon2id wrote it.
std::string legacy_record(const std::string& password, int rounds = kMinWebPasswordRounds) {
  // The fixed 16-byte salt makes the record's bytes the same for the same password and rounds. The
  // "put back" case below relies on this.
  const std::string salt = "0123456789abcdef";
  unsigned char hash[32];
  // Derives a 32-byte PBKDF2-HMAC-SHA256 key. The result code is ignored here.
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), rounds, EVP_sha256(), sizeof hash, hash);
  // Uses the same buffer sizing and NUL trimming as basic().
  auto b64 = [](const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size))));
    return out;
  };
  Json record = {{"algorithm", "pbkdf2-sha256"},
                 {"rounds", rounds},
                 {"salt", b64(reinterpret_cast<const unsigned char*>(salt.data()), salt.size())},
                 {"hash", b64(hash, sizeof hash)}};
  return record.dump();
}

// Returns the 32 raw digest bytes, not hex. HMAC replaces a key longer than its 64-byte SHA-256
// block with this digest, so a check that used the password as an HMAC key would accept it.
std::string raw_sha256(const std::string& text) {
  unsigned char digest[32];
  EVP_Digest(text.data(), text.size(), digest, nullptr, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

TEST_F(WebAuthenticatorTest, ComparesTheWholePasswordWhateverTheFileFormat) {
  // At 80 bytes this is longer than the HMAC block, so its digest is an equal key. The test covers
  // both password lengths in both file formats.
  const std::string long_password(80, 'p');
  for (const std::string& password : {kPassword, long_password}) {
    for (bool legacy : {false, true}) {
      SCOPED_TRACE(std::string(legacy ? "pbkdf2 " : "argon2id ") + std::to_string(password.size()));
      if (legacy) {
        testing::write_file(web_password_file(config_), legacy_record(password));
      } else {
        ASSERT_TRUE(store_web_password(config_, password).ok());
      }
      // A new authenticator for each round, so a header remembered in one round cannot carry into
      // the next.
      WebAuthenticator auth(web_password_file(config_));
      // HMAC keys equal to the password: zero bytes added, or a long one's digest.
      for (const std::string& near : {password + std::string(1, '\0'), password + std::string(2, '\0'), raw_sha256(password),
                                      password.substr(0, password.size() - 1)}) {
        EXPECT_EQ(auth.check(basic("u:" + near)), V::refused);
      }
      EXPECT_EQ(auth.check(basic("u:" + password)), V::allowed);
    }
  }
}

TEST_F(WebAuthenticatorTest, RewritesALegacyFileAsArgon2idAfterTheFirstPass) {
  testing::write_file(web_password_file(config_), legacy_record(kPassword));
  // A wrong password must leave the legacy file as it was.
  EXPECT_EQ(auth_.check(basic("u:wrong password here")), V::refused);
  EXPECT_EQ(Json::parse(testing::read_file(web_password_file(config_)))["algorithm"], "pbkdf2-sha256");

  EXPECT_EQ(auth_.check(basic("u:" + kPassword)), V::allowed);
  // Only a correct check rewrites the file. The new record has no separate salt field, because the
  // salt sits inside the encoded hash.
  Json rewritten = Json::parse(testing::read_file(web_password_file(config_)));
  EXPECT_EQ(rewritten["algorithm"], "argon2id");
  EXPECT_FALSE(rewritten.contains("salt"));
  struct stat info {};
  ASSERT_EQ(::stat(web_password_file(config_).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Still the same password, for this reader and for a fresh one.
  EXPECT_EQ(auth_.check(basic("other:" + kPassword)), V::allowed);
  EXPECT_EQ(auth_.check(basic("u:wrong password here")), V::refused);
  WebAuthenticator fresh(web_password_file(config_));
  EXPECT_EQ(fresh.check(basic("u:" + kPassword)), V::allowed);
}

// The cases are an argon2id hash with tiny m and t costs, an argon2i hash filed under "argon2id",
// and text that is not a hash. Each makes the file unreadable.
TEST_F(WebAuthenticatorTest, DistrustsWeakArgon2Limits) {
  for (const std::string& hash :
       {std::string("$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHRzYWx0$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
        std::string("$argon2i$v=19$m=65536,t=2,p=1$c2FsdHNhbHRzYWx0$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
        std::string("not a hash")}) {
    testing::write_file(web_password_file(config_), Json({{"algorithm", "argon2id"}, {"hash", hash}}).dump());
    EXPECT_EQ(auth_.password_state(), V::unreadable_password) << hash;
  }
}

TEST_F(WebAuthenticatorTest, ClosesGuessingButKeepsKnownCredentials) {
  ASSERT_TRUE(store_web_password(config_, kPassword).ok());
  const std::string known = basic("browser:" + kPassword);
  ASSERT_EQ(auth_.check(known), V::allowed);
  // Ten refused guesses close guessing for every header that has not been seen before.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(auth_.check(basic("u:guess number " + std::to_string(i))), V::refused);
  // Right but never seen, wrong, or known: only the known header passes, with no hash.
  EXPECT_EQ(auth_.quick_check(basic("new tab:" + kPassword)), V::limited);
  // The right password from a new header is turned away with limited, from both quick_check and
  // check.
  EXPECT_EQ(auth_.check(basic("new tab:" + kPassword)), V::limited);
  EXPECT_EQ(auth_.check(basic("u:guess number 11")), V::limited);
  EXPECT_EQ(auth_.quick_check(known), V::allowed);
  // No credentials at all are not a guess: the browser is still asked for them.
  EXPECT_EQ(auth_.check(""), V::refused);
  std::chrono::seconds wait = auth_.retry_after();
  // The wait must be at least 2 seconds and at most one minute.
  EXPECT_GT(wait.count(), 1);
  EXPECT_LE(wait.count(), 60);
  std::optional<std::string> report = auth_.take_report();
  ASSERT_TRUE(report.has_value());
  // 13 = the ten refused guesses plus the three limited answers. The empty header adds nothing.
  EXPECT_NE(report->find(" 13 failed password attempts"), std::string::npos) << *report;
  // The report must not repeat the guessed passwords.
  EXPECT_EQ(report->find("guess"), std::string::npos);
  // A report is handed out once, and a second take returns nothing.
  EXPECT_EQ(auth_.take_report(), std::nullopt);
}

// A browser that was let in keeps passing after guessing closes, as long as the file still holds
// the same password, even if the file's bytes change.
TEST_F(WebAuthenticatorTest, ABrowserLetInStaysInWhileThePasswordStaysTheSame) {
  const std::filesystem::path file = web_password_file(config_);
  auto store = [&](const std::string& password) { ASSERT_TRUE(store_web_password(config_, password).ok()); };
  // A new copy of the file renamed over it, as an editor or a restore from a backup does.
  auto copy_back = [&](const std::string& bytes) {
    testing::write_file(dir_.path() / "copy", bytes);
    std::filesystem::rename(dir_.path() / "copy", file);
  };
  struct Case {
    const char* name;
    // set writes the file before the browser first logs in. rewrite changes it afterwards.
    std::function<void()> set;
    std::function<void()> rewrite;
    V verdict;  // on the browser let in before, once guessing has closed
  };
  const Case cases[] = {
      {"the same file written again", [&] { store(kPassword); }, [&] { copy_back(testing::read_file(file)); },
       V::allowed},
      {"the same password stored again", [&] { store(kPassword); }, [&] { store(kPassword); }, V::allowed},
      {"a legacy file rewritten as Argon2id on the first pass", [&] { copy_back(legacy_record(kPassword)); }, [] {},
       V::allowed},
      {"the legacy file put back after that", [&] { copy_back(legacy_record(kPassword)); },
       [&] { copy_back(legacy_record(kPassword)); }, V::allowed},
      // Checked against the new file once, even with guessing closed, and refused.
      {"another password", [&] { store(kPassword); }, [&] { store("another long password"); }, V::refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no file and a new authenticator, so nothing from the previous case is
    // remembered.
    std::filesystem::remove(file);
    // Two wrong guesses close guessing, as ten do in the product, for fewer slow hashes.
    WebAuthenticator auth(file, GuessLimiter::Limits{.failures = 2});
    c.set();
    const std::string browser = basic("browser:" + kPassword);
    // This first pass makes the browser's header a known one.
    ASSERT_EQ(auth.check(browser), V::allowed);
    c.rewrite();
    for (int i = 0; i < 2; ++i) ASSERT_EQ(auth.check(basic("u:guess number " + std::to_string(i))), V::refused);
    // Confirms that guessing is closed: a new header with the right password gets limited.
    ASSERT_EQ(auth.check(basic("new tab:" + kPassword)), V::limited);
    EXPECT_EQ(auth.check(browser), c.verdict);
    // Checked once against the rewritten file, then known again.
    if (c.verdict == V::allowed) {
      EXPECT_EQ(auth.quick_check(browser), V::allowed);
    }
  }
}

// Steps a default GuessLimiter along a fixed clock. At 20 s the tenth failure closes it: 1 failure
// at 0 s, 8 at 10 s, 1 at 20 s. The retry of 40 s is the time until the 0 s failure ages out at 60
// s. Turned-away requests at 30 s do not push that back. The 60 s report counts 14 events since
// the 0 s report: 8+1 failures and 5 turned away. The next report is due one minute later, so 121
// s reports the 80 s failure.
TEST(GuessLimiter, ClosesAfterTenFailuresInAMinuteAndReportsOncePerMinute) {
  using namespace std::chrono_literals;
  GuessLimiter limiter;
  // A default Time plus fixed offsets keeps the test off the real clock.
  const GuessLimiter::Time t0{};
  struct Step {
    std::chrono::seconds at;
    int failures;       // recorded at `at`
    int turned_away;    // recorded at `at`
    bool closed;        // then
    long retry_after;   // then
    std::optional<std::string> report;
  };
  const Step steps[] = {
      {0s, 1, 0, false, 1, " 1 failed password attempt since"},
      {10s, 8, 0, false, 1, std::nullopt},  // 9 within the minute; the line is not due
      {20s, 1, 0, true, 40, std::nullopt},  // the 10th: closed until the first ages out
      {30s, 0, 5, true, 30, std::nullopt},  // turned away: counted, but not extending
      {59s, 0, 0, true, 1, std::nullopt},
      {60s, 0, 0, false, 1, " 14 failed password attempts since"},  // the first one aged out
      {70s, 0, 0, false, 1, std::nullopt},
      {80s, 1, 0, false, 1, std::nullopt},
      {121s, 0, 0, false, 1, " 1 failed password attempt since"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    GuessLimiter::Time now = t0 + step.at;
    for (int i = 0; i < step.failures; ++i) limiter.record_failure(now);
    for (int i = 0; i < step.turned_away; ++i) limiter.record_turned_away();
    // retry is reset to zero before each call, so the expected 1 on open steps shows that closed()
    // writes it even when not closed.
    std::chrono::seconds retry{};
    EXPECT_EQ(limiter.closed(now, &retry), step.closed);
    EXPECT_EQ(retry.count(), step.retry_after);
    std::optional<std::string> report = limiter.take_report(now);
    EXPECT_EQ(report.has_value(), step.report.has_value());
    if (report && step.report) {
      EXPECT_NE(report->find(*step.report), std::string::npos) << *report;
    }
  }
}

}  // namespace
}  // namespace korvex
