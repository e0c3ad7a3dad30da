#pragma once
// Owned value types for decoded messages, small enough that a field that
// never arrives costs a pointer or two and nothing more. A long list of
// sparse elements (devices that carry only their id) then costs about what
// its bytes hold. All are plain values: copying copies the contents, nothing
// points into the payload they were decoded from.
//
//   String          plain string, two words: null is the empty string; up
//                   to fifteen bytes inline, else one heap block of its bytes
//   OptionalString  string with presence, two words: null is absent
//   List<T>         repeated field: null is the empty list
//   StringMap       map of string to string: null is the empty map
//   Group<T>        fields kept together behind one pointer: null reads as
//                   T's defaults, allocated when the first of them is set
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelnar::wire {

namespace detail {

// A text in two words. Up to fifteen bytes live in the words themselves,
// tagged by the low bit of the first byte, with the length in the rest of it;
// a longer text is a pointer to a heap block of just its bytes (aligned, so
// the pointer never sets that bit) and its length. Most short values
// (addresses, masks, names, flags such as "DHCP" or "Preferred") then cost
// no allocation, and a longer one exactly its bytes. Null is all zero.
class TextWords {
 public:
  static constexpr std::size_t kInline = 2 * sizeof(std::uintptr_t) - 1;

  TextWords() noexcept = default;
  explicit TextWords(std::string_view text) {
    if (text.size() <= kInline) {
      bytes_[0] = static_cast<unsigned char>((text.size() << 1) | 1);
      std::memcpy(bytes_ + 1, text.data(), text.size());
    } else {
      char* block = static_cast<char*>(::operator new(text.size()));
      std::memcpy(block, text.data(), text.size());
      store(0, reinterpret_cast<std::uintptr_t>(block));
      store(1, text.size());
    }
  }
  TextWords(const TextWords&) = delete;
  TextWords& operator=(const TextWords&) = delete;

  bool null() const noexcept { return load(0) == 0; }
  std::string_view view() const noexcept {
    const std::uintptr_t head = load(0);
    if (head & 1) return {reinterpret_cast<const char*>(bytes_ + 1), (head & 0xff) >> 1};
    return {reinterpret_cast<const char*>(head), load(1)};  // null: {nullptr, 0}
  }
  void swap(TextWords& other) noexcept {
    unsigned char held[sizeof bytes_];
    std::memcpy(held, bytes_, sizeof bytes_);
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    std::memcpy(other.bytes_, held, sizeof bytes_);
  }
  void free() noexcept {
    const std::uintptr_t head = load(0);
    if (head != 0 && (head & 1) == 0) ::operator delete(reinterpret_cast<void*>(head), load(1));
    std::memset(bytes_, 0, sizeof bytes_);
  }

 private:
  static_assert(std::endian::native == std::endian::little, "the tag is the first word's low byte");
  std::uintptr_t load(int word) const noexcept {
    std::uintptr_t w;
    std::memcpy(&w, bytes_ + word * sizeof w, sizeof w);
    return w;
  }
  void store(int word, std::uintptr_t w) noexcept { std::memcpy(bytes_ + word * sizeof w, &w, sizeof w); }

  alignas(std::uintptr_t) unsigned char bytes_[2 * sizeof(std::uintptr_t)] = {};
};

}  // namespace detail

// The empty string is the null word.
class String {
 public:
  String() noexcept = default;
  explicit String(std::string_view text) {
    if (!text.empty()) detail::TextWords(text).swap(word_);
  }
  String(const String& other) : String(other.view()) {}
  String(String&& other) noexcept { word_.swap(other.word_); }
  String& operator=(const String& other) { return *this = other.view(); }
  String& operator=(String&& other) noexcept {
    word_.swap(other.word_);
    return *this;
  }
  String& operator=(std::string_view text) {
    String copy(text);
    word_.swap(copy.word_);
    return *this;
  }
  ~String() { word_.free(); }

  std::string_view view() const noexcept { return word_.view(); }
  operator std::string_view() const noexcept { return view(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return word_.null(); }

  friend bool operator==(const String& a, const String& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const String& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const String& s);

 private:
  detail::TextWords word_;
};

// Absent is the null word; present and empty is an inline text of length 0.
class OptionalString {
 public:
  OptionalString() noexcept = default;
  OptionalString(std::nullopt_t) noexcept {}
  explicit OptionalString(std::string_view text) { detail::TextWords(text).swap(word_); }
  OptionalString(const OptionalString& other) {
    if (other) detail::TextWords(*other).swap(word_);
  }
  OptionalString(OptionalString&& other) noexcept { word_.swap(other.word_); }
  OptionalString& operator=(OptionalString other) noexcept {
    word_.swap(other.word_);
    return *this;
  }
  OptionalString& operator=(std::string_view text) { return *this = OptionalString(text); }
  ~OptionalString() { word_.free(); }

  bool has_value() const noexcept { return !word_.null(); }
  explicit operator bool() const noexcept { return has_value(); }
  // The text; the empty view when absent.
  std::string_view operator*() const noexcept { return word_.view(); }
  std::string_view value_or(std::string_view fallback) const noexcept { return *this ? **this : fallback; }
  void reset() noexcept { word_.free(); }

  friend bool operator==(const OptionalString& a, const OptionalString& b) noexcept {
    return a.has_value() == b.has_value() && *a == *b;
  }
  friend bool operator==(const OptionalString& a, std::string_view b) noexcept { return a && *a == b; }
  friend bool operator==(const OptionalString& a, std::nullopt_t) noexcept { return !a; }
  friend std::ostream& operator<<(std::ostream& out, const OptionalString& s);

 private:
  detail::TextWords word_;
};

// One block holds the count, the capacity and the elements.
template <class T>
class List {
  static_assert(std::is_nothrow_move_constructible_v<T>, "elements move when the list grows");

 public:
  using value_type = T;
  using const_iterator = const T*;
  using iterator = const T*;

  List() noexcept = default;
  template <class U>
    requires std::is_constructible_v<T, const U&>
  List(std::initializer_list<U> items) {
    for (const U& item : items) emplace_back(item);
  }
  List(const List& other) {
    if (other.empty()) return;
    block_ = allocate(other.size());
    for (const T& e : other) {
      new (data() + block_->size) T(e);
      ++block_->size;
    }
  }
  List(List&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  List& operator=(List other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~List() { clear(); }

  std::size_t size() const noexcept { return block_ ? block_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  const T* begin() const noexcept { return block_ ? data() : nullptr; }
  const T* end() const noexcept { return begin() + size(); }
  const T& operator[](std::size_t i) const noexcept { return begin()[i]; }
  T& operator[](std::size_t i) noexcept { return data()[i]; }
  const T& front() const noexcept { return *begin(); }
  const T& back() const noexcept { return end()[-1]; }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size() == capacity()) grow();
    T* slot = new (data() + block_->size) T(std::forward<Args>(args)...);
    ++block_->size;
    return *slot;
  }
  void pop_back() noexcept {
    --block_->size;
    data()[block_->size].~T();
  }
  void clear() noexcept {
    if (!block_) return;
    std::destroy_n(data(), block_->size);
    ::operator delete(block_);
    block_ = nullptr;
  }

  friend bool operator==(const List& a, const List& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!(a[i] == b[i])) return false;
    return true;
  }

 private:
  struct Header {
    std::size_t size;
    std::size_t capacity;
  };
  static constexpr std::size_t kOffset = (sizeof(Header) + alignof(T) - 1) / alignof(T) * alignof(T);
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  // Room for a few elements at first, fewer when they are very large: most
  // lists hold a handful, and then grow once at most.
  static constexpr std::size_t kFirst = std::clamp<std::size_t>(2048 / sizeof(T), 1, 4);

  static Header* allocate(std::size_t capacity) {
    auto* header = static_cast<Header*>(::operator new(kOffset + capacity * sizeof(T)));
    header->size = 0;
    header->capacity = capacity;
    return header;
  }
  T* data() const noexcept { return reinterpret_cast<T*>(reinterpret_cast<char*>(block_) + kOffset); }
  std::size_t capacity() const noexcept { return block_ ? block_->capacity : 0; }

  void grow() {
    Header* bigger = allocate(block_ ? 2 * block_->capacity : kFirst);
    if (block_) {
      T* from = data();
      T* to = reinterpret_cast<T*>(reinterpret_cast<char*>(bigger) + kOffset);
      std::uninitialized_move_n(from, block_->size, to);
      std::destroy_n(from, block_->size);
      bigger->size = block_->size;
      ::operator delete(block_);
    }
    block_ = bigger;
  }

  Header* block_ = nullptr;
};

// One value per key; a later value of an equal key replaces the earlier one.
// Entries are kept in arrival order; a map past a few entries also keeps a
// hash index, so that a map of many distinct keys decodes in linear time.
class StringMap {
 public:
  struct Entry {
    String key;
    String value;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  using value_type = Entry;
  using const_iterator = const Entry*;
  using iterator = const Entry*;

  StringMap() noexcept = default;
  StringMap(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);
  StringMap(const StringMap& other)
      : entries_(other.entries_), slots_(other.slots_ ? std::make_unique<Slots>(*other.slots_) : nullptr) {}
  StringMap(StringMap&&) noexcept = default;
  StringMap& operator=(StringMap other) noexcept {
    entries_ = std::move(other.entries_);
    slots_.swap(other.slots_);
    return *this;
  }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const Entry* begin() const noexcept { return entries_.begin(); }
  const Entry* end() const noexcept { return entries_.end(); }

  // The value of `key`, or nullptr.
  const String* find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  void insert_or_assign(String key, String value);

  // Equal when both hold the same keys with the same values, in any order.
  friend bool operator==(const StringMap& a, const StringMap& b) noexcept;
  friend std::ostream& operator<<(std::ostream& out, const StringMap& map);

 private:
  using Slots = std::vector<std::uint32_t>;  // entry index + 1, 0 when free
  std::size_t find_index(std::string_view key) const noexcept;  // size() when absent
  void index(std::uint32_t entry);
  void rebuild(std::size_t slot_count);

  List<Entry> entries_;          // one block for a small map's entries
  std::unique_ptr<Slots> slots_;  // null while the map is small
};

// Fields that are rarely set, together behind one pointer. Reading never
// allocates: while nothing is set, every field reads as its default.
template <class T>
class Group {
 public:
  Group() noexcept = default;
  Group(const Group& other) : fields_(other.fields_ ? std::make_unique<T>(*other.fields_) : nullptr) {}
  Group(Group&&) noexcept = default;
  Group& operator=(Group other) noexcept {
    fields_.swap(other.fields_);
    return *this;
  }

  const T& operator*() const noexcept { return fields_ ? *fields_ : defaults(); }
  const T* operator->() const noexcept { return &**this; }
  // For setting a field: allocates the group when nothing was set yet.
  T& mut() {
    if (!fields_) fields_ = std::make_unique<T>();
    return *fields_;
  }
  // Whether the group has been allocated.
  bool allocated() const noexcept { return fields_ != nullptr; }

  // By value: a group that was allocated and holds only defaults equals none.
  friend bool operator==(const Group& a, const Group& b) { return *a == *b; }

 private:
  static const T& defaults() noexcept {
    static const T fields{};
    return fields;
  }
  std::unique_ptr<T> fields_;
};

}  // namespace zelnar::wire
