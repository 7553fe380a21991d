// The cluster member against a real three-member etcd, with the daemon's
// side reduced to its hooks: a line's key is deleted only after the line
// has stopped (its exchange in flight ended), the permit every line checks
// ends before the lease can have when etcd stops answering, and it ends
// with the last read a quorum answered even while a leader cut off from
// its quorum still renews the lease.
#include "dravikd/cluster/member.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "tests/cluster/etcd_harness.h"

namespace dravik::daemon::cluster {
namespace {

using dravik::testing::EtcdCluster;
using Clock = std::chrono::steady_clock;

constexpr int kLeaseS = 3;
const std::string kPrefix = "/member-test/";

// The daemon's side: which lines it runs, and how long stopping one takes.
struct FakeDaemon {
  std::mutex mutex;
  std::set<std::string> running;
  std::chrono::milliseconds stop_takes{0};
  // When each line last finished stopping.
  std::map<std::string, Clock::time_point> stopped;
  // The renewals the member has reported, and when it last reported.
  std::uint64_t renewals = 0;
  std::uint64_t leases_lost = 0;

  MemberHooks Hooks(int lines) {
    MemberHooks hooks;
    hooks.lines = [lines] {
      std::vector<ClusterLine> out;
      out.reserve(static_cast<std::size_t>(lines));
      for (int i = 0; i < lines; ++i) {
        out.push_back(ClusterLine{std::to_string(i).insert(0, 1, 'l'), std::nullopt});
      }
      return out;
    };
    hooks.run = [this](const std::set<std::string>& next) {
      std::set<std::string> ending;
      {
        const std::lock_guard lock(mutex);
        for (const std::string& l : running) {
          if (next.count(l) == 0) {
            ending.insert(l);
          }
        }
      }
      if (!ending.empty()) {
        std::this_thread::sleep_for(stop_takes);  // the exchange in flight
      }
      const std::lock_guard lock(mutex);
      for (const std::string& l : ending) {
        stopped[l] = Clock::now();
      }
      running = next;
      return true;
    };
    hooks.offline = [](const std::vector<std::string>&) {};
    hooks.status = [this](const ClusterSnapshot& s) {
      const std::lock_guard lock(mutex);
      renewals = s.lease_renewals;
      leases_lost = s.leases_lost;
    };
    return hooks;
  }
  std::size_t Running() {
    const std::lock_guard lock(mutex);
    return running.size();
  }
  std::uint64_t Renewals() {
    const std::lock_guard lock(mutex);
    return renewals;
  }
  std::uint64_t LeasesLost() {
    const std::lock_guard lock(mutex);
    return leases_lost;
  }
};

std::unique_ptr<ClusterMember> Member(const EtcdCluster& etcd, const std::string& name,
                                      FakeDaemon* daemon, int lines) {
  MemberOptions options;
  options.etcd.endpoints = etcd.endpoints();
  options.prefix = kPrefix;
  options.instance = name;
  options.lease_s = kLeaseS;
  std::string error;
  auto member = ClusterMember::Create(options, daemon->Hooks(lines), &error);
  EXPECT_NE(member, nullptr) << error;
  return member;
}

template <typename Predicate>
bool Within(std::chrono::milliseconds limit, Predicate predicate) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (predicate()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::set<std::string> HeldBy(EtcdClient& client, const std::string& name) {
  std::vector<EtcdKeyValue> kvs;
  std::string error;
  std::set<std::string> held;
  if (client.Range(kPrefix + "lines/", &kvs, &error)) {
    for (const EtcdKeyValue& kv : kvs) {
      if (kv.value == name) {
        held.insert(kv.key.substr(kPrefix.size() + 6));
      }
    }
  }
  return held;
}

TEST(ClusterMember, LetsGoOfALineOnlyAfterItHasStopped) {
  EtcdCluster etcd(3);
  ASSERT_TRUE(etcd.started());
  std::string error;
  auto client = EtcdClient::Create({etcd.endpoints(), 1}, &error);
  ASSERT_NE(client, nullptr) << error;
  FakeDaemon a;
  a.stop_takes = std::chrono::milliseconds(600);
  auto member = Member(etcd, "a", &a, 12);
  member->Start();
  ASSERT_TRUE(Within(std::chrono::seconds(10), [&] { return a.Running() == 12; }));
  // A second member joins: about half the lines are its by hashing.
  FakeDaemon b;
  auto other = Member(etcd, "b", &b, 12);
  other->Start();
  std::map<std::string, Clock::time_point> gone;  // when a's key of each line went
  std::set<std::string> held = HeldBy(*client, "a");
  ASSERT_EQ(held.size(), 12U);
  ASSERT_TRUE(Within(std::chrono::seconds(10), [&] {
    const std::set<std::string> now = HeldBy(*client, "a");
    for (const std::string& l : held) {
      if (now.count(l) == 0 && gone.count(l) == 0) {
        gone[l] = Clock::now();
      }
    }
    return !gone.empty() && b.Running() == gone.size() && a.Running() + gone.size() == 12;
  }));
  const std::lock_guard lock(a.mutex);
  for (const auto& [line, when] : gone) {
    ASSERT_EQ(a.stopped.count(line), 1U) << line;
    // Seen gone after the line had stopped (the look is 10 ms late at most).
    EXPECT_GE(when, a.stopped[line]) << line;
  }
}

TEST(ClusterMember, ThePermitEndsBeforeTheLeaseWhenEtcdStopsAnswering) {
  EtcdCluster etcd(3);
  ASSERT_TRUE(etcd.started());
  FakeDaemon a;
  auto member = Member(etcd, "a", &a, 4);
  member->Start();
  ASSERT_TRUE(Within(std::chrono::seconds(10), [&] { return a.Running() == 4; }));
  ASSERT_TRUE(member->permit().Allowed());
  // Past the first renewal: the permit is the renewals', not the grant's.
  std::this_thread::sleep_for(std::chrono::milliseconds(kLeaseS * 500));
  for (int m = 0; m < 3; ++m) {
    etcd.Pause(m);
  }
  const auto paused = Clock::now();
  // The last renewal was sent at most lease_s/3 before the pause; the
  // permit runs to its send time + lease_s - lease_s/3.
  ASSERT_TRUE(Within(std::chrono::milliseconds(kLeaseS * 1000),
                     [&] { return !member->permit().Allowed(); }));
  const auto fenced = Clock::now() - paused;
  EXPECT_LE(fenced, std::chrono::milliseconds(kLeaseS * 2000 / 3 + 100));
  EXPECT_GE(fenced, std::chrono::milliseconds(kLeaseS * 1000 / 3 - 100));
  for (int m = 0; m < 3; ++m) {
    etcd.Resume(m);
  }
  // etcd answers again and the lease (extended by the new leader) is alive.
  EXPECT_TRUE(Within(std::chrono::seconds(15), [&] { return member->permit().Allowed(); }));
}

TEST(ClusterMember, ThePermitEndsWithTheLastQuorumReadWhileALoneLeaderStillRenews) {
  // A long election timeout: the leader left alone renews leases by itself
  // (no quorum needed) until it steps down, about that long after it lost
  // its followers, well past what the renewals alone would allow.
  constexpr int kElectionMs = 4000;
  EtcdCluster etcd(3, kElectionMs);
  ASSERT_TRUE(etcd.started());
  FakeDaemon a;
  auto member = Member(etcd, "a", &a, 4);
  member->Start();
  ASSERT_TRUE(Within(std::chrono::seconds(10), [&] { return a.Running() == 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(kLeaseS * 500));
  const int leader = etcd.Leader();
  ASSERT_GE(leader, 0);
  const std::uint64_t renewed = a.Renewals();
  for (int m = 0; m < 3; ++m) {
    if (m != leader) {
      etcd.Kill(m);  // refused at once: the member's calls go to the leader
    }
  }
  const auto lost = Clock::now();
  // Every read sent after this fails (it needs the quorum); the last one
  // answered was sent before it, so the permit ends within lease_s -
  // lease_s/3 of it, however long the leader still renews.
  ASSERT_TRUE(Within(std::chrono::milliseconds(kLeaseS * 2000),
                     [&] { return !member->permit().Allowed(); }));
  const auto fenced = Clock::now() - lost;
  EXPECT_LE(fenced, std::chrono::milliseconds(kLeaseS * 2000 / 3 + 100));
  // What makes this the reads' bound: renewals went on after the quorum was
  // gone (with one of them alone, the permit would run a second or more
  // longer).
  ASSERT_TRUE(
      Within(std::chrono::milliseconds(kElectionMs), [&] { return a.Renewals() >= renewed + 2; }))
      << "the lone leader renewed " << a.Renewals() - renewed << " time(s)";
  // As documented: fenced, the lines are not taken away (their exchanges
  // check the permit), the lease is not given up, and the permit stays
  // ended while no quorum answers.
  EXPECT_EQ(a.Running(), 4U);
  EXPECT_FALSE(member->permit().Allowed());
  // The quorum back: the lease (given its whole TTL again by the new
  // leader) is alive again and the lines poll on, without a new lease.
  for (int m = 0; m < 3; ++m) {
    if (m != leader) {
      ASSERT_TRUE(etcd.Restart(m));
    }
  }
  EXPECT_TRUE(Within(std::chrono::seconds(20), [&] { return member->permit().Allowed(); }));
  EXPECT_EQ(a.Running(), 4U);
  EXPECT_EQ(a.LeasesLost(), 0U);
}

}  // namespace
}  // namespace dravik::daemon::cluster
