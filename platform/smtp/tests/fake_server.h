// A small SMTP server for the client's tests: one connection at a time on 127.0.0.1, scripted by
// its options, recording every line it reads and whether TLS protected it. Certificates come
// from a test CA made on the spot.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/wait.h"

namespace veyra::smtp::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Base64 makes 4 characters from each started group of 3 bytes: 5 bytes give (5 + 2) / 3 = 2
// groups, so 8 characters. EVP_EncodeBlock also writes a closing NUL, which falls on the string's
// own terminator.
inline std::string B64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "QQ==" decodes
// to 3 bytes, less 2 for the padding, leaving 1. Malformed input gives a marker text, which then
// fails the credential comparison like any wrong value.
inline std::string Unb64(std::string_view text) {
  std::string out(3 * text.size() / 4 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "<bad base64>";
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// A CA and server certificates it signs, as PEM files in a temporary directory.
class TestPki {
 public:
  TestPki() {
    // The process id keeps parallel test processes apart, the counter several instances within one
    // process.
    dir_ = std::filesystem::temp_directory_path() /
           ("smtp-pki-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    ca_key_ = EVP_EC_gen("P-256");
    // No issuer means the certificate is signed with its own key and marked as a CA.
    ca_ = MakeCert(ca_key_, "Veyra Test CA", nullptr, nullptr, "");
    WriteCert(ca_, CaFile());
  }
  ~TestPki() {
    X509_free(ca_);
    EVP_PKEY_free(ca_key_);
    std::error_code ignored;
    // The error_code overload does not throw on a file system error, which matters in a
    // destructor.
    std::filesystem::remove_all(dir_, ignored);
  }
  // The destructor frees raw OpenSSL pointers and deletes the directory, so a copy would release
  // both twice.
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  std::string CaFile() const { return (dir_ / "ca.pem").string(); }

  // Writes a server certificate for `alt_names` ("DNS:localhost,IP:127.0.0.1") signed by this
  // CA, or by a CA of its own when `self_signed_ca`; returns {cert file, key file}.
  std::pair<std::string, std::string> Server(const std::string& alt_names, bool other_ca = false) {
    std::string base = (dir_ / ("server" + std::to_string(counter_++))).string();
    EVP_PKEY* key = EVP_EC_gen("P-256");
    // Borrowed from the members by default. Only the pair created for other_ca belongs to this
    // call and is freed at its end.
    EVP_PKEY* signer_key = ca_key_;
    X509* signer = ca_;
    if (other_ca) {
      signer_key = EVP_EC_gen("P-256");
      // This CA certificate is not written to disk, so a client given CaFile() has no way to trust
      // it.
      signer = MakeCert(signer_key, "Unknown CA", nullptr, nullptr, "");
    }
    X509* cert = MakeCert(key, "server", signer, signer_key, alt_names);
    WriteCert(cert, base + ".crt");
    FILE* f = std::fopen((base + ".key").c_str(), "w");
    // Without a cipher the key is stored unencrypted, so the server can load it without a
    // passphrase.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (other_ca) {
      X509_free(signer);
      EVP_PKEY_free(signer_key);
    }
    return {base + ".crt", base + ".key"};
  }

 private:
  // Makes a self-signed CA when issuer is null, otherwise a server certificate signed with
  // issuer_key. The caller owns the result and must free it.
  static X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                        const std::string& alt_names) {
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions
    // added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(++serial_));
    // Valid from an hour ago until a day ahead, so a slightly uneven clock does not make it "not
    // yet valid".
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    // X509_add_ext stores a copy, so the extension made here is freed at once.
    auto add = [&](int nid, const std::string& value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    };
    if (issuer == nullptr) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add(NID_basic_constraints, "CA:FALSE");
      // Clients match the host against these names, and so the common name can be the same for
      // each server.
      add(NID_subject_alt_name, alt_names);
    }
    // Has to come last, since the signature covers all fields and extensions set above.
    X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
  }

  static void WriteCert(X509* cert, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
  }

  // Both counters are shared by all instances and have no lock, so certificates should be made
  // from one thread at a time.
  static inline int counter_ = 0;
  static inline int serial_ = 0;
  std::filesystem::path dir_;
  EVP_PKEY* ca_key_ = nullptr;
  X509* ca_ = nullptr;
};

// The defaults give a plain server that greets, offers no login and accepts any mail. A non-empty
// reject_mail_from or reject_rcpt refuses each matching command that contains the text anywhere,
// so "noreply" is enough for the full address.
struct ServerOptions {
  bool implicit_tls = false;
  bool starttls = false;
  // Mechanisms announced with AUTH ("" for none); announced over TLS only when `auth_needs_tls`.
  std::string auth{};
  bool auth_needs_tls = false;
  std::string user = "user";
  std::string password = "secret";
  bool greet = true;  // false: accept and stay silent
  std::string reject_mail_from{};
  std::string reject_rcpt{};
  std::string cert_file{};
  std::string key_file{};
};

// One line as read, without its CRLF, and whether it came through TLS.
struct Line {
  std::string text;
  bool tls;
};

// One background thread accepts and serves connections, while the test thread reads the results.
// mu_ guards what both touch: stopping_, current_, accepted_, lines_ and messages_. options_ and
// port_ are set before the thread starts and only read afterwards, and buf_ belongs to the server
// thread once it runs.
class FakeServer {
 public:
  explicit FakeServer(ServerOptions options)
      : options_(std::move(options)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The acceptor was bound to port 0, so the real port is known only now. It already listens, so
    // a client may connect as soon as the constructor returns.
    port_ = acceptor_.local_endpoint().port();
    // Started in the constructor body, when the members declared after thread_, such as mu_,
    // already exist.
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // Shutdown makes a blocked read on the open connection return. The descriptor is not closed
      // here, because the server thread's stream still owns it.
      if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
    }
    // Wakes the blocking accept.
    asio::io_context io;
    tcp::socket poke(io);
    boost::system::error_code ignored;
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
    // The thread uses the members, so it must have ended before they are destroyed.
    thread_.join();
  }

  int Port() const { return port_; }

  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The command lines only (without message data), in order.
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    // The answers a client gives during AUTH LOGIN and CRAM-MD5 are recorded as well, so they
    // appear here between the commands.
    for (const auto& l : Lines()) out.push_back(l.text);
    return out;
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Waits (bounded) until `n` connections were accepted.
  bool WaitAccepted(int n) {
    return veyra::testing::WaitUntil([&] {
      std::lock_guard lock(mu_);
      return accepted_ >= n;
    });
  }

 private:
  using Stream = ssl::stream<tcp::socket>;

  void Run() {
    while (true) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      {
        std::lock_guard lock(mu_);
        // Checked under the lock that also publishes current_. Either this sees stopping_ and
        // returns, or the destructor sees the descriptor and shuts it down, so no connection can
        // keep the join waiting.
        if (stopping_ || ec) return;
        ++accepted_;
        current_ = socket.native_handle();
      }
      ssl::context ctx(ssl::context::tls_server);
      if (!options_.cert_file.empty()) {
        ctx.use_certificate_chain_file(options_.cert_file);
        ctx.use_private_key_file(options_.key_file, ssl::context::pem);
      }
      // Plain sessions use this stream too, through next_layer(), which lets STARTTLS switch to
      // TLS on the same socket.
      Stream stream(std::move(socket), ctx);
      Serve(stream);
      std::lock_guard lock(mu_);
      // Cleared before the stream goes out of scope and closes the socket, so the destructor
      // cannot shut down a descriptor number that has since been reused.
      current_ = -1;
    }
  }

  // Returns false once the peer has gone or the read fails. read_until may fetch more than one
  // line, so only n bytes are consumed and the rest waits in buf_ for the next call. For
  // "QUIT\r\n" n is 6 and the line is "QUIT".
  bool ReadLine(Stream& s, bool tls, std::string& line) {
    boost::system::error_code ec;
    size_t n = tls ? asio::read_until(s, buf_, "\r\n", ec)
                   : asio::read_until(s.next_layer(), buf_, "\r\n", ec);
    if (ec) return false;
    std::string data(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + n);
    buf_.consume(n);
    line = data.substr(0, data.size() - 2);
    return true;
  }

  // Write errors are dropped, since a broken connection also ends the next ReadLine and with it
  // the session.
  void Say(Stream& s, bool tls, const std::string& text) {
    boost::system::error_code ec;
    if (tls) {
      asio::write(s, asio::buffer(text), ec);
    } else {
      asio::write(s.next_layer(), asio::buffer(text), ec);
    }
  }

  void Record(const std::string& text, bool tls) {
    std::lock_guard lock(mu_);
    lines_.push_back({text, tls});
  }

  void Serve(Stream& s) {
    // The buffer outlives connections, so bytes left by the previous client are thrown away first.
    buf_.consume(buf_.size());
    bool tls = false;
    boost::system::error_code ec;
    if (options_.implicit_tls) {
      s.handshake(ssl::stream_base::server, ec);
      if (ec) return;
      tls = true;
    }
    std::string line;
    if (!options_.greet) {
      // Keeps the connection open without a word until the client gives up; what it sends is not
      // recorded.
      while (ReadLine(s, tls, line)) {
      }
      return;
    }
    Say(s, tls, "220 fake ESMTP ready\r\n");
    while (ReadLine(s, tls, line)) {
      Record(line, tls);
      // For a line without a space, such as "DATA", find returns npos and substr yields the whole
      // line.
      std::string verb = line.substr(0, line.find(' '));
      if (verb == "EHLO") {
        std::string reply = "250-fake greets you\r\n";
        if (options_.starttls && !tls) reply += "250-STARTTLS\r\n";
        if (!options_.auth.empty() && (tls || !options_.auth_needs_tls)) {
          reply += "250-AUTH " + options_.auth + "\r\n";
        }
        // "250-" announces further lines and "250 " marks the last, so this one must close the
        // reply.
        Say(s, tls, reply + "250 8BITMIME\r\n");
      } else if (verb == "STARTTLS") {
        // The go-ahead must leave in the clear before the handshake; tls changes only after the
        // handshake succeeds.
        Say(s, tls, "220 go ahead\r\n");
        s.handshake(ssl::stream_base::server, ec);
        if (ec) return;
        tls = true;
      } else if (verb == "AUTH") {
        if (!Auth(s, tls, line)) Say(s, tls, "535 5.7.8 authentication failed\r\n");
      } else if (verb == "MAIL") {
        bool reject = !options_.reject_mail_from.empty() &&
                      line.find(options_.reject_mail_from) != std::string::npos;
        Say(s, tls, reject ? "550 5.7.1 sender refused\r\n" : "250 ok\r\n");
      } else if (verb == "RCPT") {
        bool reject =
            !options_.reject_rcpt.empty() && line.find(options_.reject_rcpt) != std::string::npos;
        Say(s, tls, reject ? "550 5.1.1 no such user\r\n" : "250 ok\r\n");
      } else if (verb == "DATA") {
        Say(s, tls, "354 go on\r\n");
        std::string message;
        while (ReadLine(s, tls, line) && line != ".") {
          // Undoes dot-stuffing after the end test in the loop head, so a stuffed ".." becomes a
          // "." of text and does not end the message.
          if (!line.empty() && line[0] == '.') line.erase(0, 1);
          message += line + "\r\n";
        }
        {
          std::lock_guard lock(mu_);
          // Stored before the 250 goes out, so a test whose client has seen that reply finds the
          // message in Messages().
          messages_.push_back(message);
        }
        Say(s, tls, "250 queued\r\n");
      } else if (verb == "QUIT") {
        Say(s, tls, "221 bye\r\n");
        return;
      } else {
        Say(s, tls, "502 unknown\r\n");
      }
    }
  }

  // Answers 235 itself on success; false for the caller's 535.
  bool Auth(Stream& s, bool tls, const std::string& line) {
    std::string mech = line.substr(5);
    std::string arg;
    // Splits off an initial response: "PLAIN abc" gives the mechanism "PLAIN" and the argument
    // "abc".
    if (size_t sp = mech.find(' '); sp != std::string::npos) {
      arg = mech.substr(sp + 1);
      mech = mech.substr(0, sp);
    }
    bool ok = false;
    std::string reply;
    if (mech == "PLAIN") {
      // PLAIN is an optional identity, left empty here, then user and password, each after a NUL.
      // The first NUL is built as a string of length 1, because a literal would count as empty.
      ok = Unb64(arg) == std::string(1, '\0') + options_.user + '\0' + options_.password;
    } else if (mech == "LOGIN") {
      std::string user, pass;
      Say(s, tls, "334 VXNlcm5hbWU6\r\n");
      // If the client leaves mid-exchange, false makes Serve attempt its 535, and the next read
      // ends the session.
      if (!ReadLine(s, tls, user)) return false;
      Record(user, tls);
      Say(s, tls, "334 UGFzc3dvcmQ6\r\n");
      if (!ReadLine(s, tls, pass)) return false;
      Record(pass, tls);
      ok = Unb64(user) == options_.user && Unb64(pass) == options_.password;
    } else if (mech == "CRAM-MD5") {
      std::string challenge = "<1896.697170952@fake.example>";
      Say(s, tls, "334 " + B64(challenge) + "\r\n");
      std::string answer;
      if (!ReadLine(s, tls, answer)) return false;
      Record(answer, tls);
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      // The digest is keyed with the password and covers the challenge as it was before base64.
      HMAC(EVP_md5(), options_.password.data(), static_cast<int>(options_.password.size()),
           reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest,
           &len);
      std::string hex;
      for (unsigned i = 0; i < len; ++i) {
        char b[3];
        // Two lower-case digits per byte turn the 16 bytes of MD5 into 32 characters; b has room
        // for them and the NUL.
        std::snprintf(b, sizeof b, "%02x", digest[i]);
        hex += b;
      }
      ok = Unb64(answer) == options_.user + " " + hex;
    }
    if (ok) Say(s, tls, "235 2.7.0 authenticated\r\n");
    return ok;
  }

  ServerOptions options_;
  asio::io_context io_;
  // Declared after io_, which it is constructed from and which must outlive it.
  tcp::acceptor acceptor_;
  asio::streambuf buf_;
  int port_ = 0;
  std::thread thread_;
  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  bool stopping_ = false;
  // The descriptor of the connection being served, or -1 between connections.
  int current_ = -1;
  int accepted_ = 0;
  std::vector<Line> lines_;
  std::vector<std::string> messages_;
};

}  // namespace veyra::smtp::testing
