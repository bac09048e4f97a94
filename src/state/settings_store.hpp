#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/outcome.hpp"

namespace korvex {

/// The process's copy of the settings file: a map from key to JSON value.
///
/// Saves are safe against the other process holding its own copy of the same file: a
/// save locks the file, reads it again, lays over it only the keys this process set or
/// removed since its last load or save, and replaces the file atomically.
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
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  std::optional<Json> get(const std::string& key);
  bool has(const std::string& key);
  /// Changes the copy at once; the file follows on save or after the automatic-save wait.
  void set(const std::string& key, Json value);
  void remove(const std::string& key);
  /// Writes the merged copy to the file. Failure carries the store's own error text.
  Status save();

  /// One read-modify-write step that no other thread's change can interleave with:
  /// runs `change` on the current entries under a lock of its own, then saves. The
  /// change stays in memory when the save fails.
  Status update(const std::function<void(Edit&)>& change);

  /// Takes in keys that the other process saved since this one last loaded or saved.
  void refresh_from_disk();

  const std::filesystem::path& file() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvex
