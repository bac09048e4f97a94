#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/outcome.hpp"

namespace korvex {

/// How a store saves by itself.
struct SettingsStoreOptions {
  SettingsStoreOptions() = default;
  explicit SettingsStoreOptions(std::chrono::milliseconds delay) : autosave_delay(delay) {}

  /// Wait after the last change before the automatic save; zero turns it off.
  std::chrono::milliseconds autosave_delay{100};
  /// Receives the line that tells the user a file was set aside. Called during a save,
  /// under the store's locks: it may take only innermost locks (the bot log).
  std::function<void(std::string)> notice;
};

/// The process's copy of the settings file: a map from key to JSON value.
///
/// Saves are safe against the other process holding its own copy of the same file: a
/// save locks the file, reads it again, lays over it only the keys this process set or
/// removed since its last load or save, and replaces the file atomically. The file is
/// read at the first use. A file that does not read as a JSON object gives an empty
/// store and is renamed aside ("credentials.json.corrupt-<UTC time>") before the next
/// save writes the file, so the user's keys in it survive; the notice then names the
/// kept file and why it could not be read. Only a regular file of at most 4 MiB is
/// read: a pipe, a device or a larger file counts as unreadable, and opening it never
/// blocks. A settings file that is a symbolic link is read through the link but never
/// replaced: saves fail with a text that says so.
class SettingsStore {
 public:
  /// The view of the entries inside `update`; every call happens under the store's
  /// update lock.
  class Edit {
   public:
    virtual ~Edit() = default;
    virtual std::optional<Json> get(const std::string& key) const = 0;
    virtual bool has(const std::string& key) const = 0;
    virtual void set(const std::string& key, Json value) = 0;
    virtual void remove(const std::string& key) = 0;
  };

  /// Opens (without reading yet) the store for `file`; the folder is created on save.
  explicit SettingsStore(std::filesystem::path file);
  SettingsStore(std::filesystem::path file, SettingsStoreOptions options);
  /// Stops the automatic save and saves what is still unsaved.
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  std::optional<Json> get(const std::string& key);
  bool has(const std::string& key);
  /// Changes the copy at once; the file follows on save or after the automatic-save wait.
  void set(const std::string& key, Json value);
  void remove(const std::string& key);
  /// Sets `key` to `value` only while it still holds `expected`; answers whether it did.
  bool replace_if(const std::string& key, const Json& expected, Json value);
  /// Writes the merged copy to the file: under the file lock, the file as it is now with
  /// this process's unsaved sets and removals laid over it; the copy then equals the
  /// file. Nothing is written when nothing is unsaved, nor when the file already holds
  /// exactly the bytes the save would write. Failure carries the store's own
  /// error text (naming the file and the system's reason); the changes stay unsaved.
  Status save();

  /// One read-modify-write step that no other thread's change can interleave with:
  /// runs `change` on the current entries under a lock of its own, then saves. The
  /// file lock is held from the re-read to the write, so the other process's saves
  /// cannot slip in between either. The change stays in memory when the save fails.
  /// Lock order: `recent_orders` may be held around it; `change` may append to the bot
  /// log but must take no other lock of the process state.
  Status update(const std::function<void(Edit&)>& change);

  /// Takes in keys that the other process saved since this one last loaded or saved
  /// (seen by the file's inode, size and times); this process's unsaved changes stay on
  /// top. A file that no longer reads as a JSON object is not taken in.
  void refresh_from_disk();

  const std::filesystem::path& file() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvex
