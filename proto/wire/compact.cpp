/*
 * Implements the out-of-line parts of the wire value types: quoted printing of strings,
 * SipHash-2-4, and StringMap's lookup and insertion. A StringMap keeps its entries in a List in
 * arrival order. Once it holds more than kScanned entries, it also keeps an open-addressing index
 * of pointers to those entries, probed linearly and hashed by SipHash under a key drawn once per
 * process. Because List elements never move, appending never invalidates the index; a copy has new
 * entry addresses, so it rebuilds its index.
 */
#include "proto/wire/compact.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>

namespace zelnar::wire {

// Contents are written as they are, without escaping.
std::ostream& operator<<(std::ostream& out, const String& s) { return out << '"' << s.view() << '"'; }

std::ostream& operator<<(std::ostream& out, const OptionalString& s) {
  // An absent value prints nullopt while a present empty one prints "", so the two stay
  // distinguishable.
  if (!s) return out << "nullopt";
  return out << '"' << *s << '"';
}

// ------------------------------------------------------------ StringMap

namespace detail {

namespace {
// Every caller passes an amount from 13 to 32, so neither shift ever reaches 64.
constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() noexcept {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  // The message word goes into v3 before two rounds and into v0 after them.
  void compress(std::uint64_t m) noexcept {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};
}  // namespace

std::uint64_t siphash24(std::string_view text, std::uint64_t k0, std::uint64_t k1) noexcept {
  static_assert(std::endian::native == std::endian::little, "words are read little-endian");
  SipState s{0x736f6d6570736575 ^ k0, 0x646f72616e646f6d ^ k1, 0x6c7967656e657261 ^ k0, 0x7465646279746573 ^ k1};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // Rounded down to whole words: for 13 bytes, one word of 8 is compressed and 5 bytes remain.
  const std::size_t whole = text.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, p + i, 8);
    s.compress(m);
  }
  // The length's low byte goes in the top byte, and the leftover bytes fill the low bytes in
  // little-endian order; for 13 bytes that is 13 shifted left by 56, with bytes 8 to 12 at shifts
  // 0 to 32.
  std::uint64_t last = static_cast<std::uint64_t>(text.size()) << 56;
  for (std::size_t i = whole; i < text.size(); ++i) last |= static_cast<std::uint64_t>(p[i]) << (8 * (i - whole));
  s.compress(last);
  // Finalization: v2 takes 0xff and four rounds follow, then the four words are folded into one.
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace detail

namespace {

// Up to this many entries a lookup scans them; past it the index is kept.
constexpr std::size_t kScanned = 8;

struct HashKey {
  std::uint64_t k0 = 0, k1 = 0;
};

// From the kernel's random source. Should it fail (a kernel without
// getrandom), a key that differs per process and per run still keeps
// collisions from being computed ahead.
HashKey random_key() noexcept {
  HashKey key;
  auto* out = reinterpret_cast<unsigned char*>(&key);
  std::size_t got = 0;
  while (got < sizeof key) {
    // Short reads are continued and EINTR is retried; any other error, or a return of zero, gives
    // up.
    const ssize_t n = getrandom(out + got, sizeof key - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  // Whatever part was filled is kept and mixed with the clock, the key's address and the process
  // id.
  if (got < sizeof key) {
    key.k0 ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    key.k1 ^= reinterpret_cast<std::uintptr_t>(&key) ^ (static_cast<std::uint64_t>(getpid()) << 32);
  }
  return key;
}

std::size_t hash_of(std::string_view key) noexcept {
  // A function-local static, so the key is made once, on the first hash, with initialization the
  // language makes thread-safe.
  static const HashKey process_key = random_key();
  return detail::siphash24(key, process_key.k0, process_key.k1);
}

}  // namespace

// A key that appears twice keeps its later value.
StringMap::StringMap(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  for (const auto& [key, value] : entries) insert_or_assign(String(key), String(value));
}

// The copied entries live at new addresses, so the other map's pointers cannot be reused; a
// same-sized index is filled by placing each copy.
StringMap::StringMap(const StringMap& other) : entries_(other.entries_) {
  if (!other.index_) return;
  index_ = std::make_unique<Slots>(other.index_->size(), nullptr);
  for (Entry& entry : entries_) place(entry);
}

StringMap::Entry* StringMap::find_entry(std::string_view key) const noexcept {
  if (!index_) {
    for (const Entry& entry : entries_)
      if (entry.key == key) return const_cast<Entry*>(&entry);
    return nullptr;
  }
  const Slots& slots = *index_;
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = hash_of(key) & mask;; i = (i + 1) & mask) {
    // An empty slot means the key is absent, since no entry is ever removed. The index is at most
    // half full, so a free slot always ends the probe.
    if (!slots[i] || slots[i]->key == key) return slots[i];
  }
}

void StringMap::place(Entry& entry) noexcept {
  Slots& slots = *index_;
  const std::size_t mask = slots.size() - 1;
  // Assumes the entry is not yet indexed and that a free slot exists.
  std::size_t i = hash_of(entry.key) & mask;
  while (slots[i]) i = (i + 1) & mask;
  slots[i] = &entry;
}

const String* StringMap::find(std::string_view key) const noexcept {
  const Entry* entry = find_entry(key);
  return entry ? &entry->value : nullptr;
}

void StringMap::insert_or_assign(String key, String value) {
  // An existing key keeps its position; only its value changes.
  if (Entry* entry = find_entry(key)) {
    entry->value = std::move(value);
    return;
  }
  // A bigger index is made before the entry is added, so that neither
  // allocation can leave an entry the index does not hold. At most half the
  // slots in use, so probes stay short.
  const std::size_t n = entries_.size() + 1;
  std::unique_ptr<Slots> bigger;
  // For example, the 9th entry makes a first index of bit_ceil(36) = 64 slots; it grows again at
  // the 33rd entry, since 66 > 64, to bit_ceil(132) = 256.
  if (n > kScanned && (!index_ || 2 * n > index_->size())) bigger = std::make_unique<Slots>(std::bit_ceil(4 * n));
  // If this throws, the new index is dropped and the old one still matches the entries.
  Entry& added = entries_.emplace_back(std::move(key), std::move(value));
  if (bigger) {
    index_ = std::move(bigger);
    // Slot positions depend on the mask, so every entry is placed again in the new index.
    for (Entry& entry : entries_) place(entry);
  } else if (index_) {
    place(added);
  }
}

// Keys are unique within a map, so equal sizes plus every key of a found with an equal value in b
// means both hold the same entries.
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
