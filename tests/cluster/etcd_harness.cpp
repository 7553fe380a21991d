#include "tests/cluster/etcd_harness.h"

#include <fcntl.h>
#include <glib.h>
#include <json-glib/json-glib.h>
#include <libsoup/soup.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "common/json_input.h"
#include "dravikd/cluster/etcd_client.h"

namespace dravik::testing {
namespace {

constexpr int kStartTries = 5;
constexpr int kHealthyWithinMs = 15000;

}  // namespace

bool WaitEtcdHealthy(const std::string& endpoint, int timeout_ms) {
  std::string error;
  auto client = daemon::cluster::EtcdClient::Create({{endpoint}, 1}, &error);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (client && std::chrono::steady_clock::now() < until) {
    std::vector<daemon::cluster::EtcdKeyValue> kvs;
    if (client->Range("/health-probe/", &kvs, &error)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

EtcdCluster::EtcdCluster(int members, int election_ms) : election_ms_(election_ms) {
  // Memory-backed where the machine has it: etcd syncs its log to disk on
  // every write, and a busy disk would then decide whether a test passes.
  if (g_file_test("/dev/shm", G_FILE_TEST_IS_DIR)) {
    std::string dir = "/dev/shm/dravik-etcd-XXXXXX";
    if (g_mkdtemp(dir.data()) != nullptr) {
      root_ = dir;
    }
  }
  if (root_.empty()) {
    gchar* dir = g_dir_make_tmp("dravik-etcd-XXXXXX", nullptr);
    root_ = dir != nullptr ? dir : "";
    g_free(dir);
  }
  for (int attempt = 0; attempt < kStartTries && !started_ && !root_.empty(); ++attempt) {
    started_ = StartAll(members);
    if (!started_) {
      StopAll();
      ReportLogs();
    }
  }
}

EtcdCluster::~EtcdCluster() {
  StopAll();
  if (!root_.empty()) {
    std::error_code ignored;  // a folder left behind is the machine's to clean
    std::filesystem::remove_all(root_, ignored);
  }
}

bool EtcdCluster::StartAll(int members) {
  std::random_device seed;
  std::mt19937 random(seed());
  // Below the usual ephemeral range (32768 and up), so that no outgoing
  // connection of another test holds the port meanwhile.
  std::uniform_int_distribution<int> port(10000, 32000);
  ++attempt_;  // a fresh folder: a member that finds another cluster's data never forms this one
  client_ports_.clear();
  peer_ports_.clear();
  endpoints_.clear();
  initial_cluster_.clear();
  pids_.assign(static_cast<std::size_t>(members), -1);
  for (int m = 0; m < members; ++m) {
    client_ports_.push_back(port(random));
    peer_ports_.push_back(port(random));
    endpoints_.push_back("http://127.0.0.1:" + std::to_string(client_ports_.back()));
    if (m > 0) {
      initial_cluster_ += ',';
    }
    initial_cluster_ += 'm';
    initial_cluster_ += std::to_string(m);
    initial_cluster_ += "=http://127.0.0.1:";
    initial_cluster_ += std::to_string(peer_ports_.back());
  }
  for (int m = 0; m < members; ++m) {
    if (!Spawn(m)) {
      return false;
    }
  }
  for (const std::string& endpoint : endpoints_) {
    if (!WaitEtcdHealthy(endpoint, kHealthyWithinMs)) {
      return false;
    }
  }
  return true;
}

bool EtcdCluster::Spawn(int member) {
  const auto m = static_cast<std::size_t>(member);
  const std::string name = std::to_string(member).insert(0, 1, 'm');
  const std::string data = root_ + "/" + std::to_string(attempt_) + "-" + name;
  const std::string client = "http://127.0.0.1:" + std::to_string(client_ports_[m]);
  const std::string peer = "http://127.0.0.1:" + std::to_string(peer_ports_[m]);
  const std::string log = root_ + "/" + std::to_string(attempt_) + "-" + name + ".log";
  std::vector<std::string> args = {"etcd",
                                   "--name=" + name,
                                   "--data-dir=" + data,
                                   "--listen-client-urls=" + client,
                                   "--advertise-client-urls=" + client,
                                   "--listen-peer-urls=" + peer,
                                   "--initial-advertise-peer-urls=" + peer,
                                   "--initial-cluster=" + initial_cluster_,
                                   "--initial-cluster-state=new",
                                   "--initial-cluster-token=" + root_,
                                   "--heartbeat-interval=" + std::to_string(election_ms_ / 10),
                                   "--election-timeout=" + std::to_string(election_ms_)};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "etcd", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return false;
  }
  pids_[m] = pid;
  return true;
}

namespace {

// A member's status: its own id and its leader's (decimal strings, as the
// gateway writes 64-bit numbers); false when it does not answer.
bool MemberStatus(SoupSession* session, const std::string& endpoint, std::string* self,
                  std::string* leader) {
  SoupMessage* message = soup_message_new("POST", (endpoint + "/v3/maintenance/status").c_str());
  GBytes* body = g_bytes_new_static("{}", 2);
  soup_message_set_request_body_from_bytes(message, "application/json", body);
  g_bytes_unref(body);
  GBytes* answer = soup_session_send_and_read(session, message, nullptr, nullptr);
  const bool ok = answer != nullptr && soup_message_get_status(message) == SOUP_STATUS_OK;
  g_object_unref(message);
  if (!ok) {
    if (answer != nullptr) {
      g_bytes_unref(answer);
    }
    return false;
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(answer, &size));
  std::string text(data != nullptr ? data : "", size);
  g_bytes_unref(answer);
  std::string error;
  const common::JsonNodePtr root = common::ParseJsonText(text, "etcd's status", &error);
  if (!root || !JSON_NODE_HOLDS_OBJECT(root.get())) {
    return false;
  }
  JsonObject* status = json_node_get_object(root.get());
  if (!json_object_has_member(status, "header") || !json_object_has_member(status, "leader") ||
      !JSON_NODE_HOLDS_OBJECT(json_object_get_member(status, "header"))) {
    return false;
  }
  JsonObject* header = json_object_get_object_member(status, "header");
  *self = json_object_get_string_member_with_default(header, "member_id", "");
  *leader = json_object_get_string_member_with_default(status, "leader", "");
  return !self->empty() && !leader->empty();
}

}  // namespace

int EtcdCluster::Leader() const {
  SoupSession* session = soup_session_new_with_options("timeout", 1U, nullptr);
  std::vector<std::string> ids(endpoints_.size());
  std::string leader;
  for (std::size_t m = 0; m < endpoints_.size(); ++m) {
    std::string said;
    if (pids_[m] > 0 && MemberStatus(session, endpoints_[m], &ids[m], &said)) {
      leader = said;
    }
  }
  g_object_unref(session);
  for (std::size_t m = 0; m < ids.size(); ++m) {
    if (!leader.empty() && ids[m] == leader) {
      return static_cast<int>(m);
    }
  }
  return -1;
}

void EtcdCluster::Pause(int member) { kill(pids_[static_cast<std::size_t>(member)], SIGSTOP); }

void EtcdCluster::Resume(int member) { kill(pids_[static_cast<std::size_t>(member)], SIGCONT); }

void EtcdCluster::Kill(int member) {
  pid_t& pid = pids_[static_cast<std::size_t>(member)];
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
}

bool EtcdCluster::Restart(int member) {
  Kill(member);
  // The member rejoins with its own data: "new" is ignored once it has some.
  return Spawn(member) &&
         WaitEtcdHealthy(endpoints_[static_cast<std::size_t>(member)], kHealthyWithinMs);
}

void EtcdCluster::ReportLogs() const {
  for (std::size_t m = 0; m < pids_.size(); ++m) {
    gchar* text = nullptr;
    const std::string log =
        root_ + "/" + std::to_string(attempt_) + "-m" + std::to_string(m) + ".log";
    if (g_file_get_contents(log.c_str(), &text, nullptr, nullptr)) {
      const std::string all = text;
      std::fprintf(stderr, "etcd member %zu did not come up; the end of its log:\n%s\n", m,
                   all.substr(all.size() > 2000 ? all.size() - 2000 : 0).c_str());
    }
    g_free(text);
  }
}

void EtcdCluster::StopAll() {
  for (std::size_t m = 0; m < pids_.size(); ++m) {
    if (pids_[m] > 0) {
      kill(pids_[m], SIGCONT);
    }
    Kill(static_cast<int>(m));
  }
}

}  // namespace dravik::testing
