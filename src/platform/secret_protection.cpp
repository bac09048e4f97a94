#include "platform/secret_protection.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "common/text.hpp"
#include "platform/files.hpp"

namespace korvex {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

/// Key bytes that are wiped when they go out of scope.
struct KeyBytes {
  std::array<unsigned char, kKeySize> bytes{};
  ~KeyBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string key_file_error(const fs::path& file, const std::string& reason) {
  return fill("Could not use the secret key file {}: {}", {file.string(), reason});
}

/// Reads the key file, refusing one that another user or program could have chosen or
/// read: a link, a file of another user, or one that stays open to others. A file of
/// ours that an older version left wider is narrowed to 0600 first.
Status read_key_file(const fs::path& file, KeyBytes& key) {
  if (is_symbolic_link(file)) return fail(key_file_error(file, "it is a symbolic link"));
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fail(key_file_error(file, os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(key_file_error(file, os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail(key_file_error(file, "it is not a regular file"));
  if (st.st_uid != ::geteuid()) return fail(key_file_error(file, "it belongs to another user"));
  if ((st.st_mode & 077) != 0) {
    if (tighten_to_private(fd.get()) != 0 || ::fstat(fd.get(), &st) != 0 || (st.st_mode & 077) != 0) {
      return fail(key_file_error(file, "other users may read it"));
    }
  }
  std::array<unsigned char, kKeySize + 1> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return fail(key_file_error(file, os_error_text(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  const bool fits = got == kKeySize;
  if (fits) std::copy(bytes.begin(), bytes.begin() + kKeySize, key.bytes.begin());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!fits) return fail(key_file_error(file, "it does not hold a key of 32 bytes"));
  return done();
}

/// Every creator of a key file holds this lock, so a temporary seen while holding it
/// is a leftover of a creator that died (some are hard links to the live key).
int lock_key_folder(const fs::path& file, FileLock& lock) {
  fs::path lock_file = file;
  lock_file += ".lock";
  if (int err = lock.acquire(lock_file)) return err;
  remove_stale_temporaries(file, ".new-");
  return 0;
}

/// Publishes a fresh random key. The key is written to a private temporary file and
/// linked into place, so a racing process sees either no key file or the whole key, and
/// the loser of the race takes the winner's key.
Status create_key_file(const fs::path& dir, const fs::path& file, KeyBytes& key) {
  if (int err = make_private_folder(dir)) {
    return fail(fill("Could not create the settings folder {}: {}", {dir.string(), os_error_text(err)}));
  }
  FileLock lock;
  if (int err = lock_key_folder(file, lock)) return fail(key_file_error(file, os_error_text(err)));
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
    return fail(key_file_error(file, "the system's random source failed"));
  }
  std::string temp = file.string() + ".new-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // O_CREAT | O_EXCL, mode 0600
  if (fd < 0) return fail(key_file_error(file, os_error_text(errno)));
  int err = 0;
  std::size_t written = 0;
  while (err == 0 && written < key.bytes.size()) {
    ssize_t n = ::write(fd, key.bytes.data() + written, key.bytes.size() - written);
    if (n < 0) {
      if (errno != EINTR) err = errno;
    } else {
      written += static_cast<std::size_t>(n);
    }
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::link(temp.c_str(), file.c_str()) != 0) err = errno;
  ::unlink(temp.c_str());
  if (err == EEXIST) return read_key_file(file, key);
  if (err != 0) return fail(key_file_error(file, os_error_text(err)));
  return done();
}

std::string machine_id() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string bytes;
    FileStamp stamp;
    if (read_whole_file(path, bytes, stamp, nullptr, 4096) == 0 && stamp.exists) {
      while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == ' ')) bytes.pop_back();
      if (!bytes.empty()) return bytes;
    }
  }
  // Without a machine id the key file and the user id still bind the sealing.
  return {};
}

Status derive_key(const KeyBytes& file_key, KeyBytes& out) {
  const std::string salt = machine_id();
  const std::string info = "korvex-pro secret protection v1 uid " + std::to_string(::getuid());
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  EVP_PKEY_CTX_free);
  std::size_t size = out.bytes.size();
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(salt.data()),
                                        static_cast<int>(salt.size())) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), file_key.bytes.data(), static_cast<int>(file_key.bytes.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())) > 0 &&
            EVP_PKEY_derive(ctx.get(), out.bytes.data(), &size) > 0 && size == out.bytes.size();
  if (!ok) return fail("Could not derive the secret protection key");
  return done();
}

/// The sealing keys derived in this process, by key file, kept in memory only. Each use
/// still reads the key file (a few system calls, its checks included) and derives
/// again only when its bytes changed; the derivation and the machine id are the cost.
struct DerivedKeys {
  struct Entry {
    KeyBytes file_key;
    KeyBytes sealing_key;
  };
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Entry>> by_file;
};

DerivedKeys& derived_keys() {
  static DerivedKeys* keys = new DerivedKeys;  // never destroyed: threads may seal at exit
  return *keys;
}

Status sealing_key_from(const fs::path& file, const KeyBytes& file_key, KeyBytes& out) {
  DerivedKeys& cache = derived_keys();
  std::lock_guard lock(cache.mutex);
  std::unique_ptr<DerivedKeys::Entry>& entry = cache.by_file[file.string()];
  if (entry && CRYPTO_memcmp(entry->file_key.bytes.data(), file_key.bytes.data(), kKeySize) == 0) {
    out.bytes = entry->sealing_key.bytes;
    return done();
  }
  {
    // First use in this process (or a new key): clear what dead creators left behind.
    FileLock creators;
    (void)lock_key_folder(file, creators);
  }
  auto fresh = std::make_unique<DerivedKeys::Entry>();
  fresh->file_key.bytes = file_key.bytes;
  Status derived = derive_key(file_key, fresh->sealing_key);
  if (!derived.ok()) return derived;
  out.bytes = fresh->sealing_key.bytes;
  entry = std::move(fresh);
  return done();
}

/// The sealing key for `key_dir`; `create` makes the key file when it is missing.
Status sealing_key(const fs::path& key_dir, bool create, KeyBytes& out) {
  const fs::path file = key_dir / kSecretKeyFileName;
  KeyBytes file_key;
  Status read = read_key_file(file, file_key);
  if (!read.ok()) {
    if (!create || is_symbolic_link(file) || stamp_file(file).exists) return read;
    Status made = create_key_file(key_dir, file, file_key);
    if (!made.ok()) return made;
  }
  return sealing_key_from(file, file_key, out);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

Outcome<std::string> protect_bytes(const fs::path& key_dir, std::string_view plain, std::string_view bound_to) {
  KeyBytes key;
  Status keyed = sealing_key(key_dir, true, key);
  if (!keyed.ok()) return keyed.failure();
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  if (RAND_bytes(out, static_cast<int>(kNonceSize)) != 1) return fail("Could not seal the secret: the system's random source failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  int tail = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), out) == 1 &&
            (bound_to.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                                                   reinterpret_cast<const unsigned char*>(bound_to.data()),
                                                   static_cast<int>(bound_to.size())) == 1) &&
            EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + len, &tail) == 1 &&
            static_cast<std::size_t>(len + tail) == plain.size() &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                out + kNonceSize + plain.size()) == 1;
  if (!ok) return fail("Could not seal the secret: the cipher failed");
  return sealed;
}

Outcome<std::string> unprotect_bytes(const fs::path& key_dir, std::string_view sealed, std::string_view bound_to) {
  if (sealed.size() < kNonceSize + kTagSize) return fail("The sealed secret is too short");
  KeyBytes key;
  Status keyed = sealing_key(key_dir, false, key);
  if (!keyed.ok()) return keyed.failure();
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  const std::size_t body = sealed.size() - kNonceSize - kTagSize;
  std::string plain(body, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::array<unsigned char, kTagSize> tag{};
  std::copy(in + kNonceSize + body, in + sealed.size(), tag.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  int tail = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), in) == 1 &&
            (bound_to.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                                                   reinterpret_cast<const unsigned char*>(bound_to.data()),
                                                   static_cast<int>(bound_to.size())) == 1) &&
            EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceSize, static_cast<int>(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("The sealed secret does not open with this user's key");
  }
  return plain;
}

}  // namespace korvex
