#include "module/things/internal/websocket/hub.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <deque>
#include <iterator>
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

namespace {

using LoopStrand = net::strand<net::io_context::executor_type>;

// A frame as it goes on the wire: the head (fin bit, opcode, length; a server never masks) and
// the payload. A message's frame is made once and shared by every client that receives it.
struct Wire {
  std::string head;
  Prepared payload;
};
using WirePtr = std::shared_ptr<const Wire>;

using http::Opcode;

WirePtr MakeWire(Opcode opcode, Prepared payload) {
  auto wire = std::make_shared<Wire>();
  wire->head = http::FrameHead(opcode, payload->size());
  wire->payload = std::move(payload);
  return wire;
}

// A close frame: the code, then the reason (at most 123 bytes, so that the frame stays a control
// frame of at most 125).
WirePtr CloseWire(CloseCode code, std::string_view reason) {
  const auto c = static_cast<uint16_t>(code);
  std::string payload{static_cast<char>(c >> 8), static_cast<char>(c & 0xff)};
  payload.append(reason.substr(0, 123));
  return MakeWire(Opcode::kClose, std::make_shared<const std::string>(std::move(payload)));
}

}  // namespace

// One connection, after the handshake. The frames are read and written here on the socket
// itself, so that every frame that waits for a client goes out in one write. Everything that
// touches the socket runs on the connection's strand (the stream's executor, which the server
// makes a strand); `Queue`, `Flush` and `End` may be called from any thread.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(uint64_t thing, std::shared_ptr<http::WebSocketStream> ws, std::shared_ptr<Holder> holder,
         std::weak_ptr<Hub> hub, Forward forward)
      : thing_(thing),
        ws_(std::move(ws)),
        socket_(beast::get_lowest_layer(*ws_).socket()),
        strand_(ws_->get_executor()),
        timer_(strand_),
        idle_timer_(strand_),
        read_max_(ws_->read_message_max()),
        holder_(std::move(holder)),
        hub_(std::move(hub)),
        forward_(std::move(forward)) {
    // Frames are pushed as they come; none should wait for the acknowledgement of the last. A
    // write takes what the socket has room for and never blocks.
    beast::error_code ignored;
    socket_.set_option(net::ip::tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);
    // The idle limit the server gave the stream, kept here since the socket is read directly.
    beast::websocket::stream_base::timeout timeouts{};
    ws_->get_option(timeouts);
    if (timeouts.idle_timeout != beast::websocket::stream_base::none() &&
        timeouts.idle_timeout.count() > 0) {
      idle_ = std::chrono::duration_cast<Duration>(timeouts.idle_timeout);
    }
  }

  uint64_t Thing() const { return thing_; }
  const std::shared_ptr<Holder>& Holds() const { return holder_; }
  const http::WebSocketStream::executor_type& Executor() const { return strand_; }

  void Start() {
    net::post(strand_, [self = shared_from_this()] {
      self->heard_ = std::chrono::steady_clock::now();
      self->Watch();
      self->Pump();
    });
  }

  // Queues a frame without waiting; a client whose queue is full is ended instead. `Flush`
  // starts the writing.
  void Queue(const WirePtr& frame) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      if (queue_.size() < kQueueRoom) {
        queue_.push_back(frame);
        return;
      }
    }
    End();
  }

  // Starts writing what is queued unless a write is already out; runs the write at once when
  // called on the connection's event loop.
  void Flush() {
    {
      std::lock_guard lock(mu_);
      if (ended_ || writing_ || queue_.empty()) return;
      writing_ = true;
    }
    net::dispatch(strand_, [self = shared_from_this()] { self->WriteNext(); });
  }

  // Ends the client once: with a close frame carrying `code` and `reason`, else by closing the
  // socket.
  void End(std::optional<CloseCode> code = std::nullopt, std::string reason = {}) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      queue_.clear();
    }
    net::post(strand_, [self = shared_from_this(), code, reason = std::move(reason)] {
      self->Shutdown(code, reason);
    });
  }

 private:
  bool Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

  // Writes every queued frame in one write: at once as far as the socket takes it (the socket
  // does not block), the rest within the deadline.
  void WriteNext() {
    for (;;) {
      std::vector<WirePtr> frames;
      {
        std::lock_guard lock(mu_);
        if (ended_ || queue_.empty()) {
          writing_ = false;
          return;
        }
        frames.assign(queue_.begin(), queue_.end());
        queue_.clear();
      }
      std::vector<net::const_buffer> buffers;
      buffers.reserve(frames.size() * 2);
      for (const auto& f : frames) {
        buffers.push_back(net::buffer(f->head));
        buffers.push_back(net::buffer(*f->payload));
      }
      beast::error_code ec;
      size_t written = socket_.write_some(buffers, ec);
      if (ec == net::error::would_block || ec == net::error::try_again) {
        ec = {};
        written = 0;
      }
      if (ec) {
        End();
        return CloseSocket();
      }
      if (written == net::buffer_size(buffers)) continue;
      beast::buffers_suffix<std::vector<net::const_buffer>> rest(std::move(buffers));
      rest.consume(written);
      return WriteRest(std::move(rest), std::move(frames));
    }
  }

  // The idle limit: a client that sent nothing for half of it is pinged, one that still sent
  // nothing at its end is closed.
  void Watch() {
    if (idle_.count() == 0 || Ended()) return;
    const auto quiet = std::chrono::steady_clock::now() - heard_;
    if (quiet >= idle_) {
      End();
      return;
    }
    auto next = heard_ + idle_ / 2;
    if (quiet >= idle_ / 2) {
      if (!pinged_) {
        pinged_ = true;
        Control(MakeWire(Opcode::kPing, std::make_shared<const std::string>()));
      }
      next = heard_ + idle_;
    }
    idle_timer_.expires_at(next);
    idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Watch();
    });
  }

  void WriteRest(beast::buffers_suffix<std::vector<net::const_buffer>> rest,
                 std::vector<WirePtr> frames) {
    uint64_t write = ++writes_;
    timer_.expires_after(kWriteDeadline);
    timer_.async_wait([self = shared_from_this(), write](beast::error_code ec) {
      if (ec || self->writes_ != write || !self->in_flight_) return;
      self->End();
      self->CloseSocket();
    });
    in_flight_ = true;
    net::async_write(
        socket_, rest,
        [self = shared_from_this(), frames = std::move(frames)](beast::error_code ec, size_t) {
          self->in_flight_ = false;
          self->timer_.cancel();
          if (ec) {
            self->End();
            return self->CloseSocket();
          }
          if (self->closing_) return self->SendClose();
          self->WriteNext();
        });
  }

  void Read() {
    reading_ = true;
    constexpr size_t kChunk = 4096;
    const size_t had = in_.size();
    in_.resize(had + kChunk);
    socket_.async_read_some(net::buffer(in_.data() + had, kChunk),
                            [self = shared_from_this(), had](beast::error_code ec, size_t n) {
                              self->reading_ = false;
                              self->in_.resize(had + n);
                              if (n > 0) {
                                self->heard_ = std::chrono::steady_clock::now();
                                self->pinged_ = false;
                              }
                              if (ec) return self->draining_ ? self->CloseSocket() : self->End();
                              if (self->draining_) {
                                self->in_.clear();
                                return self->Read();
                              }
                              self->Pump();
                            });
  }

  // Takes the complete frames that were read, until a message waits for the command task; then
  // reads on.
  void Pump() {
    while (!paused_ && !Ended()) {
      size_t used = TakeFrame();
      if (used == 0) break;
      in_.erase(0, used);
      if (complete_) {
        complete_ = false;
        OnMessage(std::exchange(message_, {}));
      }
    }
    if (!paused_ && !reading_ && !Ended()) Read();
  }

  // The length of the first frame in `in_` once it has all arrived (handled then), else 0. The
  // last frame of a message leaves it in `message_` with `complete_` set.
  size_t TakeFrame() {
    auto frame = http::TakeClientFrame(in_, read_max_ - std::min(read_max_, message_.size()));
    if (frame.fault) return Fault(*frame.fault);
    if (frame.used == 0) return 0;
    switch (frame.opcode) {
      case Opcode::kText:
      case Opcode::kBinary:
      case Opcode::kContinuation:
        if ((frame.opcode == Opcode::kContinuation) != in_message_) {
          return Fault(CloseCode::protocol_error);
        }
        in_message_ = !frame.fin;
        message_ += frame.payload;
        complete_ = frame.fin;
        return frame.used;
      case Opcode::kPing:
        Control(
            MakeWire(Opcode::kPong, std::make_shared<const std::string>(std::move(frame.payload))));
        return frame.used;
      case Opcode::kPong:
        return frame.used;
      case Opcode::kClose: {
        auto code = CloseCode::normal;
        if (frame.payload.size() >= 2) {
          code = static_cast<CloseCode>(static_cast<uint8_t>(frame.payload[0]) << 8 |
                                        static_cast<uint8_t>(frame.payload[1]));
        }
        End(code);
        return frame.used;
      }
    }
    return Fault(CloseCode::protocol_error);
  }

  size_t Fault(CloseCode code) {
    End(code);
    return 0;
  }

  // Queues a frame of the connection itself behind the others.
  void Control(const WirePtr& frame) {
    Queue(frame);
    Flush();
  }

  void OnMessage(std::string text) {
    std::optional<WoTMessage> message = DecodeMessage(text);
    if (!message) return (void)Fault(CloseCode::bad_payload);  // it ends the client
    // The holder's rights are judged by the command task, which knows how recent they are.
    if (message->message_type != "setProperty" && message->message_type != "requestAction") {
      return;
    }
    message->thing_id = thing_;
    // The next message is read once the command task has taken this one, so a client never has
    // more than one message waiting there.
    paused_ = true;
    auto taken = [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        net::post(self->strand_, [self] {
          self->paused_ = false;
          self->Pump();
        });
      }
    };
    if (!forward_(holder_, std::move(*message), std::move(taken))) End(CloseCode::going_away);
  }

  void CloseSocket() {
    timer_.cancel();
    idle_timer_.cancel();
    beast::error_code ignored;
    socket_.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // After the write in flight, if any: the close frame, then the end of sending; the socket is
  // closed once the peer has closed its side, or at the deadline.
  void Shutdown(std::optional<CloseCode> code, std::string_view reason) {
    idle_timer_.cancel();
    if (code && socket_.is_open()) {
      close_ = CloseWire(*code, reason);
      closing_ = true;
      if (!in_flight_) SendClose();
    } else {
      CloseSocket();
    }
    if (auto hub = hub_.lock()) hub->Remove(thing_, shared_from_this());
  }

  void SendClose() {
    closing_ = false;
    ++writes_;
    timer_.expires_after(kWriteDeadline);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->CloseSocket();
    });
    auto frame = std::move(close_);
    net::async_write(socket_, std::array{net::buffer(frame->head), net::buffer(*frame->payload)},
                     [self = shared_from_this(), frame](beast::error_code ec, size_t) {
                       if (ec) return self->CloseSocket();
                       beast::error_code ignored;
                       self->socket_.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
                       self->draining_ = true;
                       self->in_.clear();
                       if (!self->reading_) self->Read();
                     });
  }

  const uint64_t thing_;
  const std::shared_ptr<http::WebSocketStream> ws_;
  net::ip::tcp::socket& socket_;
  // The connection's strand, on which every operation on the socket completes.
  const http::WebSocketStream::executor_type strand_;
  net::steady_timer timer_;
  // On the strand: the idle limit (zero: none), when the client last sent, and whether it was
  // pinged since.
  net::steady_timer idle_timer_;
  Duration idle_{0};
  std::chrono::steady_clock::time_point heard_;
  bool pinged_ = false;
  const size_t read_max_;
  const std::shared_ptr<Holder> holder_;
  const std::weak_ptr<Hub> hub_;
  const Forward forward_;

  // On the strand: bytes read and not yet taken, the message being put together from its
  // frames, and whether a read is out or waits for the command task.
  std::string in_;
  std::string message_;
  bool in_message_ = false;
  bool complete_ = false;
  bool reading_ = false;
  bool paused_ = false;
  // On the strand: the number of writes begun, whether one is out, and the close frame that
  // follows it.
  uint64_t writes_ = 0;
  bool in_flight_ = false;
  bool closing_ = false;
  WirePtr close_;
  // On the strand: the close frame is out; what comes is read and dropped until the peer closes.
  bool draining_ = false;

  std::mutex mu_;
  bool ended_ = false;
  // A write is queued on the strand or out; the writer takes the queue until it is empty.
  bool writing_ = false;
  std::deque<WirePtr> queue_;
};

// The clients of one event loop. Frames for them are handed over with one post, and the loop
// queues each frame for each of its clients before it writes to any, so a client that is behind
// gets all its frames in one write.
class Hub::Loop : public std::enable_shared_from_this<Hub::Loop> {
 public:
  explicit Loop(net::any_io_executor executor) : executor_(std::move(executor)) {}

  void Deliver(WirePtr frame, std::shared_ptr<const Group> clients) {
    {
      std::lock_guard lock(mu_);
      pending_.push_back({std::move(frame), std::move(clients)});
      if (scheduled_) return;
      scheduled_ = true;
    }
    net::post(executor_, [this, keep = shared_from_this()] { Run(); });
  }

 private:
  struct Delivery {
    WirePtr frame;
    std::shared_ptr<const Group> clients;
  };

  void Run() {
    std::vector<Delivery> work;
    {
      std::lock_guard lock(mu_);
      work.swap(pending_);
      scheduled_ = false;
    }
    // A few frames at a time, so that a client's queue holds only frames that its socket did
    // not take.
    constexpr size_t kStep = kQueueRoom / 2;
    std::vector<const Group*> groups;
    for (size_t at = 0; at < work.size(); at += kStep) {
      groups.clear();
      for (size_t i = at; i < std::min(work.size(), at + kStep); ++i) {
        for (const auto& client : *work[i].clients) client->Queue(work[i].frame);
        if (std::find(groups.begin(), groups.end(), work[i].clients.get()) == groups.end()) {
          groups.push_back(work[i].clients.get());
        }
      }
      for (const Group* g : groups) {
        for (const auto& client : *g) client->Flush();
      }
    }
  }

  const net::any_io_executor executor_;
  std::mutex mu_;
  bool scheduled_ = false;
  std::vector<Delivery> pending_;
};

std::shared_ptr<Hub> Hub::New(Forward forward) {
  return std::shared_ptr<Hub>(new Hub(std::move(forward)));
}

Hub::Hub(Forward forward) : templates_(MakeTemplates()), forward_(std::move(forward)) {}

Hub::~Hub() { Close(); }

void Hub::Distribute(uint64_t thing, const PrepareFunc& prepare) {
  std::shared_lock lock(mu_);
  auto it = subs_.find(thing);
  if (it == subs_.end() || it->second.all.empty()) return;
  std::optional<Prepared> frame = prepare(templates_);
  if (!frame) return;
  WirePtr wire = MakeWire(Opcode::kText, std::move(*frame));
  for (const auto& [key, entry] : it->second.by_loop) entry.first->Deliver(wire, entry.second);
}

Hub::Open Hub::Takeover(uint64_t thing, std::shared_ptr<http::WebSocketStream> ws,
                        std::shared_ptr<Holder> holder) {
  auto client = std::make_shared<Client>(thing, std::move(ws), holder, weak_from_this(), forward_);
  bool closed;
  {
    std::unique_lock lock(mu_);
    closed = closed_;
    if (!closed) {
      Subscribers& subs = subs_[thing];
      auto loop = LoopOf(*client);
      subs.all.emplace(client, loop);
      Regroup(subs, client, loop, true);
    }
  }
  if (closed) {
    client->End(CloseCode::going_away);
    return {nullptr, thing, std::move(holder)};
  }
  client->Start();
  return {std::move(client), thing, std::move(holder)};
}

std::shared_ptr<Hub::Loop> Hub::LoopOf(const Client& client) {
  const auto& executor = client.Executor();
  const auto* strand = executor.target<LoopStrand>();
  // A connection on another kind of executor is a group of its own.
  if (strand == nullptr) return std::make_shared<Loop>(executor);
  std::weak_ptr<Loop>& known = loops_[&strand->get_inner_executor().context()];
  if (auto loop = known.lock()) return loop;
  auto loop = std::make_shared<Loop>(strand->get_inner_executor());
  known = loop;
  std::erase_if(loops_, [](const auto& entry) { return entry.second.expired(); });
  return loop;
}

void Hub::Regroup(Subscribers& subs, const std::shared_ptr<Client>& client,
                  const std::shared_ptr<Loop>& loop, bool member) {
  auto& [owner, group] = subs.by_loop[loop.get()];
  auto next = std::make_shared<Group>();
  next->reserve((group ? group->size() : 0) + 1);
  if (group) {
    std::copy_if(group->begin(), group->end(), std::back_inserter(*next),
                 [&client](const auto& c) { return c != client; });
  }
  if (member) next->push_back(client);
  if (next->empty()) {
    subs.by_loop.erase(loop.get());
    return;
  }
  owner = loop;
  group = std::move(next);
}

void Hub::Close() {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    for (auto& [thing, subs] : subs_) {
      for (auto& [client, loop] : subs.all) clients.push_back(client);
    }
    subs_.clear();
  }
  for (const auto& client : clients) client->End(CloseCode::going_away);
}

std::vector<Hub::Open> Hub::Connections() const {
  std::vector<Open> out;
  std::shared_lock lock(mu_);
  for (const auto& [thing, subs] : subs_) {
    for (const auto& [client, loop] : subs.all) out.push_back({client, thing, client->Holds()});
  }
  return out;
}

void Hub::End(const Open& open, const Closing& why) {
  open.holder->End();
  open.client->End(why.code, why.reason);
}

void Hub::EndThing(uint64_t thing, const Closing& why) {
  std::vector<Open> ending;
  {
    std::shared_lock lock(mu_);
    auto it = subs_.find(thing);
    if (it == subs_.end()) return;
    for (const auto& [client, loop] : it->second.all) {
      ending.push_back({client, thing, client->Holds()});
    }
  }
  for (const auto& open : ending) End(open, why);
}

size_t Hub::Clients(uint64_t thing) const {
  std::shared_lock lock(mu_);
  if (thing != 0) {
    auto it = subs_.find(thing);
    return it == subs_.end() ? 0 : it->second.all.size();
  }
  size_t n = 0;
  for (const auto& [id, subs] : subs_) n += subs.all.size();
  return n;
}

void Hub::Remove(uint64_t thing, const std::shared_ptr<Client>& client) {
  std::unique_lock lock(mu_);
  auto it = subs_.find(thing);
  if (it == subs_.end()) return;
  auto at = it->second.all.find(client);
  if (at == it->second.all.end()) return;
  const std::shared_ptr<Loop> loop = at->second;
  it->second.all.erase(at);
  if (it->second.all.empty()) {
    subs_.erase(it);
  } else {
    Regroup(it->second, client, loop, false);
  }
}

}  // namespace veyra::module::things::websocket
