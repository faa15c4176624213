/*
 * Checks how wire bytes turn into messages, and which error comes back when they cannot. Input is
 * either hand-written bytes or the output of the generated serializer, and results are compared
 * field by field, as hex, or with MessageDifferencer against a message built another way. Small
 * helpers assemble the bytes, so a case can hold encodings that the serializer would not emit. The
 * nesting test changes a limit that outlives it and restores the default at its end.
 */
#include "platform/protobuf/decode.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common.pb.h"
#include "platform/base/input_limits.h"

namespace veyra::protobuf {
namespace {

using google::protobuf::util::MessageDifferencer;

// Iterating as unsigned char matters: with a signed char, a byte such as 0xff would be negative
// and c >> 4 would index before the table. The space goes in front of every byte but the first, so
// empty input gives an empty string.
std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Taking ints lets a case mix 0xff with character literals without narrowing errors. Appending one
// char at a time keeps zero bytes, which a C string would end at.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

// A length-delimited field: its key, the length as a varint, the payload.
std::string Field(int key, const std::string& payload) {
  // The key is written as a single byte, so it must stay below 0x80, which limits callers to field
  // numbers up to 15. 0x12, for example, is field 2 with wire type 2.
  std::string out(1, static_cast<char>(key));
  uint64_t n = payload.size();
  // Low seven bits go first, with the top bit set while more follow. A size of 300 gives 0xac
  // (0x2c | 0x80), then n becomes 2 and is written below as 0x02.
  for (; n > 0x7f; n >>= 7) out += static_cast<char>((n & 0x7f) | 0x80);
  out += static_cast<char>(n);
  return out + payload;
}

// Pins the bytes of the generated serializer, which other tests here feed to Decode.
TEST(Encode, StandardProto3Encoding) {
  api::ID id;
  id.set_thingid(300);
  id.set_name("temp");
  api::Ack ack;
  ack.set_status(api::SUCCESS);
  api::ValueUpdated kindless;
  // Touching the submessage makes it present without choosing a kind, so it is written as a key
  // with length zero instead of being left out.
  kindless.mutable_value();
  api::Ack negative;
  // A negative enumeration number is sign-extended to 64 bits before it is written, hence nine ff
  // bytes and a final 01.
  negative.set_status(static_cast<api::ResponseStatus>(-1));

  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {"empty ID", api::ID().SerializeAsString(), ""},
      {"UNKNOWN Ack", api::Ack().SerializeAsString(), ""},
      {"ID 300 temp", id.SerializeAsString(), "08 ac 02 12 04 74 65 6d 70"},
      {"SUCCESS Ack", ack.SerializeAsString(), "08 01"},
      {"present kind-less value", kindless.SerializeAsString(), "12 00"},
      {"status -1 in ten bytes", negative.SerializeAsString(), "08 ff ff ff ff ff ff ff ff ff 01"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.got), c.want) << c.name;
}

TEST(Decode, ReadingRules) {
  api::Ack ack;
  ASSERT_TRUE(Decode("", ack));
  EXPECT_EQ(ack.status(), api::UNKNOWN);
  EXPECT_EQ(ack.msg(), "");

  api::ComState state;
  state.set_msg("old");
  ASSERT_TRUE(Decode("", state)) << "decoding starts from an empty message";
  EXPECT_EQ(state.status(), api::ComState::ERROR);
  EXPECT_EQ(state.msg(), "");

  api::ValueUpdated vu;
  // The empty payload leaves no kind to read, but the submessage is created before its bytes are
  // merged, so presence survives.
  ASSERT_TRUE(Decode(Bytes({0x12, 0x00}), vu));
  EXPECT_TRUE(vu.has_value());
  EXPECT_EQ(vu.value().kind_case(), google::protobuf::Value::KIND_NOT_SET);
  // The same object is decoded into again, so this also shows that presence from the previous call
  // is cleared.
  ASSERT_TRUE(Decode("", vu));
  EXPECT_FALSE(vu.has_value());

  ASSERT_TRUE(Decode(Bytes({0x08, 0x07}), ack));
  EXPECT_EQ(static_cast<int>(ack.status()), 7);
  // The varint holds 64 one bits; the low 32 of them, read as signed, are -1.
  ASSERT_TRUE(
      Decode(Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), ack));
  EXPECT_EQ(static_cast<int>(ack.status()), -1);

  // Undeclared field 9 of every wire type is dropped; field 1 twice keeps the second.
  api::ID id;
  // In order: 08 01 sets the id to 1; 48, 4a, 49 and 4d are field 9 as varint, one-byte text,
  // fixed64 and fixed32; 4b to 4c is a group whose inner 08 01 belongs to the group, not to the
  // ID; then come 300 and "temp".
  std::string with_unknown =
      Bytes({0x08, 0x01, 0x48, 0x05, 0x4a, 0x01, 0x00, 0x49, 1,   2,    3,    4,
             5,    6,    7,    8,    0x4d, 1,    2,    3,    4,   0x4b, 0x08, 0x01,
             0x4c, 0x08, 0xac, 0x02, 0x12, 0x04, 't',  'e',  'm', 'p'});
  ASSERT_TRUE(Decode(with_unknown, id));
  EXPECT_EQ(id.thingid(), 300u);
  // Encoding again shows that the skipped fields were not stored as unknown fields, since those
  // would be written back.
  EXPECT_EQ(Hex(id.SerializeAsString()), "08 ac 02 12 04 74 65 6d 70");

  // Text is kept byte for byte, invalid UTF-8 included.
  ASSERT_TRUE(Decode(Bytes({0x12, 0x02, 0xff, 0xfe}), id));
  EXPECT_EQ(id.name(), Bytes({0xff, 0xfe}));
}

TEST(Decode, LaterValueOccurrencesMerge) {
  api::ValueUpdated first;
  (*first.mutable_value()->mutable_struct_value()->mutable_fields())["a"].set_number_value(1);
  api::ValueUpdated second;
  (*second.mutable_value()->mutable_struct_value()->mutable_fields())["b"].set_bool_value(true);
  second.set_timestamp(-5);

  api::ValueUpdated got;
  // Joining two encodings puts field 2 on the wire twice. The second occurrence is merged into the
  // existing submessage, so the result must equal MergeFrom, with both map keys present.
  ASSERT_TRUE(Decode(first.SerializeAsString() + second.SerializeAsString(), got));
  api::ValueUpdated want = first;
  want.MergeFrom(second);
  EXPECT_TRUE(MessageDifferencer::Equals(got, want)) << got.DebugString();
  EXPECT_EQ(got.value().struct_value().fields_size(), 2);
  EXPECT_EQ(got.timestamp(), -5);

  // A full round trip through every message with nested values.
  api::ActionRequested req;
  req.set_action_id("a-1");
  req.set_timestamp(1'700'000'000'000);
  // A list is not a scalar kind, so the outer Value takes the general path while its elements go
  // through the scalar shortcut.
  auto* list = req.mutable_input()->mutable_list_value();
  list->add_values()->set_string_value("x");
  list->add_values()->set_null_value(google::protobuf::NULL_VALUE);
  list->add_values()->set_number_value(-0.25);
  api::ActionRequested back;
  ASSERT_TRUE(Decode(req.SerializeAsString(), back));
  EXPECT_TRUE(MessageDifferencer::Equals(req, back)) << back.DebugString();
}

// Values of the scalar kinds decode as the generated parser reads them, alone, repeated, after
// another kind and inside a message; other content takes the general path and mixes with them.
TEST(Decode, ScalarValuesAsTheGeneratedParser) {
  google::protobuf::Value number, text, flag, null, empty_struct;
  number.set_number_value(-0.25);
  text.set_string_value("on");
  flag.set_bool_value(true);
  null.set_null_value(google::protobuf::NULL_VALUE);
  empty_struct.mutable_struct_value();
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The keys written by hand are 0x20 for the bool, 0x08 for the null, 0x1a for the string and
  // 0x38 for field 7, which Value does not declare. A struct or an undeclared field makes the
  // shortcut give up before it sets anything, so the general path reads those bytes from the
  // start.
  const Case cases[] = {
      {"empty", ""},
      {"number", number.SerializeAsString()},
      {"text", text.SerializeAsString()},
      {"bool", flag.SerializeAsString()},
      {"null", null.SerializeAsString()},
      {"bool read from a varint of 2", Bytes({0x20, 0x02})},
      {"undeclared null number", Bytes({0x08, 0x07})},
      {"text of invalid UTF-8", Field(0x1a, Bytes({0xff, 0xfe}))},
      {"the later kind replaces", text.SerializeAsString() + number.SerializeAsString()},
      {"a struct after a number", number.SerializeAsString() + empty_struct.SerializeAsString()},
      {"a number after a struct", empty_struct.SerializeAsString() + number.SerializeAsString()},
      {"an undeclared field", Bytes({0x38, 0x01}) + flag.SerializeAsString()},
  };
  for (const auto& c : cases) {
    google::protobuf::Value want;
    // Invalid UTF-8 is what the generated parser refuses and this decoder keeps.
    if (std::string(c.name) == "text of invalid UTF-8") {
      want.set_string_value(Bytes({0xff, 0xfe}));
    } else {
      ASSERT_TRUE(want.ParseFromString(c.bytes)) << c.name;
      // The generated parser keeps undeclared fields and Decode drops them; without this the two
      // results would differ for the case with field 7.
      want.DiscardUnknownFields();
    }
    google::protobuf::Value got;
    // An earlier kind is left in place so that a missing clear would show, above all in the empty
    // case, where nothing overwrites it.
    got.set_string_value("old");
    ASSERT_TRUE(Decode(c.bytes, got)) << c.name;
    EXPECT_TRUE(MessageDifferencer::Equals(got, want)) << c.name << ": " << got.DebugString();

    api::ValueUpdated outer_want, outer;
    *outer_want.mutable_value() = want;
    outer_want.set_timestamp(5);
    ASSERT_TRUE(Decode(Bytes({0x08, 0x05}) + Field(0x12, c.bytes), outer)) << c.name;
    EXPECT_TRUE(MessageDifferencer::Equals(outer, outer_want)) << c.name;
  }
  // A value split over two occurrences in its message merges the same way.
  api::ValueUpdated split;
  // The second occurrence sets the bool in the same Value, and since the kinds share a oneof, the
  // text gives way to it.
  ASSERT_TRUE(
      Decode(Field(0x12, text.SerializeAsString()) + Field(0x12, Bytes({0x20, 0x01})), split));
  EXPECT_EQ(split.value().kind_case(), google::protobuf::Value::kBoolValue);
  // A truncated scalar fails as before.
  google::protobuf::Value cut;
  // 0x11 announces eight bytes and two follow. The shortcut only reports that it cannot read this;
  // the error comes from the general path.
  Status truncated = Decode(Bytes({0x11, 0x00, 0x00}), cut);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().Is(kErrUnexpectedEOF));
}

TEST(Decode, FailureTexts) {
  // Ten bytes that each announce another. The reader stops once the shift reaches 70, before it
  // looks at the eleventh byte.
  std::string long_varint(10, static_cast<char>(0x80));
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // The negative tag is a 35-bit key: its low three bits give wire type 2 and the remaining 32 are
  // all ones, which read as -1. The huge length is 2^64 - 1, above the signed maximum, while the
  // length past the end is 2^56 - 1, which is acceptable as a number but exceeds the input. Wire
  // type 7 gives different texts because a declared field is checked against its own type and an
  // undeclared one is skipped.
  const Case cases[] = {
      {"tag 0", Bytes({0x00}), "proto: ID: illegal tag 0 (wire type 0)"},
      {"end group", Bytes({0x04}), "proto: ID: wiretype end group for non-group"},
      {"end group before tag check", Bytes({0x0c}), "proto: ID: wiretype end group for non-group"},
      {"negative tag", Bytes({0xfa, 0xff, 0xff, 0xff, 0x7f}),
       "proto: ID: illegal tag -1 (wire type 2)"},
      {"key without value", Bytes({0x08}), "unexpected EOF"},
      {"cut key", Bytes({0x80}), "unexpected EOF"},
      {"cut text", Bytes({0x12, 0x05, 'a'}), "unexpected EOF"},
      {"text as number", Bytes({0x0a, 0x00}), "proto: wrong wireType = 2 for field ThingId"},
      {"number as text", Bytes({0x10, 0x01}), "proto: wrong wireType = 0 for field Name"},
      {"eleven byte varint", Bytes({0x08}) + long_varint + Bytes({0x01}),
       "proto: integer overflow"},
      {"huge length", Bytes({0x12, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "proto: negative length found during unmarshaling"},
      {"length past end", Bytes({0x12, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}),
       "unexpected EOF"},
      {"unknown wire type 6", Bytes({0x4e}), "proto: illegal wireType 6"},
      {"unknown wire type 7", Bytes({0x4f}), "proto: illegal wireType 7"},
      {"known field wire type 7", Bytes({0x0f}), "proto: wrong wireType = 7 for field ThingId"},
      {"unknown fixed64 cut", Bytes({0x49, 1, 2}), "unexpected EOF"},
      {"unclosed group", Bytes({0x4b, 0x08, 0x01}), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    api::ID id;
    Status st = Decode(c.bytes, id);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
  }
  // Checks the error's identity and not its text. Dereferencing the temporary pointer gives an
  // lvalue, which the non-const reference parameter needs; the message lives until the statement
  // ends.
  EXPECT_TRUE(Decode(Bytes({0x08}), *std::make_unique<api::ID>()).error().Is(kErrUnexpectedEOF));
}

TEST(Decode, FieldWordsAndNestedFailures) {
  struct Case {
    std::unique_ptr<google::protobuf::Message> message;
    std::string bytes;
    std::string want;
  };
  // Filled with push_back because a Case owns its message and cannot be copied out of an
  // initializer list.
  std::vector<Case> cases;
  // Field 2 is read as empty text and field 3 then fails on its wire type, so the trailing 0x22 is
  // never reached.
  cases.push_back({std::make_unique<api::Metadata>(), Bytes({0x12, 0x00, 0x18, 0x00, 0x22}),
                   "proto: wrong wireType = 0 for field SenderID"});
  cases.push_back({std::make_unique<api::Metadata>(), Bytes({0x11}),
                   "proto: wrong wireType = 1 for field UserID"});
  cases.push_back({std::make_unique<api::Metadata>(), Bytes({0x2a, 0x00}),
                   "proto: wrong wireType = 2 for field TenantID"});
  cases.push_back({std::make_unique<api::ActionExecuted>(), Bytes({0x08}),
                   "proto: wrong wireType = 0 for field ActionId"});
  cases.push_back({std::make_unique<api::ActionExecuted>(), Bytes({0x00}),
                   "proto: ActionExecuted: illegal tag 0 (wire type 0)"});
  // Failures inside the value name the value's own message and field.
  cases.push_back({std::make_unique<api::ValueUpdated>(), Bytes({0x12, 0x02, 0x10, 0x00}),
                   "proto: wrong wireType = 0 for field NumberValue"});
  cases.push_back({std::make_unique<api::ValueUpdated>(), Bytes({0x12, 0x01, 0x04}),
                   "proto: Value: wiretype end group for non-group"});
  // The fixed64 is cut by the length of the enclosing field, which limits what the nested read may
  // use.
  cases.push_back(
      {std::make_unique<api::ValueUpdated>(), Bytes({0x12, 0x02, 0x11, 0x00}), "unexpected EOF"});
  for (auto& c : cases) {
    Status st = Decode(c.bytes, *c.message);
    ASSERT_FALSE(st) << c.message->GetTypeName();
    EXPECT_EQ(st.error().Text(), c.want) << c.message->GetTypeName();
  }
}

// A google.protobuf.Value holding `levels` nested lists ([[[]]]) or objects ({"a":{"a":{}}}).
std::string NestedValue(int levels, bool objects) {
  // Built from the inside out, starting with empty bytes, which are a Value with no kind. One list
  // level is 32 02 0a 00; one object level is 2a 07 0a 05 0a 01 61 12 00.
  std::string v;
  for (int i = 0; i < levels; ++i) {
    v = objects ? Field(0x2a, Field(0x0a, Field(0x0a, "a") + Field(0x12, v)))
                : Field(0x32, Field(0x0a, v));
  }
  return v;
}

TEST(Decode, ValuesNestAsDeepAsTheLimitAndNoDeeper) {
  struct Case {
    int levels;
    bool objects;
    int limit;
    bool ok;
  };
  const Case cases[] = {
      // Three messages per object level: deeper than the runtime's 100 messages, still taken.
      {kDefaultMaxNesting, true, kDefaultMaxNesting, true},
      {kDefaultMaxNesting + 1, true, kDefaultMaxNesting, false},
      {kDefaultMaxNesting, false, kDefaultMaxNesting, true},
      {kDefaultMaxNesting + 1, false, kDefaultMaxNesting, false},
      {5000, false, kDefaultMaxNesting, false},
      {3, true, 3, true},
      {4, true, 3, false},
      {kHighestMaxNesting, true, kHighestMaxNesting, true},
  };
  for (const auto& c : cases) {
    // The two-argument Decode reads its limit through MaxNesting(), so it has to be set before the
    // calls below.
    SetMaxNesting(c.limit);
    const std::string bytes = NestedValue(c.levels, c.objects);
    google::protobuf::Value value;
    api::ValueUpdated wrapped;
    // The ValueUpdated around the value uses up no nesting level, so both calls must agree.
    std::vector<Status> statuses = {Decode(bytes, value), Decode(Field(0x12, bytes), wrapped)};
    if (c.objects) {
      // A Struct decoded on its own counts as the first level, as it does inside a Value.
      google::protobuf::Struct top;
      // The top Struct already stands for one level, so it holds a value one level shallower. With
      // four levels and a limit of 3, counting starts at 1, reaches 4 and is refused.
      statuses.push_back(Decode(
          Field(0x0a, Field(0x0a, "a") + Field(0x12, NestedValue(c.levels - 1, true))), top));
    }
    for (const Status& st : statuses) {
      EXPECT_EQ(bool(st), c.ok) << c.levels << (c.objects ? " objects" : " lists");
      if (!st) {
        EXPECT_TRUE(st.error().Is(kErrRecursion));
      }
    }
  }
  // The loop uses only EXPECT checks, so a failed case still gets here and later tests see the
  // default limit.
  SetMaxNesting(kDefaultMaxNesting);
}

TEST(Names, EnumNamesAndFieldWords) {
  const auto* status = api::ResponseStatus_descriptor();
  EXPECT_EQ(EnumName(status, 4), "CANCELED");
  EXPECT_EQ(EnumName(status, 7), "7");
  EXPECT_EQ(EnumName(status, -1), "-1");
  EXPECT_EQ(EnumName(api::ComState::ComStatus_descriptor(), 2), "READY");

  struct Case {
    const char* field;
    const char* word;
  };
  // In "a__b" the first underscore is kept because another underscore follows it, and the second
  // is dropped before the b. In "_x" the underscore becomes X and the x is then raised. In "a1b"
  // the digit ends the word, so the b is raised.
  const Case cases[] = {{"thingId", "ThingId"}, {"action_id", "ActionId"},
                        {"userID", "UserID"},   {"number_value", "NumberValue"},
                        {"_x", "XX"},           {"a1b", "A1B"},
                        {"msg", "Msg"},         {"a__b", "A_B"}};
  for (const auto& c : cases) EXPECT_EQ(CamelCase(c.field), c.word) << c.field;
  // The runtime's JSON name keeps the first letter lower-case, so it cannot stand in for the word
  // used in the error texts.
  EXPECT_EQ(api::ActionExecuted::descriptor()->FindFieldByName("action_id")->json_name(),
            "actionId");
}

}  // namespace
}  // namespace veyra::protobuf
