// One instance's membership of a cluster, on a thread of its own (never a
// line's): it holds one lease, kept alive every third of its TTL, and a
// member key under it; it watches the cluster's keys (a count-only range
// every 200 ms, the full range only when the store's revision moved), runs
// the ownership plan on every change and carries it out: a line let go
// only after it has stopped, a line run only once its key is held.
//
// Keys, under the prefix:  members/NAME -> NAME   (under the lease)
//                          lines/LINE   -> NAME   (under the lease)
// Whatever an instance holds ends with its lease, so a dead instance's
// lines are free again lease_s after its last renewal.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dravikd/cluster/etcd_client.h"
#include "dravikd/cluster/ownership_plan.h"
#include "dravikd/cluster/poll_permit.h"
#include "dravikd/fleet_state.h"

namespace dravik::daemon::cluster {

struct MemberOptions {
  EtcdOptions etcd;
  std::string prefix;    // ends with '/'
  std::string instance;  // this instance's name
  int lease_s = 5;
  int watch_ms = 200;  // how often the revision is compared
};

// What the member asks of the daemon; called on the member's thread.
struct MemberHooks {
  // The fleet's lines as the file has them now.
  std::function<std::vector<ClusterLine>()> lines;
  // Poll exactly these lines from now on. Returns once every line left out
  // has ended (its exchange in flight finished); false when a line could
  // not start (the lines that ran before still run).
  std::function<bool(const std::set<std::string>&)> run;
  // These lines have no owner in the cluster: their devices are offline.
  std::function<void(const std::vector<std::string>&)> offline;
  // The member's state changed (for /metrics, the API, the status page).
  std::function<void(const ClusterSnapshot&)> status;
};

class ClusterMember {
 public:
  static std::unique_ptr<ClusterMember> Create(MemberOptions options, MemberHooks hooks,
                                               std::string* error);
  ~ClusterMember();
  ClusterMember(const ClusterMember&) = delete;
  ClusterMember& operator=(const ClusterMember&) = delete;

  // What every line checks before an exchange.
  [[nodiscard]] const PollPermit& permit() const { return permit_; }
  void Start();
  // The fleet file changed: plan again now.
  void Wake();
  // Stops every line, then revokes the lease (the keys go with it): the
  // others take the lines at their next look, not lease_s later.
  void Stop();

 private:
  ClusterMember(MemberOptions options, MemberHooks hooks)
      : options_(std::move(options)), hooks_(std::move(hooks)) {}
  void Main();
  // Waits up to `us` for a stop or a wake; true when stopping.
  bool Pause(std::int64_t us);
  bool Register();
  void Renew();
  // The permit: the earlier of what the renewals and the reads allow.
  void MovePermit();
  [[nodiscard]] std::int64_t LeaseUs() const { return std::int64_t{options_.lease_s} * 1000000; }
  void Fence(const char* why);
  void Plan();
  bool ReadView(ClusterView* view, std::string* error);
  void Carry(const OwnershipSteps& steps);
  void Report();
  [[nodiscard]] std::string LineKey(const std::string& line) const;
  [[nodiscard]] std::string MemberKey() const;

  MemberOptions options_;
  MemberHooks hooks_;
  std::unique_ptr<EtcdClient> etcd_;
  PollPermit permit_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;   // under mutex_
  bool woken_ = false;  // under mutex_
  // The member thread's own, after Start.
  std::int64_t lease_ = 0;  // 0: none
  std::int64_t next_renewal_us_ = 0;
  std::int64_t renew_until_us_ = 0;   // what the last renewal allows
  std::int64_t quorum_until_us_ = 0;  // what the last read with a quorum allows
  std::int64_t revision_ = 0;         // of the last full range
  bool replan_ = true;
  std::set<std::string> owned_;    // line keys held
  std::set<std::string> running_;  // what the daemon was last told to run
  std::set<std::string> offline_;  // last published offline
  ClusterSnapshot snapshot_;
};

}  // namespace dravik::daemon::cluster
