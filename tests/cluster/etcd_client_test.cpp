// The etcd calls redundancy rests on, against a real three-member etcd on
// loopback: a key taken only while absent and let go only by its holder, a
// lease whose keys go with it, and calls that go on through a member that is
// gone or paused, and fail in time without a quorum.
#include "dravikd/cluster/etcd_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/cluster/etcd_harness.h"

namespace dravik::daemon::cluster {
namespace {

using dravik::testing::EtcdCluster;
using Clock = std::chrono::steady_clock;

std::unique_ptr<EtcdClient> Client(const std::vector<std::string>& endpoints) {
  std::string error;
  auto client = EtcdClient::Create({endpoints, 1}, &error);
  EXPECT_NE(client, nullptr) << error;
  return client;
}

// Calls `call` until it succeeds, at most `seconds`: a member's loss costs
// the cluster an election (about a second here) before it answers again.
template <typename Call>
bool SucceedsWithin(int seconds, Call call) {
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    if (call()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The cluster every test here shares: starting one takes a few seconds.
EtcdCluster& Shared() {
  static EtcdCluster cluster(3);
  return cluster;
}

TEST(EtcdClient, AKeyIsTakenOnlyWhileAbsentAndLetGoOnlyByItsHolder) {
  ASSERT_TRUE(Shared().started());
  auto a = Client(Shared().endpoints());
  auto b = Client({Shared().endpoints()[1]});
  std::string error;
  std::int64_t lease_a = 0;
  std::int64_t lease_b = 0;
  ASSERT_TRUE(a->Grant(30, &lease_a, &error)) << error;
  ASSERT_TRUE(b->Grant(30, &lease_b, &error)) << error;
  bool created = false;
  ASSERT_TRUE(a->CreateIfAbsent("/t1/lines/L1", "a", lease_a, &created, &error)) << error;
  EXPECT_TRUE(created);
  ASSERT_TRUE(b->CreateIfAbsent("/t1/lines/L1", "b", lease_b, &created, &error)) << error;
  EXPECT_FALSE(created);
  ASSERT_TRUE(a->CreateIfAbsent("/t1/lines/L1", "a", lease_a, &created, &error)) << error;
  EXPECT_FALSE(created) << "a key that exists is never taken again, not even by its holder";

  std::vector<EtcdKeyValue> kvs;
  ASSERT_TRUE(b->Range("/t1/lines/", &kvs, &error)) << error;
  ASSERT_EQ(kvs.size(), 1U);
  EXPECT_EQ(kvs[0].key, "/t1/lines/L1");
  EXPECT_EQ(kvs[0].value, "a");
  EXPECT_EQ(kvs[0].lease, lease_a);

  bool deleted = true;
  ASSERT_TRUE(b->DeleteIfValue("/t1/lines/L1", "b", &deleted, &error)) << error;
  EXPECT_FALSE(deleted);
  ASSERT_TRUE(a->DeleteIfValue("/t1/lines/L1", "a", &deleted, &error)) << error;
  EXPECT_TRUE(deleted);
  ASSERT_TRUE(b->CreateIfAbsent("/t1/lines/L1", "b", lease_b, &created, &error)) << error;
  EXPECT_TRUE(created) << "once let go, the next instance takes it";
  ASSERT_TRUE(a->Range("/t1/", &kvs, &error)) << error;
  ASSERT_EQ(kvs.size(), 1U);
  EXPECT_EQ(kvs[0].value, "b");
  // A prefix range takes nothing beyond the prefix.
  ASSERT_TRUE(a->Put("/t10/other", "x", 0, &error)) << error;
  ASSERT_TRUE(a->Range("/t1/", &kvs, &error)) << error;
  EXPECT_EQ(kvs.size(), 1U);
  EXPECT_TRUE(a->Revoke(lease_a, &error)) << error;
  EXPECT_TRUE(b->Revoke(lease_b, &error)) << error;
}

TEST(EtcdClient, ABatchIsCreatedWholeOrNotAtAll) {
  ASSERT_TRUE(Shared().started());
  auto a = Client(Shared().endpoints());
  std::string error;
  std::int64_t lease = 0;
  ASSERT_TRUE(a->Grant(30, &lease, &error)) << error;
  bool created = false;
  ASSERT_TRUE(a->CreateIfAbsent("/t5/lines/L2", "b", lease, &created, &error)) << error;
  // One of three held: none of them is made, the held one keeps its value.
  const std::vector<std::string> some = {"/t5/lines/L1", "/t5/lines/L2", "/t5/lines/L3"};
  ASSERT_TRUE(a->CreateAllIfAbsent(some, "a", lease, &created, &error)) << error;
  EXPECT_FALSE(created);
  std::vector<EtcdKeyValue> kvs;
  ASSERT_TRUE(a->Range("/t5/", &kvs, &error)) << error;
  ASSERT_EQ(kvs.size(), 1U);
  EXPECT_EQ(kvs[0].value, "b");
  // A hundred absent keys: all of them, under the lease, in one request.
  std::vector<std::string> many;
  many.reserve(100);
  for (int i = 0; i < 100; ++i) {
    many.push_back("/t5/more/L" + std::to_string(i));
  }
  const std::uint64_t before = a->requests();
  ASSERT_TRUE(a->CreateAllIfAbsent(many, "a", lease, &created, &error)) << error;
  EXPECT_TRUE(created);
  EXPECT_EQ(a->requests() - before, 1U);
  ASSERT_TRUE(a->Range("/t5/more/", &kvs, &error)) << error;
  ASSERT_EQ(kvs.size(), 100U);
  for (const EtcdKeyValue& kv : kvs) {
    EXPECT_EQ(kv.value, "a");
    EXPECT_EQ(kv.lease, lease);
  }
  EXPECT_TRUE(a->Revoke(lease, &error)) << error;
}

TEST(EtcdClient, ALeaseNotKeptAliveTakesItsKeysWithIt) {
  ASSERT_TRUE(Shared().started());
  auto client = Client(Shared().endpoints());
  std::string error;
  std::int64_t lease = 0;
  ASSERT_TRUE(client->Grant(2, &lease, &error)) << error;
  bool created = false;
  ASSERT_TRUE(client->CreateIfAbsent("/t2/members/a", "a", lease, &created, &error)) << error;
  ASSERT_TRUE(created);
  std::int64_t ttl = 0;
  ASSERT_TRUE(client->KeepAlive(lease, &ttl, &error)) << error;
  EXPECT_GT(ttl, 0);
  // Not renewed: gone within its TTL and a little (bounded wait).
  std::vector<EtcdKeyValue> kvs = {{}};
  const auto until = Clock::now() + std::chrono::seconds(8);
  while (!kvs.empty() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(client->Range("/t2/", &kvs, &error)) << error;
  }
  EXPECT_TRUE(kvs.empty());
  ASSERT_TRUE(client->KeepAlive(lease, &ttl, &error)) << error;
  EXPECT_EQ(ttl, 0) << "an expired lease renews to nothing";
}

TEST(EtcdClient, CallsGoOnThroughTheNextEndpointWhenOneIsGone) {
  ASSERT_TRUE(Shared().started());
  // A loopback port that refuses connections: bound, never listening, held
  // for the whole test so nothing else can take it.
  const int refusing = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(refusing, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t size = sizeof(address);
  ASSERT_EQ(getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string dead = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  auto client = Client({dead, Shared().endpoints()[2]});
  std::string error;
  std::int64_t lease = 0;
  ASSERT_TRUE(client->Grant(10, &lease, &error)) << error;
  std::int64_t ttl = 0;
  EXPECT_TRUE(client->KeepAlive(lease, &ttl, &error)) << error;
  EXPECT_GT(ttl, 0);
  EXPECT_EQ(client->failures(), 0U);
  // The endpoint that answered is asked first from then on.
  const std::uint64_t before = client->requests();
  EXPECT_TRUE(client->KeepAlive(lease, &ttl, &error)) << error;
  EXPECT_EQ(client->requests(), before + 1);
  close(refusing);

  // A member paused (it accepts and never answers) costs at most one
  // timeout per call; the next member answers once the cluster has a
  // leader again (the paused one may have led it).
  Shared().Pause(0);
  auto paused_first = Client({Shared().endpoints()[0], Shared().endpoints()[1]});
  EXPECT_TRUE(SucceedsWithin(10, [&] {
    const auto t0 = Clock::now();
    const bool ok = paused_first->KeepAlive(lease, &ttl, &error);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
    return ok;
  })) << error;
  Shared().Resume(0);
  EXPECT_TRUE(client->Revoke(lease, &error)) << error;
}

TEST(EtcdClient, WithoutAQuorumCallsFailWithinTheirBound) {
  EtcdCluster cluster(3);  // its own: this one loses two members
  ASSERT_TRUE(cluster.started());
  auto client = Client(cluster.endpoints());
  std::string error;
  std::int64_t lease = 0;
  ASSERT_TRUE(client->Grant(5, &lease, &error)) << error;
  cluster.Kill(1);
  std::int64_t ttl = 0;
  EXPECT_TRUE(SucceedsWithin(10, [&] { return client->KeepAlive(lease, &ttl, &error); }))
      << "two of three still decide: " << error;
  const std::uint64_t failures = client->failures();
  cluster.Kill(2);
  // A leader that lost its quorum may still renew for about one election
  // timeout before it steps down (keys only ever outlive it: a new leader
  // gives every lease its whole TTL again). From then on every call fails,
  // each within one timeout per endpoint.
  const auto until = Clock::now() + std::chrono::seconds(10);
  bool failed = false;
  while (!failed && Clock::now() < until) {
    const auto t0 = Clock::now();
    failed = !client->KeepAlive(lease, &ttl, &error);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(failed) << "still renewing 10 s after the quorum was lost";
  EXPECT_NE(error.find("lease/keepalive"), std::string::npos) << error;
  EXPECT_GT(client->failures(), failures);
  const auto t0 = Clock::now();
  EXPECT_FALSE(client->KeepAlive(lease, &ttl, &error));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
  // The quorum back: the client goes on by itself.
  ASSERT_TRUE(cluster.Restart(1));
  std::int64_t fresh = 0;
  EXPECT_TRUE(SucceedsWithin(10, [&] { return client->Grant(5, &fresh, &error); })) << error;
}

TEST(EtcdClient, WithoutAQuorumTheRevisionReadFailsWhileTheLoneLeaderStillRenews) {
  // A long election timeout: the leader left alone keeps renewing for
  // about that long. The revision look (what the member's read bound rests
  // on) is linearizable: it needs the quorum at once, and gives up within
  // one timeout per endpoint.
  constexpr int kElectionMs = 4000;
  EtcdCluster cluster(3, kElectionMs);
  ASSERT_TRUE(cluster.started());
  auto client = Client(cluster.endpoints());
  std::string error;
  std::int64_t lease = 0;
  ASSERT_TRUE(client->Grant(30, &lease, &error)) << error;
  std::int64_t revision = 0;
  std::int64_t count = 0;
  ASSERT_TRUE(client->Revision("/t6/", &revision, &count, &error)) << error;
  const int leader = cluster.Leader();
  ASSERT_GE(leader, 0);
  for (int m = 0; m < 3; ++m) {
    if (m != leader) {
      cluster.Kill(m);
    }
  }
  int renewed = 0;
  for (int i = 0; i < 2; ++i) {
    const auto t0 = Clock::now();
    EXPECT_FALSE(client->Revision("/t6/", &revision, &count, &error)) << "read without a quorum";
    // One timeout for the leader; the others refuse at once.
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
    std::int64_t ttl = 0;
    renewed += client->KeepAlive(lease, &ttl, &error) && ttl > 0 ? 1 : 0;
  }
  // What tells the two apart: the renewals were answered meanwhile.
  EXPECT_GE(renewed, 1) << "the lone leader renewed nothing: " << error;
  // The quorum back: the read answers again.
  for (int m = 0; m < 3; ++m) {
    if (m != leader) {
      ASSERT_TRUE(cluster.Restart(m));
    }
  }
  EXPECT_TRUE(SucceedsWithin(20, [&] {
    return client->Revision("/t6/", &revision, &count, &error);
  })) << error;
}

TEST(EtcdClient, AnEndpointThatIsNotAnHttpUrlIsRefused) {
  for (const char* endpoint : {"127.0.0.1:2379", "ftp://127.0.0.1:2379", "http://", ""}) {
    std::string error;
    EXPECT_EQ(EtcdClient::Create({{endpoint}, 1}, &error), nullptr) << endpoint;
    EXPECT_FALSE(error.empty());
  }
  std::string error;
  EXPECT_EQ(EtcdClient::Create({{}, 1}, &error), nullptr);
}

}  // namespace
}  // namespace dravik::daemon::cluster
