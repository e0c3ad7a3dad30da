// What decoded messages cost: the sizes of the compact values, the heap
// blocks a decoded device takes, and a malformed answer that must fail with
// its decode error inside an address-space limit instead of reserving room
// for elements it has not decoded.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "proto/store/codec.hpp"
#include "proto/tests/wire_bytes.hpp"

namespace v1 = zelnar::store::v1;
namespace w = zelnar::wire;
using namespace zelnar::testing::wire_bytes;

// ------------------------------------------------------------ sizes

// An absent field costs one pointer; two for a string (room for short ones)
// and for a map (its entries, and its index once it is large).
static_assert(sizeof(w::String) == 2 * sizeof(void*));
static_assert(sizeof(w::OptionalString) == 2 * sizeof(void*));
static_assert(sizeof(w::List<w::String>) == sizeof(void*));
static_assert(sizeof(w::List<v1::RedfishEthernetInterface>) == sizeof(void*));
static_assert(sizeof(w::StringMap) == 2 * sizeof(void*));
// A device is its id and a pointer to each group of its other fields.
static_assert(sizeof(v1::Device) == sizeof(w::String) + 3 * sizeof(void*));
// A device with one field besides its id stays a few hundred bytes.
static_assert(sizeof(v1::device::Lists) <= 320 && sizeof(v1::device::Details) <= 320 &&
              sizeof(v1::device::Record) <= 320);

// ------------------------------------------------------------ allocations

namespace {
// Counted only inside one measured decode.
bool counting = false;
std::vector<std::size_t>* sizes = nullptr;
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // malloc/free back our operator new/delete
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (counting) {
    counting = false;  // the vector below allocates too
    sizes->push_back(n);
    counting = true;
  }
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// The sizes of the blocks that `run` allocated, in order.
template <class F>
std::vector<std::size_t> blocks_allocated_by(F run) {
  std::vector<std::size_t> seen;
  seen.reserve(64);
  sizes = &seen;
  counting = true;
  run();
  counting = false;
  return seen;
}

std::vector<std::size_t> blocks_of_decoding(const std::string& payload) {
  return blocks_allocated_by([&] { EXPECT_TRUE(v1::decode<v1::FindDevicesResponse>(payload)); });
}

TEST(DecodedDeviceCost, OnlyTheListSlotAndTheIdBlock) {
  const std::string long_id(20, 'd');  // as the Store's ids are
  // The list's one block, which fits the one device that arrived.
  const std::size_t slot = sizeof(w::detail::ListBlock) + sizeof(v1::Device);
  struct Case {
    const char* name;
    std::string device;
    std::vector<std::size_t> blocks;
  };
  const Case cases[] = {
      {"empty device: its slot in the list", "", {slot}},
      {"short id: kept inline", len(1, "dev-1"), {slot}},
      {"long id: one block of its bytes", len(1, long_id), {slot, long_id.size()}},
      {"unknown fields: nothing", len(1, long_id) + vint(10, 1) + len(47, "skipped"), {slot, long_id.size()}},
      {"one more field: its group", len(1, long_id) + vint(26, 1),
       {slot, long_id.size(), sizeof(v1::device::Details)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blocks_of_decoding(len(1, c.device)), c.blocks) << c.name;
  }
}

TEST(DecodedDeviceCost, ReadingTheGroupAllocatesNothing) {
  auto result = v1::decode<v1::FindDevicesResponse>(len(1, len(1, "d")));
  ASSERT_TRUE(result);
  const v1::Device& device = result->devices[0];
  EXPECT_FALSE(device.details->agent_id);
  EXPECT_TRUE(device.lists->redfish_ethernet_interfaces.empty());
  EXPECT_FALSE(device.details.allocated());
  // A copy is a deep copy, and compares equal.
  v1::Device copy = device;
  EXPECT_EQ(copy, device);
}

// ------------------------------------------------------------ address-space limit

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

struct LimitCase {
  const char* name;
  int response;  // 0 teams, 1 devices
  std::string text;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

std::string decode_error_text(int response, const std::string& payload) {
  if (response == 0) {
    auto r = v1::decode<v1::FindTeamsResponse>(payload);
    return r ? "<decoded>" : r.error().text();
  }
  auto r = v1::decode<v1::FindDevicesResponse>(payload);
  return r ? "<decoded>" : r.error().text();
}

// Decodes `payload` in a child process whose address space is limited to
// about 1.2 GB; returns the child's error text, or what went wrong instead.
std::string decode_under_limit(int response, const std::string& payload) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const rlimit limit{1200u << 20, 1200u << 20};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    const std::string text = decode_error_text(response, payload);
    const bool written = write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    _exit(written ? 0 : 4);
  }
  close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return "child exit status " + std::to_string(WEXITSTATUS(status));
  return text;
}

class MalformedFirstElement : public ::testing::TestWithParam<LimitCase> {};

// The first element is malformed; two million empty ones follow. Room for
// them must not be reserved before the first has decoded, though they are
// counted ahead.
std::string malformed_first_element() {
  std::string payload = bytes({0x0a, 0x01, 0x00});
  payload.reserve(payload.size() + 4'000'000);
  for (int i = 0; i < 2'000'000; ++i) payload += bytes({0x0a, 0x00});
  return payload;
}

TEST_P(MalformedFirstElement, AllocatesOnlyForWhatHasDecoded) {
  const std::string payload = malformed_first_element();
  std::string text;
  std::size_t total = 0;
  for (std::size_t n : blocks_allocated_by([&] { text = decode_error_text(GetParam().response, payload); }))
    total += n;
  EXPECT_EQ(text, GetParam().text);
  // The list's first block (a kilobyte at most) and the error's texts.
  EXPECT_LT(total, 4096u);
}

TEST_P(MalformedFirstElement, FailsWithItsDecodeErrorUnderAnAddressSpaceLimit) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
  EXPECT_EQ(decode_under_limit(GetParam().response, malformed_first_element()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Responses, MalformedFirstElement,
    ::testing::Values(LimitCase{"teams", 0,
                                "failed to decode Protobuf message: FindTeamsResponse.teams: invalid tag value: 0"},
                      LimitCase{"devices", 1,
                                "failed to decode Protobuf message: FindDevicesResponse.devices: invalid tag value: 0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
