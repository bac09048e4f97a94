/*
 * Checks for a newer release by fetching a signed manifest over https, verifying its minisign
 * signature and comparing its version with the running one. check_for_update reads the configured
 * public key first, then fetches the manifest and its ".minisig" companion through
 * fetch_following_redirects. It checks the raw manifest bytes with verify_minisign before parsing
 * them as JSON, and reads the "version" member with compare_versions. Base64 decoding and
 * signature checks use libsodium, started once through sodium_ready, and redirect targets are
 * resolved with Boost.URL.
 */
#include "shell/update_check.hpp"

#include <sodium.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "common/text.hpp"
#include "platform/https_client.hpp"

namespace korvex {

namespace {

namespace urls = boost::urls;

// The buffer starts at the text's length because decoding never yields more bytes than characters.
// With no ignored characters and no end pointer, any stray character, including whitespace, makes
// the decode fail.
std::optional<std::vector<std::uint8_t>> base64_bytes(std::string_view text) {
  std::vector<std::uint8_t> out(text.size());
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Splits on '\n' and drops one trailing '\r' per line. A final newline adds no empty line: "a\r\n"
// gives ["a"], "a\n\nb" gives ["a", "", "b"], and empty text gives no lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Only these five statuses are followed; 300, 304 and the rest end the chain as failures.
bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

/// Where a Location header points, resolved against the address that answered it as
/// RFC 3986 section 5.2 says (dot segments removed); nothing when either is no address.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  boost::system::result<urls::url_view> from = urls::parse_uri(base);
  boost::system::result<urls::url_view> reference = urls::parse_uri_reference(location);
  if (!from || !reference) return std::nullopt;
  urls::url resolved;
  if (!urls::resolve(*from, *reference, resolved)) return std::nullopt;
  // Boost.URL 1.81 keeps the ".." segments that would climb above the root, where the
  // RFC drops them; they go here, in the text, as its path setters would write "/./".
  const std::string_view text = resolved.buffer();
  // encoded_path views into the same buffer as text, which is what lets the pointer difference
  // below locate it.
  const std::string_view path = resolved.encoded_path();
  // Counts the leading "/.." segments. "/../../a" gives 6 and keeps "/a", "/.." gives 3 and
  // becomes "/", while "/..a" stays because the next character must be '/' or the end.
  std::size_t climbed = 0;
  while (path.substr(climbed, 3) == "/.." && (path.size() == climbed + 3 || path[climbed + 3] == '/')) climbed += 3;
  if (climbed == 0) return std::string(text);
  const std::size_t path_at = static_cast<std::size_t>(path.data() - text.data());
  std::string out(text.substr(0, path_at));
  out += climbed == path.size() ? std::string_view("/") : path.substr(climbed);
  out += text.substr(path_at + path.size());
  return out;
}

/// GETs `url` and answers the body of its 200 reply, following up to
/// `kMaxUpdateRedirects` redirects from https to https: the code-hosting service answers
/// a release's download address with a redirect to where the file is stored. The time
/// limit and the size bound of a reply hold for the whole chain.
Outcome<std::string> fetch_following_redirects(std::string url, std::chrono::milliseconds time_limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + time_limit;
  // Counts body bytes over every hop, redirect bodies included, so the size bound covers the whole
  // chain.
  std::size_t received = 0;
  // redirects counts hops already followed: with a limit of 5, at most six requests go out, and a
  // sixth reply that redirects again fails at the check below.
  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return fail(fill("Timed out after {} ms following the update server's redirects", {std::to_string(time_limit.count())}));
    }
    // A time-out names the chain's limit, not the part of it this hop had left.
    Outcome<HttpsClient> client = HttpsClient::build(left, HttpsClient::LimitScope::whole_request, time_limit);
    if (!client.ok()) return client.failure();
    HttpRequest request;
    request.url = url;
    Outcome<HttpReply> reply = client->send(request);
    if (!reply.ok()) return reply.failure();
    received += reply->body.size();
    if (received > kMaxReplyBodyBytes) {
      return fail(fill("The update server's replies came to more than {} MiB", {std::to_string(kMaxReplyBodyBytes >> 20)}));
    }
    // Only 200 is accepted; any other status, 2xx included, fails unless it is a redirect carrying
    // a Location header.
    if (reply->status == 200) return std::move(reply->body);
    const std::optional<std::string> location = reply->header("Location");
    if (!is_redirect(reply->status) || !location) {
      return fail(fill("The update server answered {} for {}", {std::to_string(reply->status), url}));
    }
    if (redirects == kMaxUpdateRedirects) {
      return fail(fill("The update server redirected more than {} times, last to {}",
                       {std::to_string(kMaxUpdateRedirects), *location}));
    }
    // Resolved against the hop that answered, so a relative Location such as "/files/m.json" keeps
    // that hop's host.
    std::optional<std::string> resolved = resolve_location(url, *location);
    if (!resolved) {
      return fail(fill("The update server redirected {} to {}, which is not an address", {url, *location}));
    }
    std::string next = std::move(*resolved);
    // Both the address that answered and the new target are checked on every hop.
    if (!is_https(url) || !is_https(next)) {
      return fail(fill("The update server redirected {} to {}; only https to https is followed", {url, next}));
    }
    url = std::move(next);
  }
}

bool sodium_ready() {
  // A function-local static runs sodium_init once, even across threads; a failure is cached and
  // never retried.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Outcome<MinisignPublicKey> read_minisign_public_key(std::string_view text) {
  std::string file(text);
  // A bare key line is 56 characters (42 bytes in Base64), so only longer text without the comment
  // prefix is taken as Base64 of the whole key file.
  if (!starts_with(text, "untrusted comment:") && text.size() > 60) {
    // Base64 of the whole key file.
    std::optional<std::vector<std::uint8_t>> decoded = base64_bytes(text);
    if (!decoded) return fail("The update public key is not Base64");
    file.assign(decoded->begin(), decoded->end());
  }
  std::string_view key_line;
  // The key is the first non-empty, non-comment line. If there is none, key_line stays empty,
  // decodes to zero bytes and fails the size check.
  for (std::string_view line : lines_of(file)) {
    if (!line.empty() && !starts_with(line, "untrusted comment:")) {
      key_line = line;
      break;
    }
  }
  std::optional<std::vector<std::uint8_t>> bytes = base64_bytes(key_line);
  // 42 bytes: the algorithm tag "Ed", an 8-byte key id and a 32-byte Ed25519 public key.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return fail("The update public key is not a minisign Ed25519 key");
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Status verify_minisign(const MinisignPublicKey& key, std::string_view message, std::string_view signature_file) {
  if (!sodium_ready()) return fail("The signature library could not start");
  std::vector<std::string_view> lines = lines_of(signature_file);
  // Lines after the fourth are ignored.
  if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:") || !starts_with(lines[2], "trusted comment: ")) {
    return fail("The update signature is not a minisign signature");
  }
  std::optional<std::vector<std::uint8_t>> signature = base64_bytes(lines[1]);
  // 74 bytes: the 2-byte algorithm tag, the 8-byte key id and a 64-byte Ed25519 signature.
  if (!signature || signature->size() != 74 || (*signature)[0] != 'E' ||
      ((*signature)[1] != 'd' && (*signature)[1] != 'D')) {
    return fail("The update signature is not a minisign signature");
  }
  if (std::memcmp(signature->data() + 2, key.key_id.data(), 8) != 0) {
    return fail("The update signature was made with another key");
  }
  const std::uint8_t* sig = signature->data() + 10;
  std::vector<std::uint8_t> signed_bytes;
  if ((*signature)[1] == 'D') {
    // "ED" signs the unkeyed 64-byte BLAKE2b hash of the message instead of the message itself.
    signed_bytes.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(signed_bytes.data(), signed_bytes.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), nullptr, 0);
  } else {
    signed_bytes.assign(message.begin(), message.end());
  }
  if (crypto_sign_verify_detached(sig, signed_bytes.data(), signed_bytes.size(), key.key.data()) != 0) {
    return fail("The update signature does not verify");
  }
  // The global signature covers the 64-byte file signature followed by this text, which binds the
  // trusted comment to this signature.
  std::string_view trusted = lines[2].substr(std::strlen("trusted comment: "));
  std::optional<std::vector<std::uint8_t>> global = base64_bytes(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return fail("The update signature's trusted comment is not signed");
  std::vector<std::uint8_t> global_message(sig, sig + crypto_sign_BYTES);
  global_message.insert(global_message.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), global_message.data(), global_message.size(), key.key.data()) != 0) {
    return fail("The update signature's trusted comment does not verify");
  }
  return done();
}

int compare_versions(std::string_view a, std::string_view b) {
  auto core = [](std::string_view v) {
    // Cuts at the first '-' or '+' and drops one leading 'v'. For example, "v2.3.1-rc1+b7" becomes
    // [2, 3, 1].
    std::size_t cut = v.find_first_of("-+");
    v = v.substr(0, cut);
    if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    std::vector<unsigned long long> parts;
    while (true) {
      std::size_t dot = v.find('.');
      std::string_view part = v.substr(0, dot);
      unsigned long long number = 0;
      auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
      // A part that is not wholly digits, or that overflows, counts as 0: "1.x" gives [1, 0].
      parts.push_back(error == std::errc() && end == part.data() + part.size() ? number : 0);
      if (dot == std::string_view::npos) break;
      v.remove_prefix(dot + 1);
    }
    return parts;
  };
  std::vector<unsigned long long> x = core(a), y = core(b);
  // Missing trailing parts count as 0, so "1.2" equals "1.2.0". For "2.3.1" against "2.10.0", the
  // second parts compare 3 < 10, giving -1.
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    unsigned long long p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

Outcome<Json> check_for_update(const UpdateSettings& settings, std::string_view current_version,
                               std::chrono::milliseconds time_limit) {
  // The key is read first, so a bad setting fails before any request goes out.
  Outcome<MinisignPublicKey> key = read_minisign_public_key(settings.public_key);
  if (!key.ok()) return key.failure();
  Outcome<std::string> manifest = fetch_following_redirects(settings.manifest_url, time_limit);
  if (!manifest.ok()) return manifest.failure();
  // The signature fetch gets its own full time_limit, so the whole check can take up to twice
  // that.
  Outcome<std::string> signature = fetch_following_redirects(settings.manifest_url + ".minisig", time_limit);
  if (!signature.ok()) return signature.failure();
  Status verified = verify_minisign(key.value(), manifest.value(), signature.value());
  if (!verified.ok()) return verified.failure();

  // Parsing without exceptions; malformed JSON comes back discarded and is refused below.
  Json parsed = Json::parse(manifest.value(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("version") || !parsed["version"].is_string()) {
    return fail("The update manifest has no version");
  }
  const std::string version = parsed["version"].get<std::string>();
  Json answer = Json::object();
  // The update is available only when the manifest's version is strictly newer than the current
  // one.
  answer["available"] = compare_versions(version, current_version) > 0;
  answer["current_version"] = std::string(current_version);
  answer["version"] = version;
  // notes and pub_date are copied with whatever JSON type they have, and become null when absent.
  answer["notes"] = parsed.contains("notes") ? parsed["notes"] : Json();
  answer["pub_date"] = parsed.contains("pub_date") ? parsed["pub_date"] : Json();
  return answer;
}

}  // namespace korvex
