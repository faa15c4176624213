/*
 * Checks the frame functions in memory, with no socket: `FrameHead` against heads written out byte
 * by byte, and `TakeClientFrame` against frames built by `ClientBytes`. That helper starts from a
 * server head, so the parser tests rely on the length forms that the first test pins down. The
 * accepting test varies the size and cuts the input short; the refusing one breaks one rule per
 * case.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/http/websocket.h"

namespace veyra::http {
namespace {

using boost::beast::websocket::close_code;

// A frame as a client sends it: the server's head with the mask bit and a mask, the payload
// masked.
std::string ClientBytes(uint8_t first, const std::string& payload) {
  // Only the length form of this head is kept; `first` replaces the opcode byte.
  std::string head = FrameHead(Opcode::kText, payload.size());
  head[0] = static_cast<char>(first);
  head[1] = static_cast<char>(head[1] | 0x80);
  const std::string mask = "\x12\x34\x56\x78";
  std::string masked = payload;
  for (size_t i = 0; i < masked.size(); ++i) masked[i] ^= mask[i % 4];
  return head + mask + masked;
}

TEST(WebSocketFrame, HeadsCarryTheLengthInTheShortestForm) {
  struct Case {
    uint64_t size;
    std::string head;
  };
  // The sizes sit on both sides of each change of form: 125 is the last in one byte, 65535 the
  // last in two. Heads that hold zero bytes need an explicit length, or the string would end at
  // the first zero.
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) EXPECT_EQ(FrameHead(Opcode::kText, c.size), c.head) << c.size;
  EXPECT_EQ(FrameHead(Opcode::kClose, 2), "\x88\x02");
}

TEST(WebSocketFrame, ClientFramesAreTakenWhole) {
  for (size_t size : {5, 300, 70000}) {
    const std::string payload(size, 'a');
    // 0x01 is a text frame without the final bit. The four extra bytes act as the start of a
    // following frame, which `used` must not count.
    const std::string bytes = ClientBytes(0x01, payload) + "next";
    auto frame = TakeClientFrame(bytes, size);
    EXPECT_FALSE(frame.fault);
    EXPECT_EQ(frame.used, bytes.size() - 4) << size;
    EXPECT_TRUE(!frame.fin);
    EXPECT_EQ(frame.opcode, Opcode::kText);
    EXPECT_EQ(frame.payload, payload);
    // Until all of it has arrived, nothing is taken.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, frame.used - 1}) {
      auto part = TakeClientFrame(std::string_view(bytes).substr(0, cut), size);
      EXPECT_EQ(part.used, 0u) << size << " cut at " << cut;
      EXPECT_FALSE(part.fault);
    }
  }
  // A room of 0 still lets the ping through, since room bounds data frames only.
  auto ping = TakeClientFrame(ClientBytes(0x89, "hi"), 0);
  EXPECT_TRUE(ping.fin);
  EXPECT_EQ(ping.opcode, Opcode::kPing);
  EXPECT_EQ(ping.payload, "hi");
}

TEST(WebSocketFrame, ProtocolBreachesAndOversizeFault) {
  struct Case {
    const char* what;
    std::string bytes;
    close_code fault;
  };
  std::string unmasked = FrameHead(Opcode::kText, 2) + "hi";
  // Room is 4 below, so "hi" fits and only the named breach can fault. The long ping exceeds the
  // room too, but must be reported as a protocol error.
  const Case cases[] = {
      {"unmasked", unmasked, close_code::protocol_error},
      {"extension bit", ClientBytes(0xc1, "hi"), close_code::protocol_error},
      {"fragmented ping", ClientBytes(0x09, "hi"), close_code::protocol_error},
      {"long ping", ClientBytes(0x89, std::string(126, 'p')), close_code::protocol_error},
      {"unknown opcode", ClientBytes(0x83, "hi"), close_code::protocol_error},
      {"over the room", ClientBytes(0x81, "hello"), close_code::too_big},
  };
  for (const auto& c : cases) {
    auto frame = TakeClientFrame(c.bytes, 4);
    EXPECT_EQ(frame.fault, c.fault) << c.what;
    EXPECT_EQ(frame.used, 0u) << c.what;
  }
}

}  // namespace
}  // namespace veyra::http
