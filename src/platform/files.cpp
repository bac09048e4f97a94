#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <system_error>
#include <vector>

namespace korvex {

namespace {

namespace fs = std::filesystem;

FileStamp stamp_of(const struct stat& st) {
  FileStamp stamp;
  stamp.exists = true;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::int64_t>(st.st_size);
  stamp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

fs::path folder_of(const fs::path& file) {
  fs::path dir = file.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset(other.fd_);
    other.fd_ = -1;
  }
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string os_error_text(int code) { return std::system_category().message(code); }

bool is_symbolic_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

FileStamp stamp_file(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return stamp_of(st);
}

FileStamp stamp_open_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return stamp_of(st);
}

FileStamp pin_file(const fs::path& file, UniqueFd& pin) {
  pin.reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (pin.get() < 0 || ::fstat(pin.get(), &st) != 0) {
    pin.reset();
    return {};
  }
  return stamp_of(st);
}

int read_whole_file(const fs::path& file, std::string& bytes, FileStamp& stamp, UniqueFd* pin, std::size_t limit) {
  bytes.clear();
  stamp = {};
  if (pin) pin->reset();
  // O_NONBLOCK: opening a named pipe must not wait for a writer.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return errno == ENOENT ? 0 : errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return kNotRegularFile;
  if (static_cast<std::uint64_t>(st.st_size) > limit) return kFileTooLarge;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      bytes.clear();
      return kFileTooLarge;
    }
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  stamp = stamp_of(st);
  if (pin) *pin = std::move(fd);
  return 0;
}

std::string read_error_text(int code) {
  if (code == kNotRegularFile) return "it is not a regular file";
  if (code == kFileTooLarge) return "it is larger than " + std::to_string(kDefaultReadLimit / (1024 * 1024)) + " MiB";
  return os_error_text(code);
}

int make_private_folder(const fs::path& dir) {
  if (dir.empty()) return ENOENT;
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      if (p == dir && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
        if (::chmod(p.c_str(), 0700) != 0) return errno;
      }
      break;
    }
    if (errno != ENOENT) return errno;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may create the same folder at the same moment.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

int tighten_to_private(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return 0;
  return ::fchmod(fd, 0600) == 0 ? 0 : errno;
}

int replace_file(const fs::path& file, std::string_view bytes) {
  // Past a file-size limit the write then fails with EFBIG rather than SIGXFSZ ending
  // the process in the middle of a save.
  static const bool ignoring_size_signal = [] { return ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR; }();
  (void)ignoring_size_signal;
  const fs::path dir = folder_of(file);
  std::string temp = (dir / (file.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  auto abandon = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return err;
  };
  if (::fchmod(fd, 0600) != 0) return abandon(errno);
  if (int err = write_all(fd, bytes)) return abandon(err);
  if (::fsync(fd) != 0) return abandon(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(errno);
  if (::rename(temp.c_str(), file.c_str()) != 0) return abandon(errno);
  return sync_folder(dir);
}

void remove_stale_temporaries(const fs::path& file, std::string_view marker) {
  const std::string prefix = file.filename().string() + std::string(marker);
  std::error_code ec;
  for (fs::directory_iterator it(folder_of(file), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  return ::unlink(from.c_str()) == 0 ? 0 : errno;
}

FileLock::~FileLock() { release(); }

int FileLock::acquire(const fs::path& lock_file) {
  release();
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return errno;
  (void)tighten_to_private(fd);  // a lock file of an older version may be wider
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return err;
  }
  fd_ = fd;
  return 0;
}

void FileLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing the last descriptor drops the flock
  fd_ = -1;
}

}  // namespace korvex
