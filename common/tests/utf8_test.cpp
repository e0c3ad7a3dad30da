// UTF-8 validation, decoding and encoding, with the sequences that a
// validator gets wrong: overlongs, surrogates, values above U+10FFFF,
// truncated and stray continuation bytes, at every offset of the ASCII fast
// path.
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelnar {
namespace {

struct Sequence {
  std::string bytes;
  bool valid;
};

const Sequence kSequences[] = {
    {"\xc3\xa9", true},           {"\xe2\x82\xac", true},     {"\xf0\x90\x8d\x88", true},
    {"\xf4\x8f\xbf\xbf", true},   {"\xed\x9f\xbf", true},     {"\xc2\x80", true},
    {"\xc0\x80", false},          {"\xc1\xbf", false},        {"\xe0\x80\x80", false},
    {"\xf0\x80\x80\x80", false},  {"\xed\xa0\x80", false},    {"\xf4\x90\x80\x80", false},
    {"\xf5\x80\x80\x80", false},  {"\x80", false},            {"\xbf", false},
    {"\xe2\x82", false},          {"\xf0\x90\x8d", false},    {"\xc3", false},
    {"\xc3\x28", false},          {"\xff", false},
};

// The sequence after 0 to 40 ASCII bytes and before 0 to 9: each lands in
// every place of the sixteen- and eight-byte steps and of the last word.
TEST(Utf8, ValidityDoesNotDependOnWhereTheSequenceStands) {
  for (const Sequence& s : kSequences) {
    for (std::size_t before = 0; before <= 40; ++before) {
      for (std::size_t after = 0; after <= 9; ++after) {
        const std::string text = std::string(before, 'a') + s.bytes + std::string(after, 'z');
        ASSERT_EQ(is_valid_utf8(text), s.valid) << "before " << before << ", after " << after;
      }
    }
  }
  for (std::size_t n = 0; n <= 40; ++n) EXPECT_TRUE(is_valid_utf8(std::string(n, 'x')));
}

TEST(Utf8, DecodesOneCodePointOrItsMaximalInvalidSubpart) {
  struct Case {
    std::string bytes;
    char32_t value;
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"A", U'A', 1, true},
      {"\xc3\xa9x", U'\u00e9', 2, true},
      {"\xf0\x9f\x98\x80", U'\U0001F600', 4, true},
      {"\xe2\x82", U'\uFFFD', 2, false},       // truncated: both bytes are one subpart
      {"\xe2\x28\xa1", U'\uFFFD', 1, false},   // the second byte starts anew
      {"\xed\xa0\x80", U'\uFFFD', 1, false},   // a surrogate's lead alone
      {"\x80\x80", U'\uFFFD', 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const CodePoint cp = decode_utf8(c.bytes);
    EXPECT_EQ(cp.value, c.value);
    EXPECT_EQ(cp.length, c.length);
    EXPECT_EQ(cp.valid, c.valid);
  }
}

TEST(Utf8, EncodesWhatItDecodes) {
  for (char32_t cp : {U'\0', U'\x7f', U'\x80', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000', U'\U0010FFFF'}) {
    std::string out;
    append_utf8(out, cp);
    ASSERT_TRUE(is_valid_utf8(out)) << static_cast<unsigned>(cp);
    const CodePoint back = decode_utf8(out);
    EXPECT_EQ(back.value, cp);
    EXPECT_EQ(back.length, out.size());
  }
}

TEST(Utf8, LossyReplacesEachInvalidSubpart) {
  EXPECT_EQ(lossy_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(lossy_utf8("a\xe2\x82z\x80\x80"), "a\xef\xbf\xbdz\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(decode_utf8_lossy("d\xc3\xa9\xff"), U"d\u00e9\uFFFD");
}

TEST(Utf8, WhiteSpaceIsExactlyTheUnicodeProperty) {
  const std::u32string spaces = U"\t\n\v\f\r \u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006"
                                U"\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000";
  int count = 0;
  for (char32_t cp = 0; cp < 0x11000; ++cp) {
    const bool listed = spaces.find(cp) != std::u32string::npos;
    ASSERT_EQ(is_white_space(cp), listed) << std::hex << static_cast<unsigned>(cp);
    count += listed;
  }
  EXPECT_EQ(count, 25);
  // Look-alikes that are no White_Space.
  for (char32_t cp : {U'\u200b', U'\u180e', U'\ufeff', U'\x1c'}) EXPECT_FALSE(is_white_space(cp));
}

}  // namespace
}  // namespace zelnar
