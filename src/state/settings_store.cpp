#include "state/settings_store.hpp"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"

namespace korvex {

namespace {

namespace fs = std::filesystem;
using Entries = std::map<std::string, Json>;

/// A set (value) or a removal (no value) not yet written to the file; `seq` tells a
/// change made while a save was running from the one that save wrote.
struct Change {
  std::optional<Json> value;
  std::uint64_t seq = 0;
};

/// The members of a settings file, or nothing when it does not read as a JSON object.
std::optional<Entries> parse_settings(const std::string& bytes) {
  try {
    Json doc = Json::parse(bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    Entries entries;
    for (auto& [key, value] : doc.items()) entries.emplace(key, std::move(value));
    return entries;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void lay_over(Entries& entries, const std::map<std::string, Change>& changes) {
  for (const auto& [key, change] : changes) {
    if (change.value) {
      entries[key] = *change.value;
    } else {
      entries.erase(key);
    }
  }
}

std::string settings_text(const Entries& entries) {
  Json doc = Json::object();
  for (const auto& [key, value] : entries) doc[key] = value;
  return to_json_text_indented(doc, 2) + "\n";
}

}  // namespace

struct SettingsStore::Impl {
  fs::path file;
  fs::path lock_file;
  SettingsStoreOptions options;

  // The update lock: serialises saves, update steps and the file lock below. Recursive
  // so that an update's change may itself save or update.
  std::recursive_mutex io_mutex;
  FileLock file_lock;
  int file_lock_depth = 0;

  // Guards the copy; held across file work only for the first load.
  std::mutex mutex;
  bool loaded = false;
  Entries entries;
  std::map<std::string, Change> unsaved;
  std::uint64_t next_seq = 1;
  FileStamp stamp;  // the version last loaded, taken in or saved
  UniqueFd pinned;  // keeps that version open so that the stamp comparison stays exact

  std::mutex timer_mutex;
  std::condition_variable timer_wake;
  std::optional<std::chrono::steady_clock::time_point> autosave_due;
  bool stopping = false;
  std::thread timer;

  void load_locked() {
    if (loaded) return;
    loaded = true;
    std::string bytes;
    if (read_whole_file(file, bytes, stamp, &pinned) != 0) {
      stamp = stamp_file(file);
      return;
    }
    if (!stamp.exists) return;
    // An older version may have left the file open to others.
    if (tighten_to_private(pinned.get()) == 0) stamp = stamp_open_file(pinned.get());
    if (auto disk = parse_settings(bytes)) entries = std::move(*disk);
  }

  /// Errors that make the file count as unreadable (and so safe to set aside) rather
  /// than failing the save.
  static bool unreadable_shape(int err) { return err == kNotRegularFile || err == kFileTooLarge; }

  void record(const std::string& key, std::optional<Json> value) {
    if (value) {
      entries[key] = *value;
    } else {
      entries.erase(key);
    }
    unsaved[key] = Change{std::move(value), next_seq++};
  }

  /// Takes in the file as it is on disk when it differs from the version last seen (or
  /// always, with `force`), keeping unsaved changes on top.
  void refresh(bool force) {
    FileStamp seen;
    {
      std::lock_guard lock(mutex);
      if (!loaded) {
        load_locked();
        return;
      }
      seen = stamp;
    }
    if (!force && stamp_file(file) == seen) return;
    std::string bytes;
    FileStamp now;
    UniqueFd pin;
    if (read_whole_file(file, bytes, now, &pin) != 0) return;
    std::optional<Entries> disk = now.exists ? parse_settings(bytes) : Entries{};
    std::lock_guard lock(mutex);
    // A save that finished meanwhile already left a newer copy.
    if (stamp != seen) return;
    stamp = now;
    pinned = std::move(pin);
    if (!disk) return;
    entries = std::move(*disk);
    lay_over(entries, unsaved);
  }

  /// Takes the cross-process lock, or deepens this thread's hold on it.
  Status hold_file_lock() {
    if (file_lock_depth == 0) {
      if (int err = make_private_folder(file.parent_path())) {
        return fail(fill("Could not create the settings folder {}: {}",
                         {file.parent_path().string(), os_error_text(err)}));
      }
      if (int err = file_lock.acquire(lock_file)) {
        return fail(fill("Could not lock the settings file {}: {}", {lock_file.string(), os_error_text(err)}));
      }
    }
    ++file_lock_depth;
    return done();
  }

  void drop_file_lock() {
    if (--file_lock_depth == 0) file_lock.release();
  }

  /// Renames an unreadable settings file aside so that writing ours does not destroy it,
  /// and tells the user where it went.
  Status set_aside_unreadable(const std::string& reason) {
    const std::string base = file.string() + ".corrupt-" + format_utc(std::chrono::system_clock::now(), "%Y%m%dT%H%M%SZ");
    int err = 0;
    std::string aside;
    for (int n = 1; n <= 100; ++n) {
      aside = n == 1 ? base : base + "-" + std::to_string(n);
      err = rename_no_replace(file, aside);
      if (err != EEXIST) break;
    }
    if (err != 0) {
      return fail(fill("Could not set aside the unreadable settings file {}: {}", {file.string(), os_error_text(err)}));
    }
    if (options.notice) {
      options.notice(fill("[System] The settings file {} could not be read ({}); it was kept as {} and the "
                          "settings start afresh.",
                          {file.string(), reason, aside}));
    }
    return done();
  }

  /// The body of a save; the caller holds io_mutex.
  Status save_held() {
    std::map<std::string, Change> written;
    Entries own;
    {
      std::lock_guard lock(mutex);
      load_locked();
      written = unsaved;
      own = entries;
    }
    if (written.empty()) {
      refresh(false);
      return done();
    }
    Status locked = hold_file_lock();
    if (!locked.ok()) return locked;
    struct Release {
      Impl& self;
      ~Release() { self.drop_file_lock(); }
    } release{*this};

    if (is_symbolic_link(file)) {
      return fail(fill("Could not write the settings file {}: it is a symbolic link, and a save would replace "
                       "the link with a file; put the file it points to in its place",
                       {file.string()}));
    }
    std::string bytes;
    FileStamp disk_stamp;
    UniqueFd disk_pin;
    std::optional<std::string> unreadable;
    std::optional<Entries> disk;
    if (int err = read_whole_file(file, bytes, disk_stamp, &disk_pin)) {
      if (!unreadable_shape(err)) {
        return fail(fill("Could not read the settings file {}: {}", {file.string(), read_error_text(err)}));
      }
      unreadable = read_error_text(err);
    } else if (disk_stamp.exists) {
      disk = parse_settings(bytes);
      if (!disk) unreadable = "it does not hold a JSON object";
    }
    Entries merged;
    if (unreadable) {
      Status aside = set_aside_unreadable(*unreadable);
      if (!aside.ok()) return aside;
      // Nothing of the unreadable file can be taken in; keep what this process knows.
      merged = std::move(own);
    } else if (disk) {
      merged = std::move(*disk);
    }
    lay_over(merged, written);
    const std::string text = settings_text(merged);
    UniqueFd pin;
    FileStamp now;
    if (disk && text == bytes) {
      // The file already holds these very bytes, synced by the save that wrote them:
      // writing them again would cost two syncs and change nothing.
      pin = std::move(disk_pin);
      now = tighten_to_private(pin.get()) == 0 ? stamp_open_file(pin.get()) : disk_stamp;
    } else {
      remove_stale_temporaries(file);
      if (int err = replace_file(file, text)) {
        return fail(fill("Could not write the settings file {}: {}", {file.string(), os_error_text(err)}));
      }
      now = pin_file(file, pin);
    }

    std::lock_guard lock(mutex);
    for (const auto& [key, change] : written) {
      auto it = unsaved.find(key);
      if (it != unsaved.end() && it->second.seq == change.seq) unsaved.erase(it);
    }
    entries = std::move(merged);
    lay_over(entries, unsaved);
    stamp = now;
    pinned = std::move(pin);
    return done();
  }

  Status save() {
    try {
      std::lock_guard io(io_mutex);
      return save_held();
    } catch (const std::exception& e) {
      return fail(fill("Could not save the settings file {}: {}", {file.string(), e.what()}));
    }
  }

  void schedule_autosave() {
    if (options.autosave_delay.count() <= 0) return;
    std::lock_guard lock(timer_mutex);
    if (stopping) return;
    if (!timer.joinable()) {
      try {
        timer = std::thread([this] { run_timer(); });
      } catch (const std::exception&) {
        return;  // explicit saves and the save at exit still write the changes
      }
    }
    autosave_due = std::chrono::steady_clock::now() + options.autosave_delay;
    timer_wake.notify_one();
  }

  void run_timer() {
    std::unique_lock lock(timer_mutex);
    while (!stopping) {
      if (!autosave_due) {
        timer_wake.wait(lock);
        continue;
      }
      // Every change moves the due time, so the save waits for a quiet moment.
      auto due = *autosave_due;
      timer_wake.wait_until(lock, due);
      if (stopping || !autosave_due || std::chrono::steady_clock::now() < *autosave_due) continue;
      autosave_due.reset();
      lock.unlock();
      (void)save();  // a failed save keeps its changes for the next one
      lock.lock();
    }
  }
};

namespace {

class EntriesEdit final : public SettingsStore::Edit {
 public:
  explicit EntriesEdit(SettingsStore::Impl& store) : store_(store) {}
  std::optional<Json> get(const std::string& key) const override {
    std::lock_guard lock(store_.mutex);
    store_.load_locked();
    auto it = store_.entries.find(key);
    if (it == store_.entries.end()) return std::nullopt;
    return it->second;
  }
  bool has(const std::string& key) const override {
    std::lock_guard lock(store_.mutex);
    store_.load_locked();
    return store_.entries.count(key) != 0;
  }
  void set(const std::string& key, Json value) override {
    std::lock_guard lock(store_.mutex);
    store_.load_locked();
    store_.record(key, std::move(value));
  }
  void remove(const std::string& key) override {
    std::lock_guard lock(store_.mutex);
    store_.load_locked();
    store_.record(key, std::nullopt);
  }

 private:
  SettingsStore::Impl& store_;
};

}  // namespace

SettingsStore::SettingsStore(std::filesystem::path file) : SettingsStore(std::move(file), SettingsStoreOptions{}) {}

SettingsStore::SettingsStore(std::filesystem::path file, SettingsStoreOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->file = std::move(file);
  impl_->lock_file = impl_->file;
  impl_->lock_file += ".lock";
  impl_->options = options;
}

SettingsStore::~SettingsStore() {
  {
    std::lock_guard lock(impl_->timer_mutex);
    impl_->stopping = true;
  }
  impl_->timer_wake.notify_one();
  if (impl_->timer.joinable()) impl_->timer.join();
  bool pending = false;
  {
    std::lock_guard lock(impl_->mutex);
    pending = !impl_->unsaved.empty();
  }
  if (pending) (void)impl_->save();
}

std::optional<Json> SettingsStore::get(const std::string& key) { return EntriesEdit(*impl_).get(key); }

bool SettingsStore::has(const std::string& key) { return EntriesEdit(*impl_).has(key); }

void SettingsStore::set(const std::string& key, Json value) {
  EntriesEdit(*impl_).set(key, std::move(value));
  impl_->schedule_autosave();
}

void SettingsStore::remove(const std::string& key) {
  EntriesEdit(*impl_).remove(key);
  impl_->schedule_autosave();
}

bool SettingsStore::replace_if(const std::string& key, const Json& expected, Json value) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->load_locked();
    auto it = impl_->entries.find(key);
    if (it == impl_->entries.end() || it->second != expected) return false;
    impl_->record(key, std::move(value));
  }
  impl_->schedule_autosave();
  return true;
}

Status SettingsStore::save() { return impl_->save(); }

Status SettingsStore::update(const std::function<void(Edit&)>& change) {
  Status saved = done();
  {
    std::lock_guard io(impl_->io_mutex);
    // Without the file lock the step is still atomic within the process; the save below
    // then reports why the file could not be written.
    Status locked = impl_->hold_file_lock();
    struct Release {
      Impl& self;
      bool held;
      ~Release() {
        if (held) self.drop_file_lock();
      }
    } release{*impl_, locked.ok()};
    impl_->refresh(locked.ok());
    EntriesEdit edit(*impl_);
    change(edit);
    saved = impl_->save();
  }
  if (!saved.ok()) impl_->schedule_autosave();
  return saved;
}

void SettingsStore::refresh_from_disk() { impl_->refresh(false); }

const std::filesystem::path& SettingsStore::file() const { return impl_->file; }

}  // namespace korvex
