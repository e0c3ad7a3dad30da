/*
 * Stream output for the wire strings, and the out-of-line part of StringMap. Entries stay in
 * arrival order. Past kScanned entries, an open-addressed index of slots pointing at entries is
 * kept and probed linearly from the key's hash. Lookups scan the entries when there is no index
 * and probe it otherwise.
 */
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

// The copy's slots must point at its own entries, so a fresh index of the same size is filled
// rather than the other's pointers copied.
StringMap::StringMap(const StringMap& other) : entries_(other.entries_) {
  if (!other.index_) return;
  index_ = std::make_unique<Slots>(other.index_->size(), nullptr);
  for (Entry& entry : entries_) place(entry);
}

// Probing stops at the first free slot or at the equal key. It always ends because the index stays
// at most half full, and the mask needs a power-of-two size.
StringMap::Entry* StringMap::find_entry(std::string_view key) const noexcept {
  if (!index_) {
    for (const Entry& entry : entries_)
      if (entry.key == key) return const_cast<Entry*>(&entry);
    return nullptr;
  }
  const Slots& slots = *index_;
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = hash_of(key) & mask;; i = (i + 1) & mask) {
    if (!slots[i] || slots[i]->key == key) return slots[i];
  }
}

// Assumes the key is not placed yet and a free slot exists; keys whose probes collide take the
// next free slot along.
void StringMap::place(Entry& entry) noexcept {
  Slots& slots = *index_;
  const std::size_t mask = slots.size() - 1;
  std::size_t i = hash_of(entry.key) & mask;
  while (slots[i]) i = (i + 1) & mask;
  slots[i] = &entry;
}

const String* StringMap::find(std::string_view key) const noexcept {
  const Entry* entry = find_entry(key);
  return entry ? &entry->value : nullptr;
}

void StringMap::insert_or_assign(String key, String value) {
  if (Entry* entry = find_entry(key)) {
    entry->value = std::move(value);
    return;
  }
  // A bigger index is made before the entry is added, so that neither
  // allocation can leave an entry the index does not hold. At most half the
  // slots in use, so probes stay short.
  const std::size_t n = entries_.size() + 1;
  std::unique_ptr<Slots> bigger;
  // The ninth entry makes the first index, bit_ceil(36) = 64 slots. It is rebuilt when 2n exceeds
  // 64, at the 33rd entry, into bit_ceil(132) = 256 slots.
  if (n > kScanned && (!index_ || 2 * n > index_->size())) bigger = std::make_unique<Slots>(std::bit_ceil(4 * n));
  Entry& added = entries_.emplace_back(std::move(key), std::move(value));
  if (bigger) {
    index_ = std::move(bigger);
    for (Entry& entry : entries_) place(entry);
  } else if (index_) {
    place(added);
  }
}

// Keys are unique in each map, so equal sizes plus every key of a found in b with an equal value
// mean the same contents.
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
