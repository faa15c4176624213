#include "module/alarming/internal/alarming/hooks.h"

#include <gtest/gtest.h>

namespace veyra::module::alarming {
namespace {

TEST(HookPolicy, RefusesLocalAndPrivateAddressesUnlessAllowed) {
  auto policy = HookPolicy::Parse("127.0.0.0/8, ::1", {8080});
  ASSERT_TRUE(policy);
  // The listeners of the process as they are when a hook connects, internal ones included.
  std::vector<uint16_t> listening = {41001};
  policy->listening_ports = [&listening] { return listening; };
  struct Case {
    const char* address;
    uint16_t port;
    bool allowed;
  } cases[] = {
      {"93.184.216.34", 80, true},      {"2606:4700::1", 443, true},
      {"127.0.0.1", 9000, true},        {"::1", 9000, true},
      {"127.0.0.1", 8080, false},       {"10.1.2.3", 80, false},
      {"172.16.0.1", 80, false},        {"172.32.0.1", 80, true},
      {"192.168.1.1", 80, false},       {"169.254.169.254", 80, false},
      {"0.0.0.0", 80, false},           {"fe80::1", 80, false},
      {"fd00::1", 80, false},           {"::ffff:10.0.0.1", 80, false},
      {"::ffff:127.0.0.1", 9000, true}, {"not an address", 80, false},
      {"127.0.0.1", 41001, false},      {"::1", 41001, false},
      {"127.0.0.2", 41001, false},      {"93.184.216.34", 41001, true},
  };
  for (const auto& c : cases) {
    auto st = policy->CheckPeer(c.address, c.port);
    EXPECT_EQ(bool(st), c.allowed) << c.address << ":" << c.port;
    if (!st) {
      EXPECT_TRUE(st.error().Is(kErrHookAddress));
    }
  }
  // A listener opened later is refused from then on.
  listening.push_back(9000);
  EXPECT_TRUE(policy->CheckPeer("127.0.0.1", 9000).error().Is(kErrHookAddress));
  auto strict = HookPolicy::Parse("", {});
  ASSERT_TRUE(strict);
  EXPECT_FALSE(strict->CheckPeer("127.0.0.1", 9000));
  EXPECT_FALSE(HookPolicy::Parse("10.0.0.0/33", {}));
  EXPECT_FALSE(HookPolicy::Parse("localhost", {}));
}

TEST(SendHook, RefusesBeforeSending) {
  auto policy = HookPolicy::Parse("", {});
  ASSERT_TRUE(policy);
  auto hook = [](const char* url, const char* method) {
    database::models::WebHookReactionConfig c;
    c.Url = url;
    c.HttpMethod = method;
    return c;
  };
  auto with_header = hook("http://example.com/", "POST");
  with_header.Header.UserAgent = "x\r\nX-Injected: 1";
  for (const auto& c : {hook("ftp://example.com/", "GET"), hook("file:///etc/passwd", "GET"),
                        hook("http://example.com/\r\nHost: x", "GET"), hook("", "GET"),
                        hook("http://example.com/", ""), with_header}) {
    auto st = SendHook(*policy, c);
    ASSERT_FALSE(st) << *c.Url;
    EXPECT_TRUE(st.error().Is(kErrHookRequest)) << st.error().Text();
  }
  // A loopback address is refused when the connection is made.
  auto st = SendHook(*policy, hook("http://127.0.0.1:9/", "GET"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrHookAddress)) << st.error().Text();
}

}  // namespace
}  // namespace veyra::module::alarming
