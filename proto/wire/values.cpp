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

std::size_t StringMap::find_index(std::string_view key) const noexcept {
  if (!slots_) {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].key == key) return i;
    return entries_.size();
  }
  const Slots& slots = *slots_;
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = hash_of(key) & mask;; i = (i + 1) & mask) {
    if (slots[i] == 0) return entries_.size();
    if (entries_[slots[i] - 1].key == key) return slots[i] - 1;
  }
}

void StringMap::index(std::uint32_t entry) {
  Slots& slots = *slots_;
  const std::size_t mask = slots.size() - 1;
  std::size_t i = hash_of(entries_[entry].key) & mask;
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = entry + 1;
}

void StringMap::rebuild(std::size_t slot_count) {
  if (!slots_) slots_ = std::make_unique<Slots>();
  slots_->assign(slot_count, 0);
  for (std::uint32_t e = 0; e < entries_.size(); ++e) index(e);
}

const String* StringMap::find(std::string_view key) const noexcept {
  const std::size_t i = find_index(key);
  return i < entries_.size() ? &entries_[i].value : nullptr;
}

void StringMap::insert_or_assign(String key, String value) {
  if (const std::size_t i = find_index(key); i < entries_.size()) {
    entries_[i].value = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  const std::size_t n = entries_.size();
  if (n <= kScanned) return;
  // At most half the slots in use, so probes stay short.
  if (!slots_ || 2 * n > slots_->size()) rebuild(std::bit_ceil(4 * n));
  else index(static_cast<std::uint32_t>(n - 1));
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
