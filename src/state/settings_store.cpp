// Interim in-memory store; replaced by the merging file store.
#include "state/settings_store.hpp"

#include <fstream>
#include <mutex>

namespace korvex {

struct SettingsStore::Impl {
  std::filesystem::path file;
  std::mutex mutex;
  std::recursive_mutex update_mutex;
  std::map<std::string, Json> entries;
};

SettingsStore::SettingsStore(std::filesystem::path file) : impl_(std::make_unique<Impl>()) {
  impl_->file = std::move(file);
}
SettingsStore::~SettingsStore() = default;

std::optional<Json> SettingsStore::get(const std::string& key) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->entries.find(key);
  if (it == impl_->entries.end()) return std::nullopt;
  return it->second;
}
bool SettingsStore::has(const std::string& key) {
  std::lock_guard lock(impl_->mutex);
  return impl_->entries.count(key) != 0;
}
void SettingsStore::set(const std::string& key, Json value) {
  std::lock_guard lock(impl_->mutex);
  impl_->entries[key] = std::move(value);
}
void SettingsStore::remove(const std::string& key) {
  std::lock_guard lock(impl_->mutex);
  impl_->entries.erase(key);
}
Status SettingsStore::save() { return done(); }
Status SettingsStore::update(const std::function<void(Edit&)>& change) {
  struct View : Edit {
    SettingsStore& s;
    explicit View(SettingsStore& store) : s(store) {}
    std::optional<Json> get(const std::string& k) const override { return s.get(k); }
    bool has(const std::string& k) const override { return s.has(k); }
    void set(const std::string& k, Json v) override { s.set(k, std::move(v)); }
    void remove(const std::string& k) override { s.remove(k); }
  };
  std::lock_guard lock(impl_->update_mutex);
  View view(*this);
  change(view);
  return save();
}
void SettingsStore::refresh_from_disk() {}
const std::filesystem::path& SettingsStore::file() const { return impl_->file; }

}  // namespace korvex
