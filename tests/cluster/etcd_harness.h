// A real etcd cluster on loopback for a test: N members, each its own
// process with its own data folder, stopped (SIGKILL) and removed with the
// object. Ports are drawn at random from a high range, and a cluster that
// does not come up (a port taken meanwhile) is started again on others.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace dravik::testing {

class EtcdCluster {
 public:
  // `election_ms`: etcd's election timeout (its heartbeat a tenth of it);
  // a leader cut off from its quorum steps down about that long after.
  explicit EtcdCluster(int members, int election_ms = 1000);
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // Whether every member answers.
  [[nodiscard]] bool started() const { return started_; }
  // "http://127.0.0.1:PORT" of each member.
  [[nodiscard]] const std::vector<std::string>& endpoints() const { return endpoints_; }
  // The member that leads the cluster now, as the members say; -1 when
  // none answers with a leader among them.
  [[nodiscard]] int Leader() const;
  // SIGSTOP / SIGCONT a member: it holds connections and answers nothing.
  void Pause(int member);
  void Resume(int member);
  // SIGKILL a member, and start it again on the same ports and data.
  void Kill(int member);
  bool Restart(int member);

 private:
  bool StartAll(int members);
  bool Spawn(int member);
  void StopAll();
  void ReportLogs() const;

  std::string root_;
  std::vector<int> client_ports_;
  std::vector<int> peer_ports_;
  std::vector<pid_t> pids_;
  std::vector<std::string> endpoints_;
  std::string initial_cluster_;
  int election_ms_ = 1000;
  int attempt_ = 0;
  bool started_ = false;
};

// Waits until `endpoint` answers etcd's health check, at most `timeout_ms`.
bool WaitEtcdHealthy(const std::string& endpoint, int timeout_ms);

}  // namespace dravik::testing
