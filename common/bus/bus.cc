#include "common/bus/bus.h"

#include <re2/re2.h>

namespace veyra::bus {

Result<std::shared_ptr<const Pattern>> Pattern::Compile(std::string_view pattern) {
  std::shared_ptr<Pattern> compiled(new Pattern);
  if (pattern.find_first_of("*>\\^$|?+()[]{}") == std::string_view::npos) {
    // A plain topic: "." stands for itself, so string equality is the same match, only cheaper.
    compiled->literal_ = std::string(pattern);
    return std::shared_ptr<const Pattern>(std::move(compiled));
  }
  std::string expr;
  for (char c : pattern) {
    if (c == '.') {
      expr += "\\.";
    } else if (c == '*') {
      expr += "\\w+";
    } else if (c == '>') {
      expr += ".+";
    } else {
      expr += c;
    }
  }
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>("^" + expr + "$", options);
  if (!re->ok()) return Fail("error parsing regexp: " + re->error());
  compiled->re_ = std::move(re);
  return std::shared_ptr<const Pattern>(std::move(compiled));
}

Pattern::~Pattern() = default;

bool Pattern::Matches(std::string_view topic) const {
  if (!re_) return topic == literal_;
  return RE2::FullMatch(topic, *re_);
}

Status Subscription::Unsubscribe() {
  if (!state_) return Ok();
  std::call_once(state_->once, [&] {
    // Remove first, then close: the bus never puts an event into a closed queue.
    if (state_->remove) state_->remove();
    if (state_->close) state_->close();
  });
  return Ok();
}

Subscription::State::~State() {
  std::call_once(once, [&] {
    if (remove) remove();
    if (close) close();
  });
  if (delivery.joinable()) {
    if (delivery.get_id() == std::this_thread::get_id()) {
      // The last handle was dropped inside its own callback: the thread ends by itself right
      // after this callback returns, as its queue is closed.
      delivery.detach();
    } else {
      delivery.join();
    }
  }
}

}  // namespace veyra::bus
