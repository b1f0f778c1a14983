/*
 * Feeds property lists to Parse and compares the resulting tree by deep equality, or the error
 * message in full, with what is expected. The inputs are fixture files, XML strings, and binary
 * files that Bin assembles record by record, with offsets and trailer fields that can be
 * falsified. Where sharing matters, the tests compare addresses, because equal values look the
 * same whether shared or copied. The limit tests depend on the sizes of the files built, so a
 * changed record or layout can alter which limit is reached first.
 */
#include "core/plist/plist.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorvand::core::plist {
namespace { inline namespace QUORVAND_UNITY_ID {

using namespace std::chrono;

// Reads in binary mode so that no byte is translated. A missing file is recorded as a failure but
// does not stop the test: the result is then an empty string, and the parse that follows fails as
// well.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(QUORVAND_SOURCE_DIR) + "/src/core/plist/testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Value S(std::string s) { return Value::FromString(std::move(s)); }
Value I(int64_t i) { return Value::FromInteger(i); }
Value R(double r) { return Value::FromReal(r); }
Value B(bool b) { return Value::FromBoolean(b); }
// Entries go in one after another with insert_or_assign, so a repeated key keeps its last value,
// the same rule the reader follows.
Value D(std::initializer_list<std::pair<const char*, Value>> entries) {
  Dict d;
  for (auto& [k, v] : entries) d.insert_or_assign(Key(std::string(k)), v);
  return Value::FromDict(std::move(d));
}
Value A(std::initializer_list<Value> items) { return Value::FromArray(Array(items)); }
// The parts add up at nanosecond resolution from midnight UTC of the day, so a fraction of a
// second is given separately: 23:59:59.5 is seconds up to 59 plus milliseconds(500).
Value Date(sys_days day, seconds s = seconds(0), nanoseconds ns = nanoseconds(0)) {
  return Value::FromDate(Time(day) + s + ns);
}

// What make_plists.py writes as "sample".
Value sampleValue() {
  // Holds each byte value from 0 to 255 once, so a byte that is mangled or treated as signed on
  // the way shows up in the comparison.
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  return D({
      {"ascii", S("plain")},
      {"unicode", S("h\u00e9llo w\u00f6rld \u2713")},
      {"emoji", S("\U0001F600")},
      {"empty", S("")},
      {"spaces", S("  padded  ")},
      {"markup", S("a < b & c > d")},
      {"int_small", I(42)},
      {"int_byte", I(255)},
      {"int_u16", I(65535)},
      {"int_u32", I(4294967295)},
      {"int_neg", I(-1)},
      {"int_big", I(int64_t{1} << 62)},
      {"int_min", I(INT64_MIN)},
      {"real", R(3.25)},
      {"real_tiny", R(-0.5e-10)},
      {"yes", B(true)},
      {"no", B(false)},
      {"date", Date(2024y / January / 2, hours(3) + minutes(4) + seconds(5))},
      {"old_date", Date(1990y / June / 30, hours(23) + minutes(59) + seconds(59))},
      {"data", Value::FromData(all)},
      {"empty_data", Value::FromData({})},
      {"array", A({I(1), S("two"), A({R(3.0)}), D({{"four", I(4)}})})},
      {"nested", D({{"a", D({{"b", D({{"c", A({})}})}})}})},
      {"shared_1", S("shared text")},
      {"shared_2", S("shared text")},
  });
}

// Large enough to leave the shortest encodings behind. The 300 distinct integers cannot all be
// numbered by one-byte references, and the counts 300 and 100 and the length 1000 do not fit in a
// marker's low four bits.
Value largeValue() {
  Array numbers;
  for (int i = 0; i < 300; ++i) numbers.push_back(I(i));
  Dict keys;
  for (int i = 0; i < 100; ++i) {
    char k[8];
    // Three digits keep the keys at four characters, as in "k007", which with the terminator fits
    // the buffer of 8.
    std::snprintf(k, sizeof k, "k%03d", i);
    keys.insert_or_assign(Key(std::string(k)), I(i));
  }
  return D({{"numbers", Value::FromArray(numbers)}, {"long", S(std::string(1000, 'x'))},
            {"keys", Value::FromDict(keys)}});
}

// ASSERT_TRUE leaves just this helper, so the calling test goes on with its next case. A NaN
// cannot be checked here: reals compare by value, and NaN is unequal to itself.
void expectParses(const std::string& input, const Value& want) {
  auto got = Parse(input);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == want) << "got  " << got->DebugString() << "\nwant " << want.DebugString();
}

// The whole message is compared, so rewording an error in the reader means changing the
// expectations here too.
void expectError(const std::string& input, const std::string& message) {
  auto got = Parse(input);
  ASSERT_FALSE(got) << "parsed as " << got->DebugString();
  EXPECT_EQ(got.error().Message(), message);
}

TEST(PlistFixtureTest, ReadsWhatPlistlibWritesInBothForms) {
  for (const char* name : {"sample.bplist", "sample.xml"}) {
    SCOPED_TRACE(name);
    expectParses(readFixture(name), sampleValue());
  }
  for (const char* name : {"large.bplist", "large.xml"}) {
    SCOPED_TRACE(name);
    expectParses(readFixture(name), largeValue());
  }
}

// Deep equality would hold for two separate copies as well, so the last check compares the
// pointers that AsString returns.
TEST(PlistFixtureTest, RepeatedBinaryStringsAreShared) {
  auto v = Parse(readFixture("sample.bplist"));
  ASSERT_TRUE(v);
  const Dict* d = v->AsDict();
  ASSERT_NE(d, nullptr);
  auto a = d->find("shared_1");
  auto b = d->find("shared_2");
  ASSERT_NE(a, d->end());
  ASSERT_NE(b, d->end());
  EXPECT_EQ(a->second.AsString(), b->second.AsString());  // one object, read once
}

// ---- a builder of binary lists for hand-made (and hostile) inputs ----

struct Bin {
  std::vector<std::string> objects;  // raw records, numbered from 0
  uint64_t top = 0;
  int ref_size = 1;
  int offset_size = 1;
  std::string padding;  // bytes after the header, before the objects
  // Overrides of the trailer fields.
  std::optional<uint64_t> num_objects, table_offset;
  std::optional<int> trailer_offset_size, trailer_ref_size;
  std::vector<std::pair<size_t, uint64_t>> offset_overrides;

  // Writes v with its most significant byte first by filling the string from the end. Bits that do
  // not fit are dropped silently: be(300, 2) gives 01 2C, but be(300, 1) gives just 2C. A test
  // must therefore choose sizes wide enough for its offsets and references.
  static std::string be(uint64_t v, int width) {
    std::string s(static_cast<size_t>(width), '\0');
    for (int i = width - 1; i >= 0; --i) {
      s[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
      v >>= 8;
    }
    return s;
  }
  // Uses the ref_size of the moment, so ref_size has to be set before any record is composed with
  // this method.
  std::string ref(uint64_t n) const { return be(n, ref_size); }

  // Lays out header, padding, objects, offset table and a trailer of 32 bytes: six zeros, two size
  // bytes and three 8-byte numbers. With the single record 0x09 the object is at 8, the table at
  // 9, the trailer at 10, and the file has 42 bytes.
  std::string build() const {
    std::string out = "bplist00" + padding;
    std::vector<uint64_t> offsets;
    for (const auto& o : objects) {
      offsets.push_back(out.size());
      out += o;
    }
    // Runs after the real offsets are known and changes just the table entries; the objects stay
    // where they are. The index must be that of an existing record, since it is not checked.
    for (auto [i, off] : offset_overrides) offsets[i] = off;
    const uint64_t table = out.size();
    for (uint64_t off : offsets) out += be(off, offset_size);
    out += std::string(6, '\0');
    // An override alters just the trailer's claim. The table above is still written with
    // offset_size, so the two can be made to disagree.
    out.push_back(static_cast<char>(trailer_offset_size.value_or(offset_size)));
    out.push_back(static_cast<char>(trailer_ref_size.value_or(ref_size)));
    out += be(num_objects.value_or(objects.size()), 8);
    out += be(top, 8);
    out += be(table_offset.value_or(table), 8);
    return out;
  }
};

// Takes ints so that values such as 0xFF can be listed without a narrowing error; the low eight
// bits of each are kept.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Copies the bit pattern into an integer and lets be() order the bytes, so the result does not
// depend on the byte order of the machine.
std::string doubleBytes(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return Bin::be(u, 8);
}

// Makes the record object 0, which is also the top object. If the parse fails, the failure is
// recorded and the default value, false, is returned so the caller can carry on.
Value parseOne(const std::string& record) {
  Bin b;
  b.objects = {record};
  auto v = Parse(b.build());
  EXPECT_TRUE(v) << v.error().Message();
  return v.value_or(Value());
}

// An input that parses after all yields an empty string, which matches none of the expected
// messages, so the caller's comparison fails too.
std::string errorOf(const std::string& record) {
  Bin b;
  b.objects = {record};
  auto v = Parse(b.build());
  EXPECT_FALSE(v);
  return v ? std::string() : v.error().Message();
}

TEST(PlistBinaryTest, ShortInputs) {
  expectError("bplist0", "plist: no value");  // 7 bytes: read as XML
  // Header and trailer need 8 + 32 = 40 bytes. This input has 39; the next has exactly 40, passes
  // the length check and then fails on the zero size bytes in its trailer.
  expectError("bplist00" + std::string(31, '\0'), "plist: binary file too short");
  expectError("bplist00" + std::string(32, '\0'), "plist: binary trailer has bad sizes");
}

TEST(PlistBinaryTest, TrailerChecks) {
  // Starts from a valid 42-byte file that holds true and applies one change, so that each error
  // below can be traced to that change.
  auto with = [](auto change) {
    Bin b;
    b.objects = {bytes({0x09})};
    change(b);
    return b.build();
  };
  expectError(with([](Bin& b) { b.trailer_offset_size = 0; }), "plist: binary trailer has bad sizes");
  expectError(with([](Bin& b) { b.trailer_offset_size = 9; }), "plist: binary trailer has bad sizes");
  expectError(with([](Bin& b) { b.trailer_ref_size = 0; }), "plist: binary trailer has bad sizes");
  expectError(with([](Bin& b) { b.num_objects = 0; }), "plist: binary trailer is out of range");
  expectError(with([](Bin& b) { b.top = 1; }), "plist: binary trailer is out of range");
  // Offset 7 lies inside the 8-byte header, and the 1000 below lies beyond the end of the file.
  expectError(with([](Bin& b) { b.table_offset = 7; }), "plist: binary trailer is out of range");
  expectError(with([](Bin& b) { b.table_offset = 1000; }), "plist: binary trailer is out of range");
  // Two one-byte entries from offset 9 would need bytes 9 and 10, but the trailer already begins
  // at 10.
  expectError(with([](Bin& b) { b.num_objects = 2; }), "plist: binary trailer is out of range");
  // A count that would make the table enormous is refused before anything is
  // allocated.
  expectError(with([](Bin& b) { b.num_objects = UINT64_MAX; }), "plist: binary trailer is out of range");
  // The object area runs from 8 up to the table at 9, so 8 is the one valid offset here. The
  // overrides try the value on either side of it.
  expectError(with([](Bin& b) { b.offset_overrides = {{0, 7}}; }), "plist: binary object offset out of range");
  expectError(with([](Bin& b) { b.offset_overrides = {{0, 9}}; }), "plist: binary object offset out of range");
}

TEST(PlistBinaryTest, WiderOffsetsAndReferences) {
  Bin b;
  // A width of 3 shows that references need not be a power of two wide. It is set before the calls
  // to ref(), so reference 1 is written as 00 00 01.
  b.ref_size = 3;
  b.offset_size = 8;
  b.objects = {bytes({0xA2}) + b.ref(1) + b.ref(2), bytes({0x10, 0x07}), bytes({0x53}) + "abc"};
  expectParses(b.build(), A({I(7), S("abc")}));
}

// The low four bits n of the marker give a width of 2^n bytes. Widths of 1, 2 and 4 bytes are
// unsigned, while 8 bytes are two's complement: FF reads as 255, but eight FF bytes read as -1.
TEST(PlistBinaryTest, Integers) {
  EXPECT_EQ(parseOne(bytes({0x10, 0xFF})), I(255));
  EXPECT_EQ(parseOne(bytes({0x11, 0xFF, 0xFE})), I(65534));
  EXPECT_EQ(parseOne(bytes({0x12, 0xFF, 0xFF, 0xFF, 0xFF})), I(4294967295));
  EXPECT_EQ(parseOne(bytes({0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})), I(-1));
  EXPECT_EQ(parseOne(bytes({0x13, 0x80, 0, 0, 0, 0, 0, 0, 0})), I(INT64_MIN));
  EXPECT_EQ(errorOf(bytes({0x14}) + std::string(16, '\x01')), "plist: integers wider than 64 bits are not read");
  // The marker 0x12 asks for four bytes and the record has one. The table and trailer that follow
  // in the file must not be taken for the missing bytes.
  EXPECT_EQ(errorOf(bytes({0x12, 0x01})), "plist: object runs past the file");
}

TEST(PlistBinaryTest, SimpleObjectsAndUnsupportedTypes) {
  EXPECT_EQ(parseOne(bytes({0x08})), B(false));
  EXPECT_EQ(parseOne(bytes({0x09})), B(true));
  EXPECT_EQ(errorOf(bytes({0x00})), "plist: unsupported simple object 0x00");
  EXPECT_EQ(errorOf(bytes({0x0F})), "plist: unsupported simple object 0x0f");
  EXPECT_EQ(errorOf(bytes({0x80, 0x01})), "plist: unsupported object type 0x8");  // UID
  EXPECT_EQ(errorOf(bytes({0x71})), "plist: unsupported object type 0x7");
  EXPECT_EQ(errorOf(bytes({0xC1, 0x00})), "plist: unsupported object type 0xc");  // set
  EXPECT_EQ(errorOf(bytes({0xF0})), "plist: unsupported object type 0xf");
}

TEST(PlistBinaryTest, Reals) {
  EXPECT_EQ(parseOne(bytes({0x22, 0x3F, 0xC0, 0x00, 0x00})), R(1.5));  // float32
  EXPECT_EQ(parseOne(bytes({0x23}) + doubleBytes(-2.75)), R(-2.75));
  // 0x21 declares a two-byte real. Both bytes are present, so it is the width that is refused and
  // not a lack of data.
  EXPECT_EQ(errorOf(bytes({0x21, 0, 0})), "plist: bad real size");
  EXPECT_EQ(errorOf(bytes({0x23, 0, 0})), "plist: object runs past the file");
}

TEST(PlistBinaryTest, Dates) {
  // Dates are a double counting seconds from the start of 2001 UTC, so zero gives that instant and
  // -0.5 gives half a second before it, in the year 2000.
  EXPECT_EQ(parseOne(bytes({0x33}) + doubleBytes(0.0)), Date(2001y / January / 1));
  EXPECT_EQ(parseOne(bytes({0x33}) + doubleBytes(-0.5)),
            Date(2000y / December / 31, hours(23) + minutes(59) + seconds(59), milliseconds(500)));
  EXPECT_EQ(parseOne(bytes({0x33}) + doubleBytes(1.000000001)), Date(2001y / January / 1, seconds(1), nanoseconds(1)));
  EXPECT_EQ(errorOf(bytes({0x33}) + doubleBytes(std::nan(""))), "plist: bad date");
  EXPECT_EQ(errorOf(bytes({0x33}) + doubleBytes(INFINITY)), "plist: bad date");
  // Beyond the clock's range, instants saturate as parsed RFC 3339 times do.
  EXPECT_EQ(parseOne(bytes({0x33}) + doubleBytes(1e300)), Value::FromDate(Time::max()));
  // A signed 64-bit count of nanoseconds spans about 292 years on either side of 1970. Here 1e11
  // seconds is over 3000 years, so the result is clamped to the minimum instead of wrapping
  // around.
  EXPECT_EQ(parseOne(bytes({0x33}) + doubleBytes(-1e11)), Value::FromDate(Time::min()));
  EXPECT_EQ(parseOne(bytes({0x33}) + doubleBytes(-1e300)).DebugString(),
            "date(" + std::to_string(INT64_MIN) + "ns)");
}

TEST(PlistBinaryTest, StringsAndData) {
  EXPECT_EQ(parseOne(bytes({0x53}) + "abc"), S("abc"));
  EXPECT_EQ(parseOne(bytes({0x50})), S(""));
  EXPECT_EQ(parseOne(bytes({0x52, 0xC3, 0xA9})), S("\u00e9"));  // ASCII form taken unchanged
  EXPECT_EQ(parseOne(bytes({0x43, 1, 2, 3})), Value::FromData({1, 2, 3}));
  // UTF-16: a BMP character, a surrogate pair, unpaired surrogates.
  EXPECT_EQ(parseOne(bytes({0x62, 0x00, 0x68, 0x00, 0xE9})), S("h\u00e9"));
  // The low four bits count UTF-16 units, not bytes, so 0x62 is followed by four bytes. D83D and
  // DE00 combine to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  EXPECT_EQ(parseOne(bytes({0x62, 0xD8, 0x3D, 0xDE, 0x00})), S("\U0001F600"));
  // The unpaired first half becomes one replacement character, and the unit after it must still be
  // read as "A" and not swallowed with it.
  EXPECT_EQ(parseOne(bytes({0x62, 0xD8, 0x3D, 0x00, 0x41})), S("\uFFFDA"));
  EXPECT_EQ(parseOne(bytes({0x62, 0xDE, 0x00, 0xD8, 0x3D})), S("\uFFFD\uFFFD"));
  // Lengths of 15 and more follow as an integer object.
  EXPECT_EQ(parseOne(bytes({0x5F, 0x10, 0x03}) + "xyz"), S("xyz"));
  EXPECT_EQ(parseOne(bytes({0x5F, 0x11, 0x00, 0x14}) + std::string(20, 'q')), S(std::string(20, 'q')));
  EXPECT_EQ(errorOf(bytes({0x5F, 0x20, 0x03}) + "xyz"), "plist: bad length marker");
  EXPECT_EQ(errorOf(bytes({0x5F, 0x14}) + std::string(16, '\0')), "plist: bad length size");
  // The claimed length is 2^63 - 1. It has to be compared with the space that is left, because
  // adding it to a position in signed arithmetic would overflow.
  EXPECT_EQ(errorOf(bytes({0x4F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})), "plist: length past the file");
  // The object area ends at the trailer: here the length marker would be the
  // first byte of the offset table.
  EXPECT_EQ(errorOf(bytes({0x4F})), "plist: bad length marker");
  EXPECT_EQ(errorOf(bytes({0x4F, 0x13, 0x00})), "plist: object runs past the file");
  EXPECT_EQ(errorOf(bytes({0x5A}) + "abc"), "plist: object runs past the file");
  EXPECT_EQ(errorOf(bytes({0x62, 0x00, 0x41})), "plist: object runs past the file");
}

TEST(PlistBinaryTest, ArraysAndDicts) {
  Bin b;
  // A dictionary lists its key references first and then its value references. D2 1 2 3 4
  // therefore pairs key 1 with value 3 and key 2 with value 4; object 4 is used twice, also by the
  // array in object 3.
  b.objects = {bytes({0xD2, 1, 2, 3, 4}), bytes({0x51}) + "k", bytes({0x61, 0x00, 0x6A}), bytes({0xA1, 4}),
               bytes({0x09})};
  expectParses(b.build(), D({{"k", A({B(true)})}, {"j", B(true)}}));

  // A repeated key keeps its last value.
  Bin dup;
  dup.objects = {bytes({0xD2, 1, 1, 2, 3}), bytes({0x51}) + "k", bytes({0x10, 1}), bytes({0x10, 2})};
  expectParses(dup.build(), D({{"k", I(2)}}));

  Bin bad_key;
  bad_key.objects = {bytes({0xD1, 1, 1}), bytes({0x10, 1})};
  expectError(bad_key.build(), "plist: a dict key is not a string");

  Bin bad_ref;
  bad_ref.objects = {bytes({0xA1, 7})};
  expectError(bad_ref.build(), "plist: object reference out of range");

  Bin short_refs;
  // The marker promises five references and the record holds one, so the references would run on
  // into the table and trailer.
  short_refs.objects = {bytes({0xA5, 0})};
  expectError(short_refs.build(), "plist: object runs past the file");
}

// A dictionary whose value is the dictionary itself, in a file big enough
// that the visit budget outlasts 65 levels.
TEST(PlistBinaryTest, CycleFailsAsTooDeep) {
  Bin b;
  // The long key is there for its size. The file comes to 248 bytes, so even two visits per level,
  // key and dictionary, stay below that for 65 levels and the depth limit is met first.
  b.objects = {bytes({0xD1, 1, 0}), bytes({0x5F, 0x10, 200}) + std::string(200, 'k')};
  expectError(b.build(), "plist: nested too deep (or a cycle)");

  Bin arr;
  // Padding serves the same purpose here: the file has 143 bytes instead of 43, which leaves room
  // for the visits of 65 levels.
  arr.padding = std::string(100, '\0');
  arr.objects = {bytes({0xA1, 0})};
  expectError(arr.build(), "plist: nested too deep (or a cycle)");

  // In a small file the budget runs out first.
  Bin small;
  small.objects = {bytes({0xA1, 0})};
  expectError(small.build(), "plist: references expand past the size of the file");
}

// levels arrays, each holding four references to the next, ending in true.
std::string fourWayChain(int levels) {
  // Object i refers four times to object i + 1, so the visits grow as 1 + 4 + 16 and so on while
  // the file grows by six bytes a level. References and offsets are one byte here; the last object
  // starts at 8 + 5 * levels, which must stay within 255.
  Bin b;
  for (int i = 0; i < levels; ++i) {
    const int next = i + 1;
    b.objects.push_back(bytes({0xA4, next, next, next, next}));
  }
  b.objects.push_back(bytes({0x09}));
  return b.build();
}

TEST(PlistBinaryTest, RepeatedReferencesAreBoundedByTheFileSize) {
  // Two levels: 1 + 4 + 16 = 21 visits in a 54-byte file.
  auto two = Parse(fourWayChain(2));
  ASSERT_TRUE(two) << two.error().Message();
  // Four levels: 341 visits in a 64-byte file.
  const std::string four = fourWayChain(4);
  // Guards the premise of the next check: the file has to stay much smaller than the number of
  // visits, or the budget would not be exceeded.
  ASSERT_LT(four.size(), 100u);
  expectError(four, "plist: references expand past the size of the file");
  // Thirty levels would be 4^30 visits; the budget stops it at once.
  expectError(fourWayChain(30), "plist: references expand past the size of the file");
}

TEST(PlistBinaryTest, OverlappingStringsAreBoundedByTheFileSize) {
  // Twenty data objects whose 13-byte contents overlap in one run of bytes:
  // each costs 13 bytes of the string budget, more than the file has in all.
  Bin b;
  std::string array = bytes({0xAF, 0x10, 20});
  for (int i = 1; i <= 20; ++i) array.push_back(static_cast<char>(i));
  b.objects.push_back(array);
  // 0x4D is the marker of a data object of 13 bytes, and each byte of the run is one. An object
  // can thus start at any of the first 20 positions; the last starts at 19 and ends with byte 32,
  // which is why the run has 33 bytes.
  b.objects.push_back(std::string(33, '\x4D'));
  const uint64_t run = 8 + array.size();
  // Empty records add no bytes but give objects 2 to 20 their table entries, which the overrides
  // then point into the run. The contents come to 20 * 13 = 260 bytes in a file of 117.
  for (int i = 1; i < 20; ++i) b.objects.push_back("");
  for (size_t i = 1; i <= 20; ++i) b.offset_overrides.push_back({i, run + i - 1});
  expectError(b.build(), "plist: strings and data overlap past the size of the file");

  // One string referenced many times costs its length once.
  Bin shared;
  // Thirty references to a text of 60 characters would cost 1800 bytes if each were charged, in a
  // file of 138 bytes. Parsing succeeds because a text already read is not charged again.
  std::string refs = bytes({0xAF, 0x10, 30});
  for (int i = 0; i < 30; ++i) refs.push_back(1);
  shared.objects = {refs, bytes({0x5F, 0x10, 60}) + std::string(60, 's')};
  auto v = Parse(shared.build());
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->AsArray()->size(), 30u);
}

TEST(PlistBinaryTest, AKeyUsedByManyDictionariesIsStoredOnce) {
  // 300 dictionaries share one 2000-byte key: read once, not copied 300 times.
  Bin b;
  // Both widths must be 2: the length bytes 07 D0 stand for a key of 2000 bytes, so later objects
  // start well past offset 255, and ref() below relies on ref_size being set already.
  b.ref_size = 2;
  b.offset_size = 2;
  std::string array = bytes({0xAF, 0x11, 0x01, 0x2C});  // 300 references
  for (int i = 0; i < 300; ++i) array += b.ref(3);
  b.objects = {array, bytes({0x5F, 0x11, 0x07, 0xD0}) + std::string(2000, 'K'), bytes({0x09}),
               bytes({0xD1}) + b.ref(1) + b.ref(2)};
  auto v = Parse(b.build());
  ASSERT_TRUE(v) << v.error().Message();
  const Array* items = v->AsArray();
  ASSERT_EQ(items->size(), 300u);
  // The address of the key's text in the first dictionary is the reference for the rest. A copied
  // key would be equal in content but live elsewhere.
  const std::string* first = &(*items)[0].AsDict()->begin()->first.str();
  for (const Value& item : *items) {
    ASSERT_EQ(item.AsDict()->size(), 1u);
    EXPECT_EQ(&item.AsDict()->begin()->first.str(), first);
  }
}

// depth dictionaries nested under the key "k", the innermost empty.
std::string nestedBinaryDicts(int depth) {
  Bin b;
  // Object 0 is the key; objects 1..depth+1 the dictionaries.
  b.objects.push_back(bytes({0x51}) + "k");
  // Dictionary i + 1 holds key 0 and refers to dictionary i + 2, so for depth 2 the chain is 1, 2,
  // 3 and object 3 is empty. The innermost offset is 10 + 3 * depth and must fit in one byte,
  // which allows depths up to 81.
  for (int i = 0; i < depth; ++i) b.objects.push_back(bytes({0xD1, 0, i + 2}));
  b.objects.push_back(bytes({0xD0}));
  // The key occupies slot 0, so the outermost dictionary is object 1 and has to be named as the
  // top.
  b.top = 1;
  return b.build();
}

// Builds the same tree as nestedBinaryDicts for the same depth, so the two parsed results can be
// compared directly.
std::string nestedXMLDicts(int depth) {
  std::string s = "<plist>";
  for (int i = 0; i < depth; ++i) s += "<dict><key>k</key>";
  s += "<dict/>";
  for (int i = 0; i < depth; ++i) s += "</dict>";
  return s + "</plist>";
}

TEST(PlistDepthTest, SixtyFourLevelsBelowTheTopAreReadSixtyFiveAreNot) {
  auto ok = Parse(nestedBinaryDicts(64));
  ASSERT_TRUE(ok) << ok.error().Message();
  int levels = 0;
  // Counts the dictionaries that have an entry and stops at the empty one. The pointers lead into
  // storage owned by ok, which therefore has to outlive the walk.
  for (const Value* v = &*ok; v->AsDict() && !v->AsDict()->empty(); v = &v->AsDict()->begin()->second) ++levels;
  EXPECT_EQ(levels, 64);
  expectError(nestedBinaryDicts(65), "plist: nested too deep (or a cycle)");

  auto xml_ok = Parse(nestedXMLDicts(64));
  ASSERT_TRUE(xml_ok) << xml_ok.error().Message();
  EXPECT_TRUE(*xml_ok == *ok);
  // XML has no references, so its message does not mention a cycle, unlike the binary one.
  expectError(nestedXMLDicts(65), "plist: nested too deep");
}

// ---- XML ----

std::string doc(const std::string& body) {
  // The line breaks around the body make each use also check that whitespace outside the value is
  // skipped.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

TEST(PlistXMLTest, RootAndEmptyDocuments) {
  expectParses(doc("<dict><key>a</key><true/></dict>"), D({{"a", B(true)}}));
  expectError("<plist></plist>", "plist: no value");
  expectError("<plist/>", "plist: no value");
  expectError("<plist><plist/></plist>", "plist: no value");
  expectError("", "plist: no value");
  expectError("<?xml version=\"1.0\"?><!-- nothing -->", "plist: no value");
  // Leading plist elements are skipped; any element may be the value.
  expectParses("<plist><plist><string>x</string></plist></plist>", S("x"));
  expectParses("<string>bare</string>", S("bare"));
  // The prefix is ignored and elements are matched by their local names.
  expectParses("<p:plist xmlns:p=\"urn:x\"><p:dict><p:key>n</p:key><p:integer>1</p:integer></p:dict></p:plist>",
               D({{"n", I(1)}}));
}

TEST(PlistXMLTest, Strings) {
  expectParses(doc("<string>  spaced\t</string>"), S("  spaced\t"));
  // Text made up of blanks alone is still content; a reader that drops such text nodes would
  // return an empty string here.
  expectParses(doc("<string>   </string>"), S("   "));
  expectParses(doc("<string/>"), S(""));
  expectParses(doc("<string>a &lt; b &amp;&#x41;</string>"), S("a < b &A"));
  expectParses(doc("<string><![CDATA[<raw>]]></string>"), S("<raw>"));
  // Text up to the first end tag.
  expectParses(doc("<string>a<b>c</b>d</string>"), S("ac"));
}

TEST(PlistXMLTest, NoDTDAndNoEntityExpansion) {
  const std::string laughs =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE plist [\n"
      "  <!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">\n"
      "  <!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
      "  <!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n"
      "  <!ENTITY ext SYSTEM \"file:///etc/passwd\">\n"
      "]>\n"
      "<plist><array><string>&c;</string><string>&ext;</string></array></plist>\n";
  // Since the declarations are skipped, both names are unknown and their references stay in the
  // text as written. Neither the nested entities nor the external file contribute anything.
  expectParses(laughs, A({S("&c;"), S("&ext;")}));
}

TEST(PlistXMLTest, Integers) {
  expectParses(doc("<integer> 42 </integer>"), I(42));
  expectParses(doc("<integer>\n-9223372036854775808\n</integer>"), I(INT64_MIN));
  expectParses(doc("<integer>+7</integer>"), I(7));
  // The second entry is 2^63, one more than the largest 64-bit integer, although -2^63 above is
  // accepted. The last is a full-width digit one, which is not ASCII. Blanks are trimmed at the
  // ends but refused between digits.
  for (const char* bad : {"0x2A", "9223372036854775808", "", "4 2", "1.0", "--1", "１"}) {
    SCOPED_TRACE(bad);
    expectError(doc(std::string("<integer>") + bad + "</integer>"), "plist: an integer that is not a 64-bit integer");
  }
}

TEST(PlistXMLTest, Reals) {
  expectParses(doc("<real>1.5</real>"), R(1.5));
  expectParses(doc("<real> -2e3 </real>"), R(-2000));
  expectParses(doc("<real>.25</real>"), R(0.25));
  expectParses(doc("<real>+Inf</real>"), R(INFINITY));
  expectParses(doc("<real>-infinity</real>"), R(-INFINITY));
  // A hexadecimal real needs a binary exponent: 0x1p-2 is 1 * 2^-2 = 0.25, while 0x10 is refused
  // in the list below.
  expectParses(doc("<real>0x1p-2</real>"), R(0.25));
  // A number too small for a double becomes zero, but one too large, 1e400 below, is an error and
  // does not become infinity.
  expectParses(doc("<real>1e-400</real>"), R(0));
  auto nan = Parse(doc("<real>NaN</real>"));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan->AsReal()));
  for (const char* bad : {"abc", "1e400", "--5", "", "1,5", "0x10", "1.5x"}) {
    SCOPED_TRACE(bad);
    expectError(doc(std::string("<real>") + bad + "</real>"), "plist: a real that is not a number");
  }
}

TEST(PlistXMLTest, Dates) {
  expectParses(doc("<date>2024-01-02T03:04:05Z</date>"),
               Date(2024y / January / 2, hours(3) + minutes(4) + seconds(5)));
  // The offset is subtracted to reach UTC: 05:04:05.25 at +02:00 is 03:04:05.25.
  expectParses(doc("<date> 2024-01-02T05:04:05.25+02:00 </date>"),
               Date(2024y / January / 2, hours(3) + minutes(4) + seconds(5), milliseconds(250)));
  expectError(doc("<date>yesterday</date>"), "plist: a date that is not an ISO 8601 time");
  // Year 1 is earlier than a 64-bit nanosecond clock can express, so it is clamped like the
  // out-of-range binary dates.
  expectParses(doc("<date>0001-01-01T00:00:00Z</date>"), Value::FromDate(Time::min()));
}

TEST(PlistXMLTest, Data) {
  expectParses(doc("<data>\n\t\tAAEC\n\t\tAwQF\n\t\tBg==\n\t</data>"), Value::FromData({0, 1, 2, 3, 4, 5, 6}));
  expectParses(doc("<data></data>"), Value::FromData({}));
  // The characters stand for 63, 62 and 60, that is 111111 111110 111100. The first 16 bits are FF
  // EF and the two left over are dropped.
  expectParses(doc("<data>/+8=</data>"), Value::FromData({0xFF, 0xEF}));
  // These cover a group cut short, padding inside a group, too much padding, the URL-safe
  // alphabet, padding after a full group, and more text after padding has ended the data.
  for (const char* bad : {"AAE", "AA=C", "A===", "AA-_", "AAEC=", "Zg==Zg=="}) {
    SCOPED_TRACE(bad);
    expectError(doc(std::string("<data>") + bad + "</data>"), "plist: data that is not base64");
  }
}

TEST(PlistXMLTest, DictKeysAndValues) {
  // A key without a value is dropped; a second key replaces a pending one.
  expectParses(doc("<dict><key>a</key><key>b</key><integer>2</integer><key>c</key></dict>"), D({{"b", I(2)}}));
  expectParses(doc("<dict><key>a</key><integer>1</integer><key>a</key><integer>2</integer></dict>"),
               D({{"a", I(2)}}));
  expectError(doc("<dict><integer>1</integer></dict>"), "plist: a dict value without a key");
  expectParses(doc("<dict>text between<key>t</key><true>ignored</true></dict>"), D({{"t", B(true)}}));
  expectParses(doc("<array><false/><array/><dict/></array>"), A({B(false), A({}), D({})}));
  expectError(doc("<array><foo/></array>"), "plist: an element that is no property list type");
  // Extra plist elements are skipped before the top value, but inside a container they count as an
  // unknown type.
  expectError(doc("<dict><key>p</key><plist/></dict>"), "plist: an element that is no property list type");
}

TEST(PlistXMLTest, MalformedXML) {
  expectError("<plist>\n<dict>\n<key>a</key>\n<<string/></dict></plist>", "plist: XML syntax error on line 4");
  expectError("<plist>\n<array><string>x</str></array></plist>", "plist: XML syntax error on line 2");
  // The string element is complete, yet its containers are never closed. The whole input is
  // refused and the part already read is not returned.
  expectError("<plist><dict><key>a</key><string>b</string>", "plist: the XML ends early");
  expectError("<plist><string>abc", "plist: the XML ends early");
}

TEST(PlistXMLTest, DeepXMLOutsideTheValueCostsNoStack) {
  // A million nested plist elements before the value: skipped without
  // recursion. The same nesting inside a string's text is not recursed into
  // either.
  std::string deep;
  // The nesting goes far beyond the 64 levels allowed, yet no depth error is expected: wrappers
  // before the value do not count as levels, nor do elements inside a string's text.
  for (int i = 0; i < 200000; ++i) deep += "<plist>";
  deep += "<integer>1</integer>";
  for (int i = 0; i < 200000; ++i) deep += "</plist>";
  expectParses(deep, I(1));
  std::string text = "<string>t";
  for (int i = 0; i < 200000; ++i) text += "<b>";
  text += "x";
  for (int i = 0; i < 200000; ++i) text += "</b>";
  expectParses(text + "</string>", S("tx"));
}

}}  // namespace
}  // namespace quorvand::core::plist
