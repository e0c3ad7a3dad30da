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
//   List<T>         repeated field, one word: null is the empty list; its
//                   elements never move once made
//   StringMap       map of string to string, two words: null is the empty map
//   Group<T>        fields kept together behind one pointer: null reads as
//                   T's defaults, allocated when the first of them is set
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <limits>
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
    if (this != &other) {
      word_.free();
      word_.swap(other.word_);
    }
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

namespace detail {

// The head of one block of list elements; the elements follow it.
struct ListBlock {
  std::uint32_t size;  // elements made in this block
  std::uint32_t capacity;
};

}  // namespace detail

// A list's elements sit in blocks that never move: a full list gets one
// more block, so an element stays where it was made, and a long list never
// holds an old and a new copy of itself at once. The decoder sizes each
// block by the elements it counts ahead in the payload (add_block), so a
// list that arrives in one run, as encoders write them, is one block that
// fits it; other growth doubles. Null is the empty list; a list of one block
// is that block, a list of more a spine of block pointers (tagged by the low
// bit).
template <class T>
class List {
  using Block = detail::ListBlock;

  template <bool Const>
  class basic_iterator;

 public:
  using value_type = T;
  using iterator = basic_iterator<false>;
  using const_iterator = basic_iterator<true>;

  List() noexcept = default;
  template <class U>
    requires std::is_constructible_v<T, const U&>
  List(std::initializer_list<U> items) : List() {
    start(items.size());
    for (const U& item : items) emplace_back(item);
  }
  // One block of the other's size. Delegating makes this a List before the
  // first element is copied, so one that throws frees what was made.
  List(const List& other) : List() {
    start(other.size());
    for (const T& e : other) emplace_back(e);
  }
  List(List&& other) noexcept : rep_(std::exchange(other.rep_, 0)) {}
  List& operator=(List other) noexcept {
    std::swap(rep_, other.rep_);
    return *this;
  }
  ~List() { clear(); }

  std::size_t size() const noexcept {
    if (!rep_) return 0;
    return chunked() ? spine()->size : flat()->size;
  }
  bool empty() const noexcept { return size() == 0; }
  const_iterator begin() const noexcept { return const_iterator(*this, false); }
  const_iterator end() const noexcept { return const_iterator(*this, true); }
  iterator begin() noexcept { return iterator(*this, false); }
  iterator end() noexcept { return iterator(*this, true); }
  // Constant time within a list's first block; past it, a walk over blocks.
  const T& operator[](std::size_t i) const noexcept { return *at(i); }
  T& operator[](std::size_t i) noexcept { return *at(i); }
  const T& front() const noexcept { return *begin(); }
  const T& back() const noexcept {
    const Block* b = last_block();
    return items(b)[b->size - 1];
  }

  // The new element may be made from one of the list's own: none moves.
  template <class... Args>
  T& emplace_back(Args&&... args) {
    Block* b = flat();
    if (rep_ == 0 || chunked() || b->size == b->capacity) [[unlikely]]
      return emplace_back_grown(std::forward<Args>(args)...);
    T* slot = new (items(b) + b->size) T(std::forward<Args>(args)...);
    ++b->size;
    return *slot;
  }
  void pop_back() noexcept {
    Block* b = last_block();
    items(b)[--b->size].~T();
    if (!chunked()) return;
    Spine* s = spine();
    --s->size;
    if (b->size == 0 && s->count > 1) {
      ::operator delete(b);
      --s->count;
    }
  }
  void clear() noexcept {
    if (!rep_) return;
    if (chunked()) {
      Spine* s = spine();
      for (std::uint32_t i = 0; i < s->count; ++i) free_block(s->blocks()[i]);
      ::operator delete(s);
    } else {
      free_block(flat());
    }
    rep_ = 0;
  }

  // Growth, for the decoder. Whether the next element needs a new block.
  bool full() const noexcept {
    const Block* b = last_block();
    return !b || b->size == b->capacity;
  }
  // The most elements a new block may hold: a first block at most about a
  // kilobyte, a later one at most what the list holds already, so that room
  // is never reserved far beyond what has arrived.
  std::size_t growth_limit() const noexcept {
    return std::min<std::size_t>(std::max(size(), kFirst), std::numeric_limits<std::uint32_t>::max());
  }
  // Adds a block for `arriving` elements, within growth_limit(). Unless they
  // are the last that can arrive (`last_run`), at least half what the list
  // holds: a field that arrives in many short runs still takes few blocks.
  void add_block(std::size_t arriving, bool last_run) {
    std::size_t capacity = last_run ? arriving : std::max(arriving, size() / 2);
    capacity = std::clamp<std::size_t>(capacity, 1, growth_limit());
    Block* b = allocate(capacity);
    if (!rep_) {
      rep_ = reinterpret_cast<std::uintptr_t>(b);
      return;
    }
    try {
      link(b);
    } catch (...) {
      ::operator delete(b);
      throw;
    }
  }

  friend bool operator==(const List& a, const List& b) {
    if (a.size() != b.size()) return false;
    auto j = b.begin();
    for (const T& e : a) {
      if (!(e == *j)) return false;
      ++j;
    }
    return true;
  }

 private:
  static constexpr std::size_t kOffset = (sizeof(Block) + alignof(T) - 1) / alignof(T) * alignof(T);
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  static constexpr std::size_t kFirst = std::max<std::size_t>(1, 1024 / sizeof(T));

  // The blocks of a list that has more than one; a separate small block.
  struct Spine {
    std::size_t size;     // elements in all blocks
    std::uint32_t count;  // blocks in use
    std::uint32_t room;   // block pointers that fit
    Block** blocks() noexcept { return reinterpret_cast<Block**>(this + 1); }
  };

  static T* items(const Block* b) noexcept {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(const_cast<Block*>(b)) + kOffset);
  }
  static Block* allocate(std::size_t capacity) {
    auto* b = static_cast<Block*>(::operator new(kOffset + capacity * sizeof(T)));
    b->size = 0;
    b->capacity = static_cast<std::uint32_t>(capacity);
    return b;
  }
  static void free_block(Block* b) noexcept {
    std::destroy_n(items(b), b->size);
    ::operator delete(b);
  }
  static Spine* make_spine(std::uint32_t room) {
    auto* s = static_cast<Spine*>(::operator new(sizeof(Spine) + room * sizeof(Block*)));
    s->room = room;
    return s;
  }

  bool chunked() const noexcept { return rep_ & 1; }
  Block* flat() const noexcept { return reinterpret_cast<Block*>(rep_); }
  Spine* spine() const noexcept { return reinterpret_cast<Spine*>(rep_ & ~std::uintptr_t{1}); }
  Block* last_block() const noexcept {
    if (!rep_) return nullptr;
    if (!chunked()) return flat();
    Spine* s = spine();
    return s->blocks()[s->count - 1];
  }

  // emplace_back onto a list that is empty, full, or of several blocks.
  template <class... Args>
  [[gnu::noinline]] T& emplace_back_grown(Args&&... args) {
    if (full()) add_block(growth_limit(), false);
    Block* b = last_block();
    T* slot = new (items(b) + b->size) T(std::forward<Args>(args)...);
    ++b->size;
    if (chunked()) ++spine()->size;
    return *slot;
  }

  // An empty list's one block, of exactly `capacity`.
  void start(std::size_t capacity) {
    if (capacity > 0) rep_ = reinterpret_cast<std::uintptr_t>(allocate(capacity));
  }
  // Appends `b` to the blocks; only the spine may be allocated (or grown).
  void link(Block* b) {
    if (!chunked()) {
      Spine* s = make_spine(8);
      s->size = flat()->size;
      s->count = 2;
      s->blocks()[0] = flat();
      s->blocks()[1] = b;
      rep_ = reinterpret_cast<std::uintptr_t>(s) | 1;
      return;
    }
    Spine* s = spine();
    if (s->count == s->room) {
      Spine* bigger = make_spine(2 * s->room);
      bigger->size = s->size;
      bigger->count = s->count;
      std::copy_n(s->blocks(), s->count, bigger->blocks());
      ::operator delete(s);
      s = bigger;
      rep_ = reinterpret_cast<std::uintptr_t>(s) | 1;
    }
    s->blocks()[s->count++] = b;
  }
  T* at(std::size_t i) const noexcept {
    if (!chunked()) return items(flat()) + i;
    Spine* s = spine();
    for (std::uint32_t k = 0;; ++k) {
      Block* b = s->blocks()[k];
      if (i < b->size) return items(b) + i;
      i -= b->size;
    }
  }

  std::uintptr_t rep_ = 0;
};

// Walks one block's elements, then steps to the next block.
template <class T>
template <bool Const>
class List<T>::basic_iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = std::conditional_t<Const, const T*, T*>;
  using reference = std::conditional_t<Const, const T&, T&>;

  basic_iterator() noexcept = default;

  reference operator*() const noexcept { return *p_; }
  pointer operator->() const noexcept { return p_; }
  basic_iterator& operator++() noexcept {
    if (++p_ == run_end_ && next_ != last_) {
      const Block* b = *next_++;
      p_ = items(b);
      run_end_ = p_ + b->size;
    }
    return *this;
  }
  basic_iterator operator++(int) noexcept {
    basic_iterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const basic_iterator& a, const basic_iterator& b) noexcept { return a.p_ == b.p_; }

 private:
  friend class List;
  basic_iterator(const List& list, bool at_end) noexcept {
    if (!list.rep_) return;
    const Block* first = list.flat();
    if (list.chunked()) {
      Spine* s = list.spine();
      first = s->blocks()[0];
      next_ = s->blocks() + 1;
      last_ = s->blocks() + s->count;
    }
    if (at_end) {
      const Block* b = list.last_block();
      p_ = items(b) + b->size;
      return;
    }
    p_ = items(first);
    run_end_ = p_ + first->size;
  }

  pointer p_ = nullptr;
  pointer run_end_ = nullptr;
  Block* const* next_ = nullptr;
  Block* const* last_ = nullptr;
};

// One value per key; a later value of an equal key replaces the earlier one.
// Entries are kept in arrival order; a map past a few entries also keeps a
// hash index of them, with a hash keyed at random for each process, so that
// no choice of keys makes its probes long: decoding stays linear in the
// payload whatever keys a peer sends.
class StringMap {
 public:
  struct Entry {
    String key;
    String value;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  using value_type = Entry;
  using const_iterator = List<Entry>::const_iterator;
  using iterator = const_iterator;

  StringMap() noexcept = default;
  StringMap(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);
  // The index points at entries, so a copy builds its own.
  StringMap(const StringMap& other);
  // Entries never move: the index stays valid.
  StringMap(StringMap&&) noexcept = default;
  StringMap& operator=(StringMap other) noexcept {
    std::swap(entries_, other.entries_);
    index_.swap(other.index_);
    return *this;
  }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }

  // The value of `key`, or nullptr.
  const String* find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  void insert_or_assign(String key, String value);

  // The entries' growth, for the decoder (List's).
  bool full() const noexcept { return entries_.full(); }
  std::size_t growth_limit() const noexcept { return entries_.growth_limit(); }
  void add_block(std::size_t arriving, bool last_run) { entries_.add_block(arriving, last_run); }

  // Equal when both hold the same keys with the same values, in any order.
  friend bool operator==(const StringMap& a, const StringMap& b) noexcept;
  friend std::ostream& operator<<(std::ostream& out, const StringMap& map);

 private:
  using Slots = std::vector<Entry*>;  // null when free
  // The entry of `key`, or nullptr; insert_or_assign writes through it.
  Entry* find_entry(std::string_view key) const noexcept;
  void place(Entry& entry) noexcept;

  List<Entry> entries_;
  std::unique_ptr<Slots> index_;  // null while the map is small
};

namespace detail {
// SipHash-2-4 of `text` under the key (k0, k1).
std::uint64_t siphash24(std::string_view text, std::uint64_t k0, std::uint64_t k1) noexcept;
}  // namespace detail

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
    if (!fields_) allocate();
    return *fields_;
  }
  // Whether the group has been allocated.
  bool allocated() const noexcept { return fields_ != nullptr; }

  // By value: a group that was allocated and holds only defaults equals none.
  friend bool operator==(const Group& a, const Group& b) { return *a == *b; }

 private:
  [[gnu::noinline]] void allocate() { fields_ = std::make_unique<T>(); }
  static const T& defaults() noexcept {
    static const T fields{};
    return fields;
  }
  std::unique_ptr<T> fields_;
};

}  // namespace zelnar::wire
