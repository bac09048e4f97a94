/*
 * Tests check_for_update end to end against loopback servers. Each case serves a manifest, and
 * sometimes its minisign signature, from a FileServer. It then builds UpdateSettings from the
 * manifest address and a public key, and checks either the returned Json or the error text. A
 * global gtest environment points SSL_CERT_FILE at a test CA before the first test runs, so the
 * https cases can reach the same FileServer through a TlsFront holding a certificate from that CA.
 * Further tests pin the redirect rules, the time limit over a whole redirect chain, numeric
 * version comparison and the shape of the build's own update settings.
 */
#include "shell/update_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "desktop/update_fixture.hpp"
#include "fakes/test_ca.hpp"
#include "fakes/tls_front.hpp"
#include "shell/app_config.hpp"

namespace korvex {
namespace {

using testing::SigningKey;

// Every signature below is made over this text. Its version 2.4.0 is newer than the 2.3.1 passed
// as the current version, so each check that verifies reports an update as available.
const std::string kManifest =
    R"({"version":"2.4.0","notes":"Faster scans","pub_date":"2026-12-01T00:00:00Z","platforms":{}})";

// Each case changes exactly one of manifest, signature file or key setting away from a good check,
// so each error names the one thing that differs.
TEST(UpdateCheck, AcceptsOnlyAManifestSignedByTheConfiguredKey) {
  SigningKey signer, stranger;
  ASSERT_TRUE(signer.ok() && stranger.ok());
  const std::string good = signer.sign(kManifest);
  ASSERT_FALSE(good.empty());
  std::string forged_comment = good;
  // The replacement text is 24 characters, exactly as long as "trusted comment: release", which
  // SigningKey::sign writes by default. The signature file therefore keeps its layout, and only
  // the comment text that minisign's global signature covers differs.
  forged_comment.replace(forged_comment.find("trusted comment: release"), 24, "trusted comment: forged!");

  struct Case {
    const char* name;
    std::string manifest;
    std::optional<std::string> signature;  // none: no signature file on the server
    std::string key;
    std::optional<std::string> error;      // none: the check succeeds
  };
  // The setting is the key file's text in base64, as base64_of makes it. The third case shows that
  // the raw key file text is accepted as well.
  const std::string key = testing::base64_of(signer.public_key_file());
  // The first two cases cover both signature forms minisign makes: sign's default gives a
  // prehashed one, and passing true gives a plain (legacy) one.
  const Case cases[] = {
      {"prehashed signature", kManifest, good, key, std::nullopt},
      {"plain signature", kManifest, signer.sign(kManifest, true), key, std::nullopt},
      {"key file text as the setting", kManifest, good, signer.public_key_file(), std::nullopt},
      {"manifest changed after signing", kManifest + " ", good, key, "The update signature does not verify"},
      {"signed by another key", kManifest, stranger.sign(kManifest), key,
       "The update signature was made with another key"},
      {"trusted comment changed", kManifest, forged_comment, key,
       "The update signature's trusted comment does not verify"},
      {"garbage signature", kManifest, std::string("not a signature\n"), key,
       "The update signature is not a minisign signature"},
      {"no signature file", kManifest, std::nullopt, key, "The update server answered 404 for "},
      {"unreadable key", kManifest, good, "bm90IGEga2V5IGF0IGFsbCwganVzdCBzb21lIHRleHQgdGhhdCBpcyBsb25nIGVub3VnaA==",
       "The update public key is not a minisign Ed25519 key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FileServer server;
    server.put("/releases/latest/download/latest.json", c.manifest);
    // Without a put, the .minisig path falls through to the server's 404, which the "no signature
    // file" case expects.
    if (c.signature) server.put("/releases/latest/download/latest.json.minisig", *c.signature);
    // Only the manifest address is configured. The checker finds the signature at the manifest's
    // path plus .minisig, as the 404 case shows.
    UpdateSettings settings{server.url("/releases/latest/download/latest.json"), c.key};
    Outcome<Json> answer = check_for_update(settings, "2.3.1", std::chrono::seconds(5));
    if (c.error) {
      ASSERT_FALSE(answer.ok());
      // rfind(prefix, 0) == 0 is a starts-with test. Only the start of the error is compared
      // because the 404 message goes on with the address, whose port changes on each run.
      EXPECT_EQ(answer.error().rfind(*c.error, 0), 0u) << answer.error();
    } else {
      ASSERT_TRUE(answer.ok()) << answer.error();
      // The answer combines the current version passed in with the manifest's version, notes and
      // pub_date, and reports available because 2.4.0 is newer. The manifest's platforms field
      // does not appear in it.
      EXPECT_EQ(answer.value(), Json::parse(R"({"available":true,"current_version":"2.3.1","version":"2.4.0",
                                             "notes":"Faster scans","pub_date":"2026-12-01T00:00:00Z"})"));
    }
  }
}

/// A CA of the test's own, trusted through SSL_CERT_FILE before any test runs: the
/// client may read its trust store once, at the first https request of the process.
class UpdateCaEnvironment : public ::testing::Environment {
 public:
  // Runs once, before the first test, because the environment is registered at static
  // initialization below. The final setenv argument 1 overwrites any SSL_CERT_FILE already set.
  void SetUp() override {
    ca_ = std::make_unique<testing::TestCa>("update", dir_.path());
    ::setenv("SSL_CERT_FILE", ca_->cert_file().c_str(), 1);
  }
  testing::TestCa& ca() { return *ca_; }

 private:
  // Declared before ca_, so it is destroyed after ca_, and the CA's files stay in place for as
  // long as the CA object exists.
  testing::TempDir dir_;
  std::unique_ptr<testing::TestCa> ca_;
};

// AddGlobalTestEnvironment takes ownership of the object and returns the same pointer. The cast
// only restores the derived type, so tests can reach update_ca->ca().
UpdateCaEnvironment* const update_ca =
    static_cast<UpdateCaEnvironment*>(::testing::AddGlobalTestEnvironment(new UpdateCaEnvironment));

// Each case routes the configured feed through the server's redirect table, then checks the exact
// error text and how often the feed path was requested.
TEST(UpdateCheck, FollowsRedirectsFromHttpsToHttpsOnlyAndAtMostFive) {
  SigningKey signer;
  ASSERT_TRUE(signer.ok());
  const std::string key = testing::base64_of(signer.public_key_file());
  const std::string feed = "/releases/latest/download/latest.json";

  struct Case {
    const char* name;
    // Sets up the server's paths, given its https and its plain address.
    std::function<void(testing::FileServer&, const std::string& https, const std::string& http)> serve;
    bool start_plain;                  // the configured address is http://
    std::optional<std::string> error;  // none: the check succeeds; {https} and {http} stand for the addresses
    // How many times the configured feed path is fetched. In the loop case this is 6: the first
    // request plus five redirects that each lead back to the feed, after which the checker gives
    // up.
    int feed_requests;
  };
  const Case cases[] = {
      {"two redirects, absolute then relative",
       [&](testing::FileServer& s, const std::string& https, const std::string&) {
         // Takes only the port from the TLS front's address and names the host as localhost, so
         // the first hop is an absolute https address. The next hop is then relative to that new
         // address.
         s.redirect(feed, "https://localhost:" + https.substr(https.rfind(':') + 1) + "/stage/latest.json");
         s.redirect("/stage/latest.json", "/assets/latest.json");
         // The signature follows its own chain, separate from the manifest's, and ends beside the
         // manifest that is served at /assets.
         s.redirect(feed + ".minisig", "/assets/latest.json.minisig");
       },
       false, std::nullopt, 1},
      {"relative redirects with dot segments, resolved rather than joined",
       [&](testing::FileServer& s, const std::string&, const std::string&) {
         // The base directory is /releases/latest/download/. The first ".." gives
         // /releases/latest/, the second gives /releases/, and then download/v9/latest.json
         // appends to give /releases/download/v9/latest.json. Simply joining the strings would ask
         // for a path the server does not hold.
         s.redirect(feed, "../../download/v9/latest.json");
         // From the same base, "." stays put, each ".." climbs one level to /releases/, and the
         // final "." stays, so this resolves to /releases/download/v9/latest.json.minisig.
         s.redirect(feed + ".minisig", "./../.././download/v9/latest.json.minisig");
         s.put("/releases/download/v9/latest.json", kManifest);
         s.put("/releases/download/v9/latest.json.minisig", signer.sign(kManifest));
       },
       false, std::nullopt, 1},
      {"dot segments that climb above the root stop there",
       [&](testing::FileServer& s, const std::string&, const std::string&) {
         // Only three levels lie above /releases/latest/download/. The two extra ".." stay at the
         // root, giving /assets/latest.json, which the loop below serves.
         s.redirect(feed, "../../../../../assets/latest.json");
         s.redirect(feed + ".minisig", "/../assets/latest.json.minisig");
       },
       false, std::nullopt, 1},
      {"a Location that is no address",
       [&](testing::FileServer& s, const std::string&, const std::string&) {
         // The space makes the Location no address. The error quotes the Location exactly as the
         // server sent it.
         s.redirect(feed, "/assets/latest json");
       },
       false, "The update server redirected {https}" + feed + " to /assets/latest json, which is not an address", 1},
      {"a redirect to http",
       [&](testing::FileServer& s, const std::string&, const std::string& http) {
         // Goes from https to plain http on the same server, which is refused before the new
         // address is fetched.
         s.redirect(feed, http + "/assets/latest.json");
       },
       false, "The update server redirected {https}" + feed + " to {http}/assets/latest.json; only https to https is followed",
       1},
      {"a redirect from a plain address",
       [&](testing::FileServer& s, const std::string& https, const std::string&) {
         // The configured address is http here, so even a redirect to https breaks the
         // https-to-https rule.
         s.redirect(feed, https + "/assets/latest.json");
       },
       true, "The update server redirected {http}" + feed + " to {https}/assets/latest.json; only https to https is followed",
       1},
      {"a loop", [&](testing::FileServer& s, const std::string&, const std::string&) { s.redirect(feed, feed); }, false,
       "The update server redirected more than 5 times, last to " + feed, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FileServer server;
    // The front ends TLS with a certificate issued by the test CA and forwards to the FileServer's
    // port. One FileServer therefore answers both the https address and the plain http one, and
    // its request counts cover both.
    testing::TlsFront front(update_ca->ca().issue({}), server.port());
    // url("") gives the plain scheme, host and port with no path, so addresses are built by
    // appending a path.
    const std::string https = front.url(), http = server.url("");
    server.put("/assets/latest.json", kManifest);
    server.put("/assets/latest.json.minisig", signer.sign(kManifest));
    c.serve(server, https, http);
    // The feed path is appended to whichever address the case starts from.
    UpdateSettings settings{(c.start_plain ? http : https) + feed, key};
    Outcome<Json> answer = check_for_update(settings, "2.3.1", std::chrono::seconds(5));
    if (c.error) {
      std::string expected = *c.error;
      // Replaces the first occurrence of each mark. Every expected text holds each mark at most
      // once.
      for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{https}", https}, {"{http}", http}}) {
        if (std::size_t at = expected.find(mark); at != std::string::npos) expected.replace(at, mark.size(), value);
      }
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), expected);
      // A refused redirect is not fetched.
      EXPECT_EQ(server.requests("/assets/latest.json"), 0);
    } else {
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(answer->at("version"), "2.4.0");
    }
    // Checked for every case, including the failing ones, so that a refused or looping redirect
    // shows exactly how far the checker went.
    EXPECT_EQ(server.requests(feed), c.feed_requests);
  }
}

TEST(UpdateCheck, ATimeOutOnARedirectChainNamesTheLimitOfTheWholeChain) {
  SigningKey signer;
  ASSERT_TRUE(signer.ok());
  const std::string feed = "/releases/latest/download/latest.json";
  testing::FileServer server;
  testing::TlsFront front(update_ca->ca().issue({}), server.port());
  server.redirect(feed, "/assets/latest.json");
  // A stalled path gets no reply until the FileServer's destructor sets stopping_, so the second
  // hop waits until the time limit runs out.
  server.stall("/assets/latest.json");
  UpdateSettings settings{front.url() + feed, testing::base64_of(signer.public_key_file())};
  // The 3000 ms covers the whole chain. The error names this full figure, not the smaller part of
  // it that was left when the second hop started.
  Outcome<Json> answer = check_for_update(settings, "2.3.1", std::chrono::milliseconds(3000));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Timed out after 3000 ms waiting for the reply");
  // It ran out on the second hop, with part of the limit left for it.
  EXPECT_EQ(server.requests(feed), 1);
  EXPECT_EQ(server.requests("/assets/latest.json"), 1);
}

// compare_versions returns -1, 0 or 1, as the cases expect.
TEST(UpdateCheck, VersionsCompareByNumberNotByText) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // "2.10.0" is after "2.9.9" because 10 > 9, although "1" sorts before "9" as text. The cases
  // also require that a missing part equals zero ("2.3" vs "2.3.0"), that a leading v is ignored,
  // and that a "-beta" suffix does not change the order.
  const Case cases[] = {
      {"2.3.1", "2.3.1", 0}, {"2.10.0", "2.9.9", 1}, {"2.3", "2.3.0", 0},
      {"v2.4.0", "2.3.1", 1}, {"2.3.1-beta", "2.3.1", 0}, {"1.9", "2.0", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(UpdateCheck, TheBuildsPublicKeyIsAMinisignKey) {
  // Reads the settings compiled into the build, with no test setup of its own.
  Outcome<AppConfig> config = create_app_config();
  ASSERT_TRUE(config.ok()) << config.error();
  // The key setting's length is pinned, and it must also parse as a minisign public key.
  EXPECT_EQ(config->update.public_key.size(), 152u);
  EXPECT_TRUE(read_minisign_public_key(config->update.public_key).ok());
  const std::string tail = "releases/latest/download/latest.json";
  // An ends-with check: the manifest address must end in the release download path.
  EXPECT_EQ(config->update.manifest_url.compare(config->update.manifest_url.size() - tail.size(), tail.size(), tail), 0);
}

}  // namespace
}  // namespace korvex
