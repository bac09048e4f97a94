#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvex {

/// Which version of a file is on disk, cheap to compare: a replaced file gets a new inode,
/// a rewritten one a new size or times.
struct FileStamp {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

/// An open file descriptor, closed when the value dies.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  void reset(int fd = -1);

 private:
  int fd_;
};

/// The operating system's text for an errno value ("Permission denied"); thread-safe.
std::string os_error_text(int code);

/// True when `path` itself is a symbolic link (it is not followed).
bool is_symbolic_link(const std::filesystem::path& path);

/// The stamp of `file` now; a missing or unreachable file has exists == false.
FileStamp stamp_file(const std::filesystem::path& file);

/// The stamp of an open file.
FileStamp stamp_open_file(int fd);

/// Opens `file` for reading and answers the stamp of the version opened; `pin` keeps
/// that version open (missing file: exists == false and `pin` empty). While a version
/// is held open its inode number cannot be reused, so a later version's stamp always
/// differs from it.
FileStamp pin_file(const std::filesystem::path& file, UniqueFd& pin);

/// `read_whole_file`'s answers beyond errno values.
inline constexpr int kNotRegularFile = -1;  // a pipe, device or socket (a folder is EISDIR)
inline constexpr int kFileTooLarge = -2;    // more than the reader's limit
/// The largest file `read_whole_file` reads unless told otherwise.
inline constexpr std::size_t kDefaultReadLimit = 4 * 1024 * 1024;

/// Reads all of `file` together with the stamp of the version read, which `pin` (when
/// given) keeps open. Only a regular file of at most `limit` bytes is read: the open
/// never blocks (a named pipe answers kNotRegularFile at once) and no more than `limit`
/// bytes are taken in, also from a file that grows while it is read (kFileTooLarge). A
/// link is followed. A missing file answers 0 with stamp.exists == false; any other
/// failure answers its errno.
int read_whole_file(const std::filesystem::path& file, std::string& bytes, FileStamp& stamp,
                    UniqueFd* pin = nullptr, std::size_t limit = kDefaultReadLimit);

/// The reason behind an answer of `read_whole_file` (or any errno), as a text that
/// completes "could not be read: ...".
std::string read_error_text(int code);

/// Creates `dir` and its missing parents with mode 0700. When `dir` itself exists and
/// belongs to this user, its mode is tightened to 0700; parents that exist are left as
/// they are. Answers 0 or the errno of the step that failed.
int make_private_folder(const std::filesystem::path& dir);

/// Narrows an open file that belongs to this user to mode 0600 when group or others
/// have any access. Answers 0 or errno.
int tighten_to_private(int fd);

/// Replaces `file` as one step: the bytes go to a fresh temporary file beside it (mode
/// 0600), which is synced, renamed over `file`, and then the folder is synced. Readers
/// see the old or the new whole file, also when the process dies half-way. Answers 0 or
/// the errno of the step that failed (the temporary file is then removed). A file-size
/// limit (ulimit -f) fails the write with EFBIG instead of ending the process.
int replace_file(const std::filesystem::path& file, std::string_view bytes);

/// Removes temporary files that `replace_file` left beside `file` when its process died
/// (named after `file`, then `marker` and six characters). Only safe while holding the
/// lock that every writer of `file` takes.
void remove_stale_temporaries(const std::filesystem::path& file, std::string_view marker = ".tmp-");

/// Renames `from` to `to` unless `to` exists (then answers EEXIST). Answers 0 or errno.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

/// An exclusive advisory lock (flock) on a lock file, shared by every process that
/// opens the same path; released when the value dies or the process ends.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  /// Creates `lock_file` (mode 0600) when missing and waits for the lock. Answers 0 or errno.
  int acquire(const std::filesystem::path& lock_file);
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace korvex
