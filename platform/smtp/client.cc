/*
 * Runs one SMTP exchange over a TCP connection, in plain or through TLS, and blocks the calling
 * thread until it ends. Client::Check and Client::Send each build a Session, call Open, deliver
 * the mail in the case of Send, and then Quit. The network steps start an asynchronous operation
 * inside Await, which drives the event loop until the operation completes, time runs out or the
 * context ends. Two flags steer the session: tls_ picks the stream layer for reads and writes, and
 * broken_ bars further traffic once the state of the connection is unknown. Hello fills the sets
 * that decide on STARTTLS and authentication, so it runs again after an upgrade.
 */
#include "platform/smtp/client.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veyra::smtp {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// No reply line of a sane server comes near these.
constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxReplyLines = 512;
// A server that does not answer QUIT does not hold the caller up for long.
constexpr auto kQuitTimeout = std::chrono::seconds(5);

std::string Base64(std::string_view data) {
  // Every group of up to three bytes becomes four characters: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // The terminating zero that EVP_EncodeBlock adds falls on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Unbase64(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  // Encoded text with its padding comes in groups of four, so any other length is malformed. Empty
  // text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  // "QQ==" decodes to three bytes, two of them from padding, which leaves the single byte "A".
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// Gives the user name, a blank and the HMAC-MD5 of the challenge, keyed with the secret, in
// lower-case hex: 16 digest bytes make 32 digits. The secret itself is not part of the result.
std::string CramMd5Response(const std::string& user, const std::string& secret,
                            const std::string& challenge) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_md5(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = user + " ";
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which bytes above 0x7f would be where char is signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

struct Reply {
  int code = 0;
  // The text after the code and its separator, one entry for each line of the reply; a line with
  // nothing there gives an empty entry.
  std::vector<std::string> lines;

  // "550 5.1.1 no such user", lines joined by line feeds.
  std::string Text() const {
    std::string out = std::to_string(code);
    for (size_t i = 0; i < lines.size(); ++i) {
      out += i == 0 ? " " : "\n";
      out += lines[i];
    }
    return out;
  }
};

// Lets the caller's context stop the session's event loop from any thread, for as long as the
// session lives.
struct StopGuard {
  std::mutex mu;
  // Null once the session is being destroyed; read and written under mu only after the callback
  // has been registered.
  asio::io_context* io = nullptr;
};

class Session {
 public:
  Session(const Settings& settings, const Context& ctx)
      : s_(settings),
        ctx_(ctx),
        deadline_(Clock::now() + settings.exchange_timeout),
        ssl_ctx_(ssl::context::tls_client),
        resolver_(io_),
        stream_(io_, ssl_ctx_),
        buffer_(kMaxLine),
        guard_(std::make_shared<StopGuard>()) {
    guard_->io = &io_;
    // The callback holds its own reference to the guard and none to the session, so a call that
    // comes late finds a null pointer instead of a destroyed event loop.
    on_done_ = ctx_.OnDone([guard = guard_] {
      std::lock_guard lock(guard->mu);
      if (guard->io != nullptr) guard->io->stop();
    });
  }

  ~Session() {
    ctx_.RemoveOnDone(on_done_);
    {
      // Waits for a callback that is just calling stop(), so io_ cannot be destroyed under it.
      std::lock_guard lock(guard_->mu);
      guard_->io = nullptr;
    }
    ErrorCode ignored;
    stream_.lowest_layer().close(ignored);
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Dial, TLS, greeting, hello, STARTTLS and authentication.
  Status Open() {
    VEYRA_TRY(Dial());
    if (s_.implicit_tls) {
      VEYRA_TRY(Handshake());
    }
    // With implicit TLS the server greets only after the handshake, so this read has to come after
    // it.
    auto greeting = ReadReply();
    if (!greeting) return Fail(greeting.error());
    if (greeting->code != 220) return Fail(greeting->Text());
    VEYRA_TRY(Hello());
    if (!tls_ && extensions_.count("STARTTLS") > 0) {
      auto reply = Command("STARTTLS", {220});
      if (!reply) return Fail(reply.error());
      // Whatever came before the handshake came unprotected and must not be read as if it was.
      if (buffer_.size() > 0) return Fail("smtp: data after the STARTTLS reply");
      VEYRA_TRY(Handshake());
      // What the server offered before the handshake no longer counts; it may offer other
      // extensions and mechanisms over TLS.
      VEYRA_TRY(Hello());
    }
    if (!s_.username.empty() && extensions_.count("AUTH") > 0) return Authenticate();
    return Ok();
  }

  Status Deliver(const Mail& mail) {
    if (auto r = Command("MAIL FROM:<" + mail.envelope_from + ">", {250}); !r) {
      return Fail(r.error());
    }
    for (const std::string& to : mail.recipients) {
      // One refused recipient fails the whole mail. As DATA has not been sent yet, the other
      // recipients get nothing either.
      if (auto r = Command("RCPT TO:<" + to + ">", {250, 251}); !r) {
        return Fail(r.error());
      }
    }
    if (auto r = Command("DATA", {354}); !r) return Fail(r.error());
    std::string data = DotStuff(mail.data);
    VEYRA_TRY(Write(data));
    auto reply = ReadReply();
    if (!reply) return Fail(reply.error());
    // Only this reply tells whether the server took the mail; the 354 before it merely invited the
    // data.
    if (reply->code != 250) return Fail(reply->Text());
    return Ok();
  }

  // Ends the session politely; the outcome no longer matters.
  void Quit() {
    if (broken_) return;
    // Taking the earlier time means the limit can shrink but not grow: with 30 seconds left QUIT
    // gets 5, with 2 left it gets 2.
    deadline_ = std::min(deadline_, Clock::now() + kQuitTimeout);
    (void)Command("QUIT", {221});  // closing anyway
  }

 private:
  // Runs one asynchronous operation until it completes, the session's deadline (or `until`)
  // passes or the caller's context ends. After a timeout the connection is closed and the event
  // loop never runs again, so handlers left behind cannot touch anything.
  template <typename Start>
  Status Await(std::string_view what, Clock::time_point until, Start start) {
    if (broken_) return Fail("smtp: session already failed");
    bool done = false;
    ErrorCode result;
    // The handler refers to locals of this call, which is why an operation that did not complete
    // must set broken_. The trailing parameters swallow extras such as byte counts or the
    // connected endpoint.
    start([&done, &result](const ErrorCode& ec, auto&&...) {
      result = ec;
      done = true;
    });
    // The loop stops when it runs out of work and must be restarted for each operation. Restarting
    // also clears a stop() that came earlier, so the context is checked after it, not before.
    io_.restart();
    if (!ctx_.Done()) io_.run_until(until);
    if (!done) {
      broken_ = true;
      ErrorCode ignored;
      resolver_.cancel();
      stream_.lowest_layer().close(ignored);
      if (auto err = ctx_.Err())
        return Fail(Error::Wrap(*err, std::string(what) + ": " + err->Text()));
      return Fail(Error::WithText(kErrTimeout, std::string(what) + ": i/o timeout"));
    }
    if (result) {
      broken_ = true;
      return Fail(std::string(what) + ": " + result.message());
    }
    return Ok();
  }

  Status Dial() {
    std::string where = "dial tcp " + s_.host + ":" + std::to_string(s_.port);
    if (s_.port < 1 || s_.port > 65535) return Fail(where + ": invalid port");
    // Name lookup and connecting share this one limit, and it cannot reach past the deadline of
    // the whole session.
    auto until = std::min(deadline_, Clock::now() + s_.dial_timeout);
    tcp::resolver::results_type endpoints;
    auto resolved = Await(where, until, [&](auto done) {
      // The results are copied out before done is called, since Await's handler keeps only the
      // error code.
      resolver_.async_resolve(s_.host, std::to_string(s_.port),
                              [&endpoints, done](const ErrorCode& ec, auto results) mutable {
                                endpoints = results;
                                done(ec);
                              });
    });
    if (!resolved) return resolved;
    auto connected = Await(where, until, [&](auto done) {
      asio::async_connect(stream_.next_layer(), endpoints, done);
    });
    // Asio opens sockets without close-on-exec: no child process may inherit the connection.
    if (stream_.next_layer().is_open()) {
      ::fcntl(stream_.next_layer().native_handle(), F_SETFD, FD_CLOEXEC);
    }
    return connected;
  }

  Status Handshake() {
    // The stream's handle shares the context's trust store, so loading it now still counts.
    ssl_ctx_.set_default_verify_paths();
    // Set on the stream's own handle: it was created from the context in the constructor, and a
    // minimum version set on the context now would not reach it.
    SSL_set_min_proto_version(stream_.native_handle(), TLS1_2_VERSION);
    if (!s_.extra_ca_file.empty()) {
      ErrorCode ec;
      ssl_ctx_.load_verify_file(s_.extra_ca_file, ec);
      if (ec) return Fail("tls: loading " + s_.extra_ca_file + ": " + ec.message());
    }
    ErrorCode not_ip;
    asio::ip::make_address(s_.host, not_ip);
    // Server name indication takes names only, never address literals.
    if (not_ip) SSL_set_tlsext_host_name(stream_.native_handle(), s_.host.c_str());
    stream_.set_verify_mode(ssl::verify_peer);
    stream_.set_verify_callback(ssl::host_name_verification(s_.host));
    auto shaken = Await("tls", deadline_, [&](auto done) {
      stream_.async_handshake(ssl::stream_base::client, done);
    });
    if (!shaken) return shaken;
    // Set only after success. From here on Write and ReadReply go through the TLS stream instead
    // of the bare socket.
    tls_ = true;
    return Ok();
  }

  Status Hello() {
    extensions_.clear();
    mechanisms_.clear();
    // The empty list accepts any code, so that a refused EHLO can be answered with HELO instead of
    // failing the session. After HELO both sets stay empty, and Open then neither upgrades nor
    // authenticates.
    auto reply = Command("EHLO " + s_.hello_name, {});
    if (!reply) return Fail(reply.error());
    if (reply->code != 250) {
      // A server from before ESMTP: no extensions at all.
      auto helo = Command("HELO " + s_.hello_name, {250});
      if (!helo) return Fail(helo.error());
      return Ok();
    }
    // The first line carries the server's own greeting and no extension, so the loop starts at the
    // second.
    for (size_t i = 1; i < reply->lines.size(); ++i) {
      std::string line = reply->lines[i];
      size_t space = line.find(' ');
      std::string keyword = Upper(line.substr(0, space));
      extensions_.insert(keyword);
      if (keyword != "AUTH" || space == std::string::npos) continue;
      std::string rest = line.substr(space + 1);
      size_t at = 0;
      while (at < rest.size()) {
        size_t end = rest.find(' ', at);
        if (end == std::string::npos) end = rest.size();
        // "AUTH PLAIN LOGIN" adds PLAIN and LOGIN. The test skips the empty pieces that repeated
        // blanks would give, and upper case matches the names ChooseAuth looks for.
        if (end > at) mechanisms_.insert(Upper(rest.substr(at, end - at)));
        at = end + 1;
      }
    }
    return Ok();
  }

  Status Authenticate() {
    // Open calls this only when AUTH was offered, hence the fixed true.
    switch (ChooseAuth(true, mechanisms_)) {
      case AuthMechanism::kNone:
        return Ok();
      case AuthMechanism::kCramMd5: {
        auto challenge = Command("AUTH CRAM-MD5", {334});
        if (!challenge) return Fail(challenge.error());
        auto decoded = Unbase64(challenge->lines.empty() ? "" : challenge->lines[0]);
        if (!decoded) return Fail("smtp: malformed CRAM-MD5 challenge");
        auto done = Command(Base64(CramMd5Response(s_.username, s_.password, *decoded)), {235});
        if (!done) return Fail(done.error());
        return Ok();
      }
      case AuthMechanism::kLogin: {
        // The server asks twice with 334, for the user name and then for the password, and
        // confirms with 235. The order is fixed, so the text of its prompts is not looked at.
        for (auto [line, code] :
             {std::pair{std::string("AUTH LOGIN"), 334}, std::pair{Base64(s_.username), 334},
              std::pair{Base64(s_.password), 235}}) {
          if (auto r = Command(line, {code}); !r) return Fail(r.error());
        }
        return Ok();
      }
      case AuthMechanism::kPlain: {
        if (!tls_ && !IsLocalHost(s_.host)) return Fail(kErrUnencrypted);
        // The token is an empty authorization identity, the user name and the password, separated
        // by zero bytes. The zeros are added as characters because a C string literal would end at
        // them.
        std::string token = std::string(1, '\0') + s_.username + '\0' + s_.password;
        if (auto r = Command("AUTH PLAIN " + Base64(token), {235}); !r) {
          return Fail(r.error());
        }
        return Ok();
      }
    }
    return Ok();
  }

  // Sends one command line and reads the reply; with `expect` given, any other code fails.
  Result<Reply> Command(const std::string& line, std::initializer_list<int> expect) {
    if (auto written = Write(line + "\r\n"); !written) return Fail(written.error());
    auto reply = ReadReply();
    if (!reply) return reply;
    // An unexpected code is returned as an error with the server's own text, but does not set
    // broken_: the reply was read whole and the connection is still in step.
    if (expect.size() > 0 && std::find(expect.begin(), expect.end(), reply->code) == expect.end()) {
      return Fail(reply->Text());
    }
    return reply;
  }

  // The buffer only refers to `data`, which has to live until Await returns; after a timeout the
  // loop does not run again, so the buffer is not read later.
  Status Write(const std::string& data) {
    return Await("write", deadline_, [&](auto done) {
      if (tls_) {
        asio::async_write(stream_, asio::buffer(data), done);
      } else {
        asio::async_write(stream_.next_layer(), asio::buffer(data), done);
      }
    });
  }

  // Reads lines until one has a blank, or nothing, after its code: "250-SIZE" continues the reply,
  // "250 OK" and a bare "250" end it. Each malformed case sets broken_, since the start of the
  // next reply could no longer be found.
  Result<Reply> ReadReply() {
    Reply reply;
    for (size_t n = 0; n < kMaxReplyLines; ++n) {
      auto read = Await("read", deadline_, [&](auto done) {
        if (tls_) {
          asio::async_read_until(stream_, buffer_, '\n', done);
        } else {
          asio::async_read_until(stream_.next_layer(), buffer_, '\n', done);
        }
      });
      if (!read) return Fail(read.error());
      std::string data(asio::buffers_begin(buffer_.data()), asio::buffers_end(buffer_.data()));
      size_t end = data.find('\n');
      std::string line = data.substr(0, end);
      // One read may bring in more than a line. The rest stays in buffer_ for the next call, and
      // it is what Open checks for after STARTTLS.
      buffer_.consume(end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      bool digits = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                    std::isdigit(static_cast<unsigned char>(line[1])) &&
                    std::isdigit(static_cast<unsigned char>(line[2]));
      char sep = line.size() > 3 ? line[3] : ' ';
      if (!digits || (sep != ' ' && sep != '-')) {
        broken_ = true;
        return Fail("smtp: malformed reply: " + line.substr(0, 64));
      }
      int code = std::stoi(line.substr(0, 3));
      if (n > 0 && code != reply.code) {
        broken_ = true;
        return Fail("smtp: reply codes differ within one reply");
      }
      reply.code = code;
      reply.lines.push_back(line.size() > 4 ? line.substr(4) : "");
      if (sep == ' ') return reply;
    }
    broken_ = true;
    return Fail("smtp: reply too long");
  }

  // Doubles a dot at the start of a line, so that no line of the mail reads as the end mark, then
  // adds that mark. "a\r\n.b" becomes "a\r\n..b\r\n.\r\n"; the line break is added only when the
  // data does not end with one.
  static std::string DotStuff(const std::string& data) {
    std::string out;
    out.reserve(data.size() + 8);
    bool line_start = true;
    for (char c : data) {
      if (line_start && c == '.') out.push_back('.');
      out.push_back(c);
      line_start = c == '\n';
    }
    if (!out.empty() && out.back() != '\n') out += "\r\n";
    out += ".\r\n";
    return out;
  }

  // A reference, so the settings must outlive the session; Client passes its own member for the
  // length of one call.
  const Settings& s_;
  Context ctx_;
  // Fixed at construction and shared by all later steps, so time spent on dialling is missing from
  // the rest.
  Clock::time_point deadline_;
  // Declared before the resolver and the stream, which are built on it and must be destroyed
  // first; the same holds for ssl_ctx_ and the stream.
  asio::io_context io_;
  ssl::context ssl_ctx_;
  tcp::resolver resolver_;
  ssl::stream<tcp::socket> stream_;
  // Holds at most kMaxLine bytes; a longer line makes the read fail instead of using ever more
  // memory.
  asio::streambuf buffer_;
  std::shared_ptr<StopGuard> guard_;
  uint64_t on_done_ = 0;
  bool tls_ = false;
  bool broken_ = false;
  std::set<std::string> extensions_;
  std::set<std::string> mechanisms_;
};

}  // namespace

AuthMechanism ChooseAuth(bool server_offers_auth, const std::set<std::string>& offered) {
  if (!server_offers_auth) return AuthMechanism::kNone;
  if (offered.count("CRAM-MD5") > 0) return AuthMechanism::kCramMd5;
  // LOGIN alone gives kLogin, LOGIN with PLAIN gives kPlain, and so does a list with none of the
  // three names.
  if (offered.count("LOGIN") > 0 && offered.count("PLAIN") == 0) return AuthMechanism::kLogin;
  return AuthMechanism::kPlain;
}

bool IsLocalHost(std::string_view host) {
  // An exact match on lower case; no name is looked up, so any other name counts as remote even if
  // it resolves to this machine.
  if (host == "localhost") return true;
  ErrorCode ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

Status Client::Check(const Context& ctx) const {
  Session session(settings_, ctx);
  VEYRA_TRY(session.Open());
  session.Quit();
  return Ok();
}

Status Client::Send(const Context& ctx, const Mail& mail) const {
  Session session(settings_, ctx);
  VEYRA_TRY(session.Open());
  VEYRA_TRY(session.Deliver(mail));
  // The server has already accepted the mail at this point, so a failing QUIT does not turn the
  // delivery into an error.
  session.Quit();
  return Ok();
}

}  // namespace veyra::smtp
