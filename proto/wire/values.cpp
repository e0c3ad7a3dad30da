#include "proto/wire/values.hpp"

#include <bit>
#include <cstring>
#include <functional>
#include <ostream>

namespace zelnar::wire {

std::ostream& operator<<(std::ostream& out, const String& s) { return out << '"' << s.view() << '"'; }

std::ostream& operator<<(std::ostream& out, const OptionalString& s) {
  if (!s) return out << "nullopt";
  return out << '"' << *s << '"';
}

// ------------------------------------------------------------ StringMap

namespace {

// Up to this many entries a lookup scans them; past it the index is kept.
constexpr std::size_t kScanned = 8;

std::size_t hash_of(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

}  // namespace

StringMap::StringMap(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  for (const auto& [key, value] : entries) insert_or_assign(String(key), String(value));
}

StringMap::Entry* StringMap::Rep::find(std::string_view key) noexcept {
  if (slots.empty()) {
    for (Entry& entry : entries)
      if (entry.key == key) return &entry;
    return nullptr;
  }
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = hash_of(key) & mask;; i = (i + 1) & mask) {
    if (slots[i] == 0) return nullptr;
    Entry& entry = entries[slots[i] - 1];
    if (entry.key == key) return &entry;
  }
}

void StringMap::Rep::index(std::uint32_t entry) {
  const std::size_t mask = slots.size() - 1;
  std::size_t i = hash_of(entries[entry].key) & mask;
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = entry + 1;
}

void StringMap::Rep::rebuild(std::size_t slot_count) {
  slots.assign(slot_count, 0);
  for (std::uint32_t e = 0; e < entries.size(); ++e) index(e);
}

const String* StringMap::find(std::string_view key) const noexcept {
  if (!rep_) return nullptr;
  const Entry* entry = rep_->find(key);
  return entry ? &entry->value : nullptr;
}

void StringMap::insert_or_assign(String key, String value) {
  if (!rep_) {
    rep_ = std::make_unique<Rep>();
    rep_->entries.reserve(4);  // most maps hold a few entries: one allocation for them
  }
  if (Entry* entry = rep_->find(key)) {
    entry->value = std::move(value);
    return;
  }
  rep_->entries.push_back({std::move(key), std::move(value)});
  const std::size_t n = rep_->entries.size();
  if (n <= kScanned) return;
  // At most half the slots in use, so probes stay short.
  if (2 * n > rep_->slots.size()) rep_->rebuild(std::bit_ceil(4 * n));
  else rep_->index(static_cast<std::uint32_t>(n - 1));
}

bool operator==(const StringMap& a, const StringMap& b) noexcept {
  if (a.size() != b.size()) return false;
  for (const auto& entry : a) {
    const String* other = b.find(entry.key);
    if (!other || *other != entry.value) return false;
  }
  return true;
}

std::ostream& operator<<(std::ostream& out, const StringMap& map) {
  out << '{';
  const char* separator = "";
  for (const auto& entry : map) {
    out << separator << entry.key << ": " << entry.value;
    separator = ", ";
  }
  return out << '}';
}

}  // namespace zelnar::wire
