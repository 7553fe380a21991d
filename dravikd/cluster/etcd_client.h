// The few etcd v3 calls redundancy needs, through etcd's JSON gateway
// (POST /v3/...) with libsoup, the HTTP library dravikd already serves its
// pages with: a lease (grant, keep alive, revoke), a key created only while
// absent, a key deleted only by its holder, and a range of keys. Calls block
// the calling thread, each bounded by the request timeout per endpoint;
// the endpoints are tried in turn, starting with the last that answered.
//
// Keys and values go base64-encoded, as the gateway wants them; 64-bit
// numbers come back as JSON strings and are read either way.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dravik::daemon::cluster {

struct EtcdOptions {
  std::vector<std::string> endpoints;  // "http://127.0.0.1:2379", https too
  int timeout_s = 1;                   // each request, per endpoint
};

struct EtcdKeyValue {
  std::string key;
  std::string value;
  std::int64_t lease = 0;
};

class EtcdClient {
 public:
  // Fails on an endpoint that is not an http or https URL.
  static std::unique_ptr<EtcdClient> Create(const EtcdOptions& options, std::string* error);
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  bool Grant(int ttl_s, std::int64_t* lease, std::string* error);
  // *ttl_s: what is left of the lease after the renewal; 0 when etcd no
  // longer knows it (it expired).
  bool KeepAlive(std::int64_t lease, std::int64_t* ttl_s, std::string* error);
  bool Revoke(std::int64_t lease, std::string* error);
  // Puts `key` under `lease` (0: none) whatever it held.
  bool Put(const std::string& key, const std::string& value, std::int64_t lease,
           std::string* error);
  // Creates `key` under `lease` only if it does not exist; *created says
  // whether this call made it.
  bool CreateIfAbsent(const std::string& key, const std::string& value, std::int64_t lease,
                      bool* created, std::string* error);
  // Creates every one of `keys` under `lease` in one transaction, only if
  // none of them exists (etcd allows 128 operations in one by default):
  // *created false when any did, and then none was made.
  bool CreateAllIfAbsent(const std::vector<std::string>& keys, const std::string& value,
                         std::int64_t lease, bool* created, std::string* error);
  // Deletes `key` only while it holds `value`; *deleted says whether it did.
  bool DeleteIfValue(const std::string& key, const std::string& value, bool* deleted,
                     std::string* error);
  // Every key that starts with `prefix`, in key order.
  bool Range(const std::string& prefix, std::vector<EtcdKeyValue>* out, std::string* error);
  // The store's revision and how many keys start with `prefix`, without
  // their values (count_only): the cheap question "did anything change?".
  bool Revision(const std::string& prefix, std::int64_t* revision, std::int64_t* count,
                std::string* error);

  // Requests sent and requests that no endpoint answered.
  [[nodiscard]] std::uint64_t requests() const { return requests_.load(); }
  [[nodiscard]] std::uint64_t failures() const { return failures_.load(); }

 private:
  struct Session;
  explicit EtcdClient(EtcdOptions options);
  // POSTs `body` to /v3/`path`; *response holds the answer's JSON text.
  bool Call(const std::string& path, const std::string& body, std::string* response,
            std::string* error);
  // A kv/txn of `body`; *succeeded: whether its compares held (and its
  // requests ran).
  bool Txn(const std::string& body, bool* succeeded, std::string* error);

  EtcdOptions options_;
  std::unique_ptr<Session> session_;
  std::size_t current_ = 0;  // the endpoint that answered last
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> failures_{0};
};

}  // namespace dravik::daemon::cluster
