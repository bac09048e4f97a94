#include "shell/web_password.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "common/json.hpp"
#include "support/test_support.hpp"

namespace korvex {
namespace {

std::string basic(const std::string& user_and_password) {
  std::string out(4 * ((user_and_password.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(user_and_password.data()),
                          static_cast<int>(user_and_password.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

const std::string kPassword = "correct horse battery";

TEST(WebPassword, RefusesShortOrNonUtf8Passwords) {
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
    if (!status.ok() && !password.empty()) {
      EXPECT_EQ(status.error().find(password), std::string::npos);
    }
  }
  EXPECT_EQ(check_new_web_password("short").error(),
            "The web password must have at least 12 characters; nothing was changed.");
}

TEST(WebPassword, StoresOnlyASaltedHashInAPrivateFile) {
  testing::TempDir dir;
  std::filesystem::path config = dir.path() / "com.korvex.pro";
  ASSERT_TRUE(store_web_password(config, kPassword).ok());
  std::filesystem::path file = web_password_file(config);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string stored = testing::read_file(file);
  EXPECT_EQ(stored.find(kPassword), std::string::npos);
  Json record = Json::parse(stored);
  EXPECT_EQ(record["algorithm"], "pbkdf2-sha256");
  EXPECT_GE(record["rounds"].get<int>(), 200000);

  // The same password stored twice gets a fresh salt.
  ASSERT_TRUE(store_web_password(config, kPassword).ok());
  EXPECT_NE(Json::parse(testing::read_file(file))["salt"], record["salt"]);

  EXPECT_FALSE(store_web_password(config, "too short").ok());
  EXPECT_FALSE(store_web_password({}, kPassword).ok());
}

TEST(WebPassword, ReadsBasicCredentials) {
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

class WebAuthenticatorTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::filesystem::path config_ = dir_.path();
  WebAuthenticator auth_{web_password_file(config_)};
  using V = WebAuthenticator::Verdict;
};

TEST_F(WebAuthenticatorTest, RefusesEverythingUntilAPasswordIsSet) {
  EXPECT_EQ(auth_.password_state(), V::no_password);
  EXPECT_EQ(auth_.check(""), V::no_password);
  EXPECT_EQ(auth_.check(basic("u:" + kPassword)), V::no_password);

  ASSERT_TRUE(store_web_password(config_, kPassword).ok());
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
  EXPECT_EQ(auth_.check(basic("u:" + kPassword)), V::refused);
  EXPECT_EQ(auth_.check(basic("u:" + next)), V::allowed);

  testing::write_file(web_password_file(config_), "{not json");
  EXPECT_EQ(auth_.password_state(), V::unreadable_password);
  EXPECT_EQ(auth_.check(basic("u:" + next)), V::unreadable_password);

  // A hash with too few rounds is not trusted.
  Json weak = Json::parse(R"({"algorithm":"pbkdf2-sha256","rounds":1,"salt":"AAAAAAAAAAAAAAAAAAAAAA==",)"
                          R"("hash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})");
  testing::write_file(web_password_file(config_), weak.dump());
  EXPECT_EQ(auth_.password_state(), V::unreadable_password);

  std::filesystem::remove(web_password_file(config_));
  EXPECT_EQ(auth_.check(basic("u:" + next)), V::no_password);
}

}  // namespace
}  // namespace korvex
