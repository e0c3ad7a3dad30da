// The compact value types on their own: a list whose elements never move
// (so an element may be appended from the list itself), copies that throw
// halfway and leave nothing behind, moves that leave their source empty, and
// the map's keyed index.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "proto/store/codec.hpp"
#include "proto/tests/wire_bytes.hpp"

namespace v1 = zelnar::store::v1;
namespace w = zelnar::wire;
using namespace zelnar::testing::wire_bytes;

// ------------------------------------------------ allocations that fail

namespace {
// Live blocks, and the allocation (counted from 1) that throws; 0 for none.
long long live_blocks = 0;
long long allocations = 0;
long long fail_at = 0;
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // malloc/free back our operator new/delete
void* operator new(std::size_t n) {
  if (fail_at != 0 && ++allocations == fail_at) throw std::bad_alloc();
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  ++live_blocks;
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p) --live_blocks;
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

// Runs `copy` with the 1st, 2nd, ... allocation failing until one run
// succeeds: every failed run must throw and leave as many blocks as before.
// Returns the number of allocations the copy makes.
template <class F>
long long fail_each_allocation(F copy) {
  for (long long k = 1;; ++k) {
    const long long before = live_blocks;
    allocations = 0;
    fail_at = k;
    bool threw = false;
    try {
      copy();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    fail_at = 0;
    EXPECT_EQ(live_blocks, before) << "allocation " << k << " failed";
    if (!threw || ::testing::Test::HasFailure()) return k - 1;
  }
}

std::string long_text(int n) { return "text that does not fit inline, number " + std::to_string(n); }

// A list of `n` elements, appended one at a time: several blocks.
w::List<w::String> strings(int n) {
  w::List<w::String> list;
  for (int i = 0; i < n; ++i) list.emplace_back(long_text(i));
  return list;
}

// --------------------------------------------------------------- List

TEST(List, AppendingFromItsOwnElementsAsItGrows) {
  // Growth never moves an element, so the argument stays valid (under ASan
  // a moved-from block would be a use after free).
  w::List<w::String> list;
  list.emplace_back(long_text(0));
  for (int i = 1; i < 300; ++i) {
    list.emplace_back(i % 2 ? list[0] : list.back());
    if (i % 7 == 0) list.emplace_back(list[list.size() / 2]);
  }
  for (const w::String& s : list) ASSERT_EQ(s, long_text(0));
  w::List<std::string> standard{"first element, long enough to live on the heap"};
  for (int i = 0; i < 100; ++i) standard.emplace_back(standard.front());
  for (const std::string& s : standard) ASSERT_EQ(s, standard[0]);
}

TEST(List, ElementsStayWhereTheyWereMadeAndReadInOrder) {
  w::List<w::String> list;
  std::vector<const w::String*> addresses;
  for (int i = 0; i < 5000; ++i) addresses.push_back(&list.emplace_back(long_text(i)));
  ASSERT_EQ(list.size(), 5000u);
  int i = 0;
  for (const w::String& s : list) {
    ASSERT_EQ(&s, addresses[static_cast<std::size_t>(i)]);
    ASSERT_EQ(s, long_text(i));
    ASSERT_EQ(&list[static_cast<std::size_t>(i)], &s);
    ++i;
  }
  EXPECT_EQ(list.back(), long_text(4999));
  // Popping back to below a block boundary and growing again.
  for (int k = 0; k < 3000; ++k) list.pop_back();
  for (int k = 2000; k < 2500; ++k) list.emplace_back(long_text(k));
  EXPECT_EQ(list, strings(2500));
  EXPECT_EQ(w::List<w::String>(list), list);
}

TEST(List, BlocksAreSizedByWhatTheDecoderCounted) {
  // A first block holds at most about a kilobyte, whatever was counted.
  w::List<w::String> list;
  ASSERT_TRUE(list.full());
  EXPECT_LE(list.growth_limit() * sizeof(w::String), 1024u);
  // The last run: exactly what was counted.
  list.add_block(3, true);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(list.full());
    list.emplace_back(long_text(i));
  }
  EXPECT_TRUE(list.full());
  // More may follow the run: room for at least half what the list holds.
  const w::List<w::String> source = strings(63);
  w::List<w::String> longer(source);  // a copy is one block of its size
  ASSERT_TRUE(longer.full());
  longer.add_block(1, false);
  for (int i = 0; i < 31; ++i) {
    ASSERT_FALSE(longer.full()) << i;
    longer.emplace_back("x");
  }
  // Never more than the list holds already.
  const w::List<w::String> sixty_four = strings(64);
  w::List<w::String> capped(sixty_four);
  capped.add_block(1000, true);
  for (int i = 0; i < 64; ++i) capped.emplace_back("x");
  EXPECT_TRUE(capped.full());
}

// A copy that throws on its nth element.
struct Fragile {
  static inline int copies_left = -1;  // throw when it reaches 0
  static inline int live = 0;
  int value = 0;
  explicit Fragile(int v) : value(v) { ++live; }
  Fragile(const Fragile& other) : value(other.value) {
    if (copies_left >= 0 && copies_left-- == 0) throw std::runtime_error("copy failed");
    ++live;
  }
  ~Fragile() { --live; }
  friend bool operator==(const Fragile&, const Fragile&) = default;
};

TEST(List, ACopyThatThrowsLeavesNothingBehind) {
  for (const int n : {1, 3, 70, 1000}) {
    w::List<Fragile> list;
    for (int i = 0; i < n; ++i) list.emplace_back(i);
    for (const int at : {0, n / 2, n - 1}) {
      const long long blocks = live_blocks;
      Fragile::copies_left = at;
      EXPECT_THROW({ w::List<Fragile> copy(list); }, std::runtime_error) << n << " " << at;
      Fragile::copies_left = -1;
      EXPECT_EQ(Fragile::live, n) << n << " " << at;
      EXPECT_EQ(live_blocks, blocks) << n << " " << at;
    }
    EXPECT_EQ(w::List<Fragile>(list), list);
  }
}

// ------------------------------------------------- copies that fail

// A device with every kind of field: lists, a map large enough for its
// index, every group, an interface and its own group and lists.
v1::Device rich_device() {
  std::string map;
  for (int i = 0; i < 20; ++i) map += len(39, len(1, "eth" + std::to_string(i)) + len(2, long_text(i)));
  const std::string interface = len(8, len(1, long_text(1))) + len(16, long_text(2)) + len(19, "10.0.0.53") +
                                len(27, vint(3, 10));
  const std::string device = len(1, long_text(0)) + len(2, long_text(3)) + len(15, interface) + len(15, interface) +
                             map + len(17, long_text(4)) + len(23, long_text(5)) + len(28, vint(1, 5)) +
                             len(42, "tag");
  auto decoded = v1::decode<v1::FindDevicesResponse>(len(1, device));
  EXPECT_TRUE(decoded) << decoded.error().text();
  return decoded->devices[0];
}

TEST(Copies, ThatRunOutOfMemoryAnywhereLeaveNothingBehind) {
  const v1::Device device = rich_device();
  ASSERT_GT(device.lists->ipv4_addr_by_interface.size(), 8u);
  EXPECT_GT(fail_each_allocation([&] { v1::Device copy = device; }), 20);
  fail_each_allocation([&] { w::StringMap copy = device.lists->ipv4_addr_by_interface; });
  fail_each_allocation([&] { w::Group<v1::device::Lists> copy = device.lists; });
  fail_each_allocation([&] { w::List<w::String> copy = strings(200); });
  const v1::Device copy = device;
  EXPECT_EQ(copy, device);
}

// ---------------------------------------------------------------- moves

TEST(Moves, LeaveTheSourceEmpty) {
  const v1::Device device = rich_device();
  const w::StringMap& big_map = device.lists->ipv4_addr_by_interface;
  // Assigned over a value of its own, and constructed.
  {
    w::String from(long_text(1)), to(long_text(2));
    to = std::move(from);
    EXPECT_EQ(to, long_text(1));
    EXPECT_TRUE(from.empty());
    w::String short_from("short"), short_to("other");
    short_to = std::move(short_from);
    EXPECT_EQ(short_to, "short");
    EXPECT_TRUE(short_from.empty());
    w::String built(std::move(to));
    EXPECT_TRUE(to.empty());
  }
  {
    w::OptionalString from(long_text(1)), to("old");
    to = std::move(from);
    EXPECT_EQ(to, long_text(1));
    EXPECT_FALSE(from.has_value());
  }
  {
    w::List<w::String> from = strings(100), to = strings(3);
    to = std::move(from);
    EXPECT_EQ(to, strings(100));
    EXPECT_TRUE(from.empty());
  }
  {
    w::StringMap from = big_map, to{{"k", "v"}};
    to = std::move(from);
    EXPECT_EQ(to, big_map);
    EXPECT_TRUE(from.empty());
    EXPECT_EQ(from.find("eth1"), nullptr);
  }
  {
    w::Group<v1::device::Lists> from = device.lists, to;
    to.mut().tag_ids.emplace_back("old");
    to = std::move(from);
    EXPECT_EQ(to, device.lists);
    EXPECT_FALSE(from.allocated());
  }
  {
    v1::Device from = device, to = device;
    to.id = "other";
    to = std::move(from);
    EXPECT_EQ(to, device);
    EXPECT_EQ(from, v1::Device{});
  }
}

// ------------------------------------------------------------ StringMap

TEST(StringMap, LargeMapsFindReplaceCopyAndCompare) {
  w::StringMap map;
  for (int i = 0; i < 1000; ++i) map.insert_or_assign(w::String(long_text(i)), w::String(std::to_string(i)));
  for (int i = 0; i < 1000; i += 3) map.insert_or_assign(w::String(long_text(i)), w::String("replaced"));
  ASSERT_EQ(map.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    const w::String* value = map.find(long_text(i));
    ASSERT_NE(value, nullptr) << i;
    EXPECT_EQ(*value, i % 3 ? std::to_string(i) : "replaced");
  }
  EXPECT_FALSE(map.contains("absent"));
  // The copy's index points at the copy's own entries.
  auto original = std::make_unique<w::StringMap>(map);
  w::StringMap copy = *original;
  original.reset();
  EXPECT_EQ(copy, map);
  EXPECT_EQ(*copy.find(long_text(998)), "998");
  // Equal in any order; unequal by one value.
  w::StringMap reversed;
  for (int i = 999; i >= 0; --i) reversed.insert_or_assign(w::String(long_text(i)), *map.find(long_text(i)));
  EXPECT_EQ(reversed, map);
  reversed.insert_or_assign(w::String(long_text(500)), w::String("changed"));
  EXPECT_FALSE(reversed == map);
}

TEST(StringMap, TheIndexHashIsSipHash24) {
  // The reference vectors: key 00 01 .. 0f, message 00 01 .. of each length.
  const std::uint64_t k0 = 0x0706050403020100, k1 = 0x0f0e0d0c0b0a0908;
  std::string message;
  for (int i = 0; i < 15; ++i) message += static_cast<char>(i);
  EXPECT_EQ(w::detail::siphash24("", k0, k1), 0x726fdb47dd0e0e31u);
  EXPECT_EQ(w::detail::siphash24(message.substr(0, 1), k0, k1), 0x74f839c593dc67fdu);
  EXPECT_EQ(w::detail::siphash24(message, k0, k1), 0xa129ca6149be45e5u);
}

}  // namespace
