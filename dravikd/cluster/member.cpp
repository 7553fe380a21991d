#include "dravikd/cluster/member.h"

#include <glib.h>

#include <algorithm>
#include <chrono>

namespace dravik::daemon::cluster {
namespace {

constexpr std::int64_t kRetryUs = 200000;     // after a failed renewal
constexpr std::int64_t kRegisterUs = 500000;  // between attempts to join
constexpr std::int64_t kReportUs = 1000000;   // counters shown at least this fresh

void Log(GLogLevelFlags level, const std::string& message) {
  g_log_structured("dravikd", level, "MESSAGE", "cluster: %s", message.c_str());
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::unique_ptr<ClusterMember> ClusterMember::Create(MemberOptions options, MemberHooks hooks,
                                                     std::string* error) {
  std::unique_ptr<ClusterMember> member(new ClusterMember(std::move(options), std::move(hooks)));
  member->etcd_ = EtcdClient::Create(member->options_.etcd, error);
  if (!member->etcd_) {
    return nullptr;
  }
  member->snapshot_.enabled = true;
  member->snapshot_.instance = member->options_.instance;
  return member;
}

ClusterMember::~ClusterMember() { Stop(); }

void ClusterMember::Start() {
  hooks_.status(snapshot_);
  thread_ = std::thread([this] {
    // Signals are the main thread's.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    Main();
  });
}

void ClusterMember::Wake() {
  {
    const std::lock_guard lock(mutex_);
    woken_ = true;
  }
  wake_.notify_all();
}

void ClusterMember::Stop() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

bool ClusterMember::Pause(std::int64_t us) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, std::chrono::microseconds(std::max<std::int64_t>(us, 0)),
                 [this] { return stop_ || woken_; });
  return stop_;
}

std::string ClusterMember::LineKey(const std::string& line) const {
  return options_.prefix + "lines/" + line;
}

std::string ClusterMember::MemberKey() const {
  return options_.prefix + "members/" + options_.instance;
}

void ClusterMember::Main() {
  std::int64_t last_report = 0;
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (stop_) {
        break;
      }
      replan_ = replan_ || woken_;
      woken_ = false;
    }
    if (lease_ == 0 && !Register()) {
      Report();
      if (Pause(kRegisterUs)) {
        break;
      }
      continue;
    }
    if (BootTimeUs() >= next_renewal_us_) {
      Renew();
      if (lease_ == 0) {
        continue;  // gone: join again at once
      }
    }
    std::int64_t revision = 0;
    std::int64_t count = 0;
    std::string error;
    const std::int64_t asked = BootTimeUs();
    if (etcd_->Revision(options_.prefix, &revision, &count, &error)) {
      // A linearizable read: a quorum answered.
      quorum_until_us_ = std::max(quorum_until_us_, asked + LeaseUs() - LeaseUs() / 3);
      MovePermit();
      if (revision != revision_ || replan_) {
        revision_ = revision;
        replan_ = false;
        Plan();
      }
    }
    const std::int64_t now = BootTimeUs();
    if (now - last_report >= kReportUs) {
      last_report = now;
      Report();
    }
    const std::int64_t watch_us = std::int64_t{options_.watch_ms} * 1000;
    if (Pause(std::min(watch_us, next_renewal_us_ - BootTimeUs()))) {
      break;
    }
  }
  // A clean leave: the lines end, then the lease and every key under it.
  permit_.Revoke();
  if (!running_.empty()) {
    hooks_.run({});
    running_.clear();
  }
  if (lease_ != 0) {
    std::string error;
    if (!etcd_->Revoke(lease_, &error)) {
      Log(G_LOG_LEVEL_WARNING, "cannot revoke the lease, its keys end with it: " + error);
    }
    lease_ = 0;
  }
  owned_.clear();
  Report();
}

bool ClusterMember::Register() {
  const std::int64_t sent = BootTimeUs();
  std::int64_t lease = 0;
  std::string error;
  if (!etcd_->Grant(options_.lease_s, &lease, &error)) {
    ++snapshot_.lease_failures;
    Log(G_LOG_LEVEL_WARNING, "cannot join: " + error);
    return false;
  }
  bool created = false;
  if (!etcd_->CreateIfAbsent(MemberKey(), options_.instance, lease, &created, &error) || !created) {
    // The name is another live instance's, or this one's before a restart
    // whose lease has not ended yet: try again once it has.
    Log(G_LOG_LEVEL_WARNING, created || !error.empty()
                                 ? "cannot join: " + error
                                 : "instance name \"" + options_.instance +
                                       "\" is held by a live lease; waiting for it to end");
    std::string ignored;
    (void)etcd_->Revoke(lease, &ignored);
    return false;
  }
  lease_ = lease;
  ++snapshot_.lease_grants;
  const std::int64_t lease_us = LeaseUs();
  renew_until_us_ = sent + lease_us - lease_us / 3;
  quorum_until_us_ = renew_until_us_;  // the member key's write had a quorum
  MovePermit();
  next_renewal_us_ = sent + lease_us / 3;
  replan_ = true;
  snapshot_.lease = lease;
  snapshot_.lease_alive = true;
  Log(G_LOG_LEVEL_INFO, "joined as \"" + options_.instance + "\" (lease " + std::to_string(lease) +
                            ", " + std::to_string(options_.lease_s) + " s)");
  return true;
}

// The permit runs to the renewal's send time + the TTL - a third of the
// lease: etcd counts the TTL from when it received the renewal, later, so
// the lines stop at least a third of the lease before any other instance
// can take their keys. And no further than the last read a quorum answered
// + the same: etcd's leader renews leases on its own, without its quorum,
// for up to two election timeouts after it has lost it.
void ClusterMember::MovePermit() { permit_.ExtendTo(std::min(renew_until_us_, quorum_until_us_)); }

void ClusterMember::Renew() {
  const std::int64_t sent = BootTimeUs();
  const std::int64_t lease_us = LeaseUs();
  std::int64_t ttl_s = 0;
  std::string error;
  if (!etcd_->KeepAlive(lease_, &ttl_s, &error)) {
    if (snapshot_.lease_failures++ == 0 || permit_.Allowed()) {
      Log(G_LOG_LEVEL_WARNING, "cannot renew the lease: " + error);
    }
    next_renewal_us_ = BootTimeUs() + kRetryUs;
    if (!permit_.Allowed() && snapshot_.lease_alive) {
      snapshot_.lease_alive = false;
      Log(G_LOG_LEVEL_WARNING, "fenced: the lease cannot be known alive, no line polls");
    }
    return;
  }
  if (ttl_s <= 0) {
    ++snapshot_.leases_lost;
    Fence("the lease has ended (etcd unreachable or this process stalled for longer than it)");
    return;
  }
  ++snapshot_.lease_renewals;
  renew_until_us_ = std::max(renew_until_us_, sent + ttl_s * 1000000 - lease_us / 3);
  MovePermit();
  next_renewal_us_ = sent + lease_us / 3;
  if (!snapshot_.lease_alive && permit_.Allowed()) {
    Log(G_LOG_LEVEL_INFO, "the lease is renewed again: lines poll again");
    replan_ = true;
  }
  snapshot_.lease_alive = permit_.Allowed();
}

void ClusterMember::Fence(const char* why) {
  permit_.Revoke();
  renew_until_us_ = 0;
  quorum_until_us_ = 0;
  Log(G_LOG_LEVEL_WARNING, std::string("fenced: ") + why + "; every line stops, joining again");
  if (!running_.empty()) {
    hooks_.run({});
    running_.clear();
  }
  owned_.clear();
  offline_.clear();
  lease_ = 0;
  snapshot_.lease = 0;
  snapshot_.lease_alive = false;
}

bool ClusterMember::ReadView(ClusterView* view, std::string* error) {
  std::vector<EtcdKeyValue> kvs;
  if (!etcd_->Range(options_.prefix, &kvs, error)) {
    return false;
  }
  const std::string members = options_.prefix + "members/";
  const std::string lines = options_.prefix + "lines/";
  for (const EtcdKeyValue& kv : kvs) {
    if (StartsWith(kv.key, members)) {
      view->members.push_back(kv.key.substr(members.size()));
    } else if (StartsWith(kv.key, lines)) {
      // A key of this instance's name under another lease is its previous
      // life's: not held by this lease, so neither polled nor taken until
      // it ends.
      const bool stale = kv.value == options_.instance && kv.lease != lease_;
      view->holders[kv.key.substr(lines.size())] =
          stale ? kv.value + " (previous lease)" : kv.value;
    }
  }
  return true;
}

void ClusterMember::Plan() {
  ClusterView view;
  std::string error;
  if (!ReadView(&view, &error)) {
    replan_ = true;
    return;
  }
  const bool alive = lease_ != 0 && permit_.Allowed();
  const OwnershipSteps steps = PlanOwnership(options_.instance, alive, hooks_.lines(), view);
  snapshot_.members = view.members;
  snapshot_.holders = view.holders;
  if (alive) {
    Carry(steps);
  }
}

void ClusterMember::Carry(const OwnershipSteps& steps) {
  std::string error;
  // Let go: the line stops (its exchange in flight ends), then its key.
  if (!steps.release.empty()) {
    std::set<std::string> next = running_;
    for (const std::string& line : steps.release) {
      next.erase(line);
    }
    if (next != running_ && hooks_.run(next)) {
      running_ = next;
    }
    for (const std::string& line : steps.release) {
      bool deleted = false;
      if (running_.count(line) != 0 ||
          !etcd_->DeleteIfValue(LineKey(line), options_.instance, &deleted, &error)) {
        replan_ = true;  // held a while longer; no one else polls it meanwhile
        continue;
      }
      owned_.erase(line);
      ++snapshot_.handovers;
    }
  }
  // Take: the key first, then the line polls.
  std::set<std::string> owned(steps.run.begin(), steps.run.end());
  // In transactions of up to kBatch keys (a takeover finds them all
  // absent); a batch that meets a key held is taken key by key.
  constexpr std::size_t kBatch = 100;
  for (std::size_t at = 0; at < steps.acquire.size(); at += kBatch) {
    const std::size_t end = std::min(steps.acquire.size(), at + kBatch);
    std::vector<std::string> keys;
    keys.reserve(end - at);
    for (std::size_t i = at; i < end; ++i) {
      keys.push_back(LineKey(steps.acquire[i]));
    }
    bool created = false;
    if (keys.size() > 1 &&
        etcd_->CreateAllIfAbsent(keys, options_.instance, lease_, &created, &error) && created) {
      owned.insert(steps.acquire.begin() + static_cast<std::ptrdiff_t>(at),
                   steps.acquire.begin() + static_cast<std::ptrdiff_t>(end));
      snapshot_.takeovers += keys.size();
      continue;
    }
    for (std::size_t i = at; i < end; ++i) {
      if (!etcd_->CreateIfAbsent(keys[i - at], options_.instance, lease_, &created, &error)) {
        replan_ = true;
        continue;
      }
      if (created) {
        owned.insert(steps.acquire[i]);
        ++snapshot_.takeovers;
      }
    }
  }
  owned_ = owned;
  if (owned_ != running_ && permit_.Allowed()) {
    if (hooks_.run(owned_)) {
      running_ = owned_;
    } else {
      replan_ = true;
      Log(G_LOG_LEVEL_WARNING, "a line could not start; trying again");
    }
  }
  std::vector<std::string> newly_offline;
  for (const std::string& line : steps.offline) {
    if (offline_.count(line) == 0) {
      newly_offline.push_back(line);
    }
  }
  offline_ = std::set<std::string>(steps.offline.begin(), steps.offline.end());
  if (!newly_offline.empty()) {
    hooks_.offline(newly_offline);
  }
}

void ClusterMember::Report() {
  snapshot_.owned.assign(running_.begin(), running_.end());
  snapshot_.etcd_requests = etcd_->requests();
  snapshot_.etcd_failures = etcd_->failures();
  snapshot_.lease_alive = lease_ != 0 && permit_.Allowed();
  hooks_.status(snapshot_);
}

}  // namespace dravik::daemon::cluster
