#include "module/things/internal/websocket/hub.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/json/parse.h"
#include "platform/json/writer.h"

namespace veyra::module::things::websocket {

namespace net = boost::asio;
namespace beast = boost::beast;
using CloseCode = beast::websocket::close_code;

Templates MakeTemplates() {
  Templates out;
  for (std::string_view type : {kPropertyStatus, kActionStatus, kEvent}) {
    nlohmann::ordered_json envelope;
    envelope["messageType"] = type;
    envelope["data"] = nlohmann::ordered_json::object();
    std::string text = json::Write(envelope);
    size_t cut = text.find("{}");
    out[std::string(type)] = {text.substr(0, cut), text.substr(cut + 2)};
  }
  return out;
}

std::optional<WoTMessage> DecodeMessage(std::string_view text) {
  nlohmann::json j = json::Parse(text);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  WoTMessage out;
  if (auto type = j.find("messageType"); type != j.end() && !type->is_null()) {
    if (!type->is_string()) return std::nullopt;
    out.message_type = type->get<std::string>();
  }
  if (auto data = j.find("data"); data != j.end() && !data->is_null()) {
    if (!data->is_object()) return std::nullopt;
    out.data = std::move(*data);
  }
  return out;
}

// One connection. Everything that touches the stream runs on the connection's strand (the
// stream's executor, which the server makes a strand); `Recv` and `End` may be called from any
// thread.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(uint64_t thing, std::shared_ptr<http::WebSocketStream> ws, Rights rights,
         std::weak_ptr<Hub> hub, Forward forward)
      : thing_(thing),
        ws_(std::move(ws)),
        strand_(ws_->get_executor()),
        timer_(strand_),
        rights_(rights),
        hub_(std::move(hub)),
        forward_(std::move(forward)) {}

  uint64_t Thing() const { return thing_; }

  void Start() {
    net::post(strand_, [self = shared_from_this()] {
      self->ws_->text(true);
      // Frames are pushed as they come; none should wait for the acknowledgement of the last.
      beast::error_code ignored;
      beast::get_lowest_layer(*self->ws_)
          .socket()
          .set_option(net::ip::tcp::no_delay(true), ignored);
      self->Read();
    });
  }

  // Queues a frame without waiting; a client whose queue is full is ended instead.
  void Recv(const Prepared& frame) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      if (queue_.size() < kQueueRoom) {
        queue_.push_back(frame);
        if (writing_) return;
        writing_ = true;
        net::post(strand_, [self = shared_from_this()] { self->WriteNext(); });
        return;
      }
    }
    End();
  }

  // Ends the client once: with a close frame carrying `code`, else by closing the socket.
  void End(std::optional<CloseCode> code = std::nullopt) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      queue_.clear();
    }
    net::post(strand_, [self = shared_from_this(), code] { self->Shutdown(code); });
  }

 private:
  bool Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

  void WriteNext() {
    Prepared frame;
    {
      std::lock_guard lock(mu_);
      if (ended_ || queue_.empty()) {
        writing_ = false;
        return;
      }
      frame = std::move(queue_.front());
      queue_.pop_front();
    }
    uint64_t write = ++writes_;
    timer_.expires_after(kWriteDeadline);
    timer_.async_wait([self = shared_from_this(), write](beast::error_code ec) {
      if (!ec && self->writes_ == write && self->in_flight_) self->End();
    });
    in_flight_ = true;
    ws_->async_write(net::buffer(*frame),
                     [self = shared_from_this(), frame](beast::error_code ec, size_t) {
                       self->in_flight_ = false;
                       self->timer_.cancel();
                       if (ec) return self->End();
                       self->WriteNext();
                     });
  }

  void Read() {
    ws_->async_read(
        buffer_, [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) return End();
    if (Ended()) return;
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    std::optional<WoTMessage> message = DecodeMessage(text);
    if (!message) return End(CloseCode::bad_payload);
    bool wanted = (message->message_type == "setProperty" && rights_.can_write) ||
                  (message->message_type == "requestAction" && rights_.can_act);
    if (!wanted) return Read();
    message->thing_id = thing_;
    // The next message is read once the command task has taken this one, so a client never has
    // more than one message waiting there.
    auto taken = [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        net::post(self->strand_, [self] {
          if (!self->Ended()) self->Read();
        });
      }
    };
    if (!forward_(std::move(*message), std::move(taken))) End(CloseCode::going_away);
  }

  void Shutdown(std::optional<CloseCode> code) {
    auto close = [self = shared_from_this()] {
      self->timer_.cancel();
      beast::error_code ignored;
      beast::get_lowest_layer(*self->ws_)
          .socket()
          .shutdown(net::ip::tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(*self->ws_).close();
    };
    if (code && ws_->is_open()) {
      // The close frame waits behind a write in flight; the deadline bounds both.
      ++writes_;
      timer_.expires_after(kWriteDeadline);
      timer_.async_wait([close](beast::error_code ec) {
        if (!ec) close();
      });
      ws_->async_close(*code, [close](beast::error_code) { close(); });
    } else {
      close();
    }
    if (auto hub = hub_.lock()) hub->Remove(thing_, shared_from_this());
  }

  const uint64_t thing_;
  const std::shared_ptr<http::WebSocketStream> ws_;
  // The connection's strand, on which the stream completes every operation.
  const http::WebSocketStream::executor_type strand_;
  net::steady_timer timer_;
  const Rights rights_;
  const std::weak_ptr<Hub> hub_;
  const Forward forward_;
  beast::flat_buffer buffer_;
  // On the strand: the number of writes begun, and whether one is out.
  uint64_t writes_ = 0;
  bool in_flight_ = false;

  std::mutex mu_;
  bool ended_ = false;
  // A write is queued on the strand or out; the writer takes the queue until it is empty.
  bool writing_ = false;
  std::deque<Prepared> queue_;
};

std::shared_ptr<Hub> Hub::New(Forward forward) {
  return std::shared_ptr<Hub>(new Hub(std::move(forward)));
}

Hub::Hub(Forward forward) : templates_(MakeTemplates()), forward_(std::move(forward)) {}

Hub::~Hub() { Close(); }

void Hub::Distribute(uint64_t thing, const PrepareFunc& prepare) {
  std::shared_lock lock(mu_);
  auto it = subs_.find(thing);
  if (it == subs_.end() || it->second.empty()) return;
  std::optional<Prepared> frame = prepare(templates_);
  if (!frame) return;
  for (const auto& client : it->second) client->Recv(*frame);
}

void Hub::Takeover(uint64_t thing, std::shared_ptr<http::WebSocketStream> ws, Rights rights) {
  auto client = std::make_shared<Client>(thing, std::move(ws), rights, weak_from_this(), forward_);
  bool closed;
  {
    std::unique_lock lock(mu_);
    closed = closed_;
    if (!closed) subs_[thing].insert(client);
  }
  if (closed) return client->End(CloseCode::going_away);
  client->Start();
}

void Hub::Close() {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    for (auto& [thing, set] : subs_) clients.insert(clients.end(), set.begin(), set.end());
    subs_.clear();
  }
  for (const auto& client : clients) client->End(CloseCode::going_away);
}

size_t Hub::Clients(uint64_t thing) const {
  std::shared_lock lock(mu_);
  if (thing != 0) {
    auto it = subs_.find(thing);
    return it == subs_.end() ? 0 : it->second.size();
  }
  size_t n = 0;
  for (const auto& [id, set] : subs_) n += set.size();
  return n;
}

void Hub::Remove(uint64_t thing, const std::shared_ptr<Client>& client) {
  std::unique_lock lock(mu_);
  auto it = subs_.find(thing);
  if (it == subs_.end()) return;
  it->second.erase(client);
  if (it->second.empty()) subs_.erase(it);
}

}  // namespace veyra::module::things::websocket
