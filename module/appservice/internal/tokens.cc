/*
 * Keeps long-lived streams authorized by asking the authority about their resources again every
 * period. A Delegate arms a timer, the Timers thread only hands the check to the worker pool, and
 * the check asks through the Commissioner, tells the stream's callback and arms the next timer. A
 * generation counter under auto_mu_ decides which check may arm, so that a single chain of checks
 * goes on. TokenStore::Replace pushes a renewed token into its delegates. Locks nest in the order
 * store, delegate, Timers; the request and the callback run with no delegate lock held.
 */
#include "module/appservice/internal/tokens.h"

#include <algorithm>
#include <charconv>

#include "module/appservice/internal/errors.h"

namespace veyra::module::appservice {

using ::authorization::AuthRequest;
using ::authorization::Privilege;
using ::authorization::Visibility;

Result<std::string> TokenFromMetadata(
    const std::multimap<::grpc::string_ref, ::grpc::string_ref>& metadata) {
  auto [first, last] = metadata.equal_range("token");
  // No value and several values fail alike; a single empty value gets its own error below.
  if (std::distance(first, last) != 1) return Fail(kErrInvalidMetadata);
  if (first->second.empty()) return Fail(kErrMissingToken);
  return std::string(first->second.data(), first->second.size());
}

// The thread may enter Run at once, which works because thread_ is declared last and the members
// Run reads are built before it.
Timers::Timers() : thread_([this] { Run(); }) {}

Timers::~Timers() {
  {
    std::lock_guard lock(mu_);
    // Functions still due are dropped, not run: Run leaves its loop at the next test of stop_, and
    // the join waits for one in progress.
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

uint64_t Timers::At(Clock::time_point at, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    // Ids start at 1, which lets a Delegate keep 0 for "no timer".
    id = next_++;
    due_.emplace(at, id);
    fns_.emplace(id, std::make_pair(at, std::move(fn)));
  }
  cv_.notify_all();
  return id;
}

void Timers::Cancel(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = fns_.find(id);
  if (it == fns_.end()) return;
  // Several ids may share one time point, so the id is compared too: with (t, 4) and (t, 5) due,
  // cancelling 5 must leave 4.
  auto [first, last] = due_.equal_range(it->second.first);
  for (auto d = first; d != last; ++d) {
    if (d->second == id) {
      due_.erase(d);
      break;
    }
  }
  fns_.erase(it);
}

void Timers::Run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto next = due_.begin();
    if (next->first > Clock::now()) {
      // A copy: a cancel while waiting erases the entry.
      const Clock::time_point at = next->first;
      // A notify ends the wait early and the loop looks at the first entry again, so a function
      // added for a sooner time is not held up by a later one.
      cv_.wait_until(lock, at);
      continue;
    }
    auto it = fns_.find(next->second);
    due_.erase(next);
    if (it == fns_.end()) continue;
    auto fn = std::move(it->second.second);
    fns_.erase(it);
    // fn runs without the lock, since it may call At or Cancel. Its entry is already gone, so a
    // Cancel from now on finds nothing and returns.
    lock.unlock();
    fn();
    lock.lock();
  }
}

Commissioner::Commissioner(RequestFunc request, std::function<Duration()> interval,
                           std::shared_ptr<WorkerPool> pool, std::shared_ptr<Timers> timers)
    : request_(std::move(request)),
      interval_(std::move(interval)),
      pool_(std::move(pool)),
      timers_(std::move(timers)) {}

std::shared_ptr<Delegate> Commissioner::CreateDelegate(std::string token,
                                                       ::authorization::Scope scope) {
  // A configured 200 ms becomes 1 s. The delegate keeps plain references to this commissioner, its
  // pool and its timers, so these must outlive it.
  return std::make_shared<Delegate>(std::move(token), scope, *this,
                                    std::max(interval_(), kMinAuthInterval), *pool_, *timers_);
}

Delegate::Delegate(std::string token, ::authorization::Scope scope, const Commissioner& comm,
                   Duration interval, WorkerPool& pool, Timers& timers)
    : token_(std::move(token)),
      scope_(scope),
      comm_(comm),
      interval_(interval),
      pool_(pool),
      timers_(timers) {}

Delegate::~Delegate() {
  std::lock_guard lock(auto_mu_);
  if (timer_ != 0) timers_.Cancel(timer_);
}

std::string Delegate::Token() const {
  std::shared_lock lock(mtx_);
  return token_;
}

void Delegate::UpdateToken(std::string token) {
  {
    std::unique_lock lock(mtx_);
    token_ = std::move(token);
  }
  std::lock_guard lock(auto_mu_);
  if (!running_) {
    // The re-authorization checks at once when it starts.
    reset_ = true;
    return;
  }
  // Retires the pending timer and a check in progress: if that check holds 4 and this makes 5,
  // only the new check arms the next period. The token was stored first, so the new check asks
  // with it.
  ++generation_;
  if (timer_ != 0) timers_.Cancel(timer_);
  timer_ = 0;
  const uint64_t generation = generation_;
  (void)pool_.Submit([self = weak_from_this(), generation] {  // refused only at stop
    if (auto d = self.lock()) d->Check(generation);
  });
}

Result<AuthorizeResult> Delegate::Authorize(const Context& ctx,
                                            const std::vector<std::string>& resources,
                                            Privilege privilege) const {
  AuthRequest request;
  {
    std::shared_lock lock(mtx_);
    request.set_token(token_);
  }
  request.set_scope(scope_);
  request.mutable_definition()->set_privilege(privilege);
  for (const auto& r : resources) request.mutable_definition()->add_parameters(r);
  auto answer = comm_.RequestAuthorization(ctx, request);
  if (!answer) return Fail(answer.error());
  AuthorizeResult out;
  const auto& auth = answer->authorization();
  // The named ids that `auth` does not hold; a text that is no id counts as 0.
  auto absent = [&](std::vector<uint64_t>& out) {
    // With resources "3" and "5" and the allowed ids {5}, the list gets 3.
    for (const auto& r : resources) {
      uint64_t id = 0;
      auto [p, ec] = std::from_chars(r.data(), r.data() + r.size(), id);
      const bool parsed = ec == std::errc() && p == r.data() + r.size();
      if (!parsed || std::find(auth.allowed_resources().begin(), auth.allowed_resources().end(),
                               id) == auth.allowed_resources().end()) {
        out.push_back(id);
      }
    }
  };
  switch (auth.visibility()) {
    case ::authorization::ALL:
      out.all = true;
      return out;
    case ::authorization::ADMIN:
      // An administrator's answer holds the named resources that the own tenant has.
      out.all = true;
      absent(out.missing);
      return out;
    case ::authorization::PARTIAL:
      absent(out.unauthorized);
      return out;
    default:
      // Nothing is granted here, so each text that is wholly a number other than 0 is listed: "7",
      // "x", "0" give {7}.
      for (const auto& r : resources) {
        uint64_t id = 0;
        auto [p, ec] = std::from_chars(r.data(), r.data() + r.size(), id);
        if (ec == std::errc() && p == r.data() + r.size() && id != 0)
          out.unauthorized.push_back(id);
      }
      return out;
  }
}

void Delegate::AutoAuthorize(const Context& ctx, std::vector<std::string> resources,
                             ReactFunc react) {
  {
    std::lock_guard lock(auto_mu_);
    // running_ is not set back, so a delegate follows one stream and a second call changes
    // nothing.
    if (ctx.Done() || running_) return;
    running_ = true;
    ctx_ = ctx;
    resources_ = std::move(resources);
    react_ = std::move(react);
    if (reset_) {
      reset_ = false;
      const uint64_t generation = generation_;
      (void)pool_.Submit([self = weak_from_this(), generation] {  // refused only at stop
        if (auto d = self.lock()) d->Check(generation);
      });
    } else {
      ArmLocked();
    }
  }
  // The timer goes with the stream (at once when it already ended).
  ctx.OnDone([self = weak_from_this()] {
    // The callback takes auto_mu_, which is not recursive, and may run at once; that is why it is
    // registered after the block above has released the lock.
    auto d = self.lock();
    if (!d) return;
    std::lock_guard lock(d->auto_mu_);
    ++d->generation_;
    if (d->timer_ != 0) d->timers_.Cancel(d->timer_);
    d->timer_ = 0;
  });
}

// Needs auto_mu_ held. The timer's function has only a weak reference, so a pending check does not
// keep the delegate alive, and it captures the pool separately because the delegate may be gone
// when it fires.
void Delegate::ArmLocked() {
  const uint64_t generation = ++generation_;
  timer_ = timers_.At(Timers::Clock::now() + interval_,
                      [self = weak_from_this(), generation, &pool = pool_] {
                        (void)pool.Submit([self, generation] {  // refused only at stop
                          if (auto d = self.lock()) d->Check(generation);
                        });
                      });
}

void Delegate::Check(uint64_t generation) {
  Context ctx = Context::Background();
  std::vector<std::string> resources;
  ReactFunc react;
  {
    std::lock_guard lock(auto_mu_);
    if (generation != generation_ || ctx_.Done()) return;
    ctx = ctx_;
    resources = resources_;
    react = react_;
  }
  // Asked without auto_mu_, so that a token change or the stream's end need not wait for the
  // authority.
  auto result = Authorize(ctx, resources, ::authorization::READ);
  if (!result) {
    // A failure is reported but does not end the series: the next period is armed below all the
    // same.
    react({}, result.error());
  } else if (!result->all) {
    react(result->unauthorized, std::nullopt);
  }
  std::lock_guard lock(auto_mu_);
  if (generation == generation_ && !ctx_.Done()) ArmLocked();
}

void TokenStore::Add(const std::string& token, const std::shared_ptr<Delegate>& user) {
  std::lock_guard lock(mtx_);
  auto& list = store_[token];
  if (std::find(list.begin(), list.end(), user) == list.end()) list.push_back(user);
}

void TokenStore::Delete(const std::string& token, const std::shared_ptr<Delegate>& user) {
  std::lock_guard lock(mtx_);
  DeleteLocked(token, user);
}

void TokenStore::DeleteCurrent(const std::shared_ptr<Delegate>& user) {
  std::lock_guard lock(mtx_);
  // Replace holds mtx_ while it changes tokens, so the token read here is still the key the user
  // is stored under.
  DeleteLocked(user->Token(), user);
}

void TokenStore::DeleteLocked(const std::string& token, const std::shared_ptr<Delegate>& user) {
  auto it = store_.find(token);
  if (it == store_.end()) return;
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), user);
  // The order of a list has no meaning: taking a out of [a, b, c] leaves [c, b].
  if (pos != list.end()) {
    *pos = list.back();
    list.pop_back();
  }
  if (list.empty()) store_.erase(it);
}

Status TokenStore::Replace(const std::string& old_token, const std::string& new_token) {
  std::lock_guard lock(mtx_);
  auto it = store_.find(old_token);
  if (it == store_.end()) return Fail(kErrNotFound);
  // This also refuses a new token equal to the old one. Both tests come before the first change,
  // so a failure leaves the store as it was.
  if (store_.contains(new_token)) return Fail(kErrAlreadyExists);
  auto list = std::move(it->second);
  store_.erase(it);
  for (const auto& user : list) user->UpdateToken(new_token);
  store_.emplace(new_token, std::move(list));
  return Ok();
}

bool TokenStore::Empty() const {
  std::lock_guard lock(mtx_);
  return store_.empty();
}

}  // namespace veyra::module::appservice
