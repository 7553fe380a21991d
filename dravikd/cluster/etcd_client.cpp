/*
 * Turns lease, key and range operations into JSON request bodies spliced together as text, posts
 * them through Call, and reads the answers with small accessors that take a missing member as
 * zero, false or empty. Create must come first, because it checks the endpoints and opens the HTTP
 * session that Call uses. The conditional writes all go through Txn, so etcd does the check and
 * the change as one step. A false return means the operation could not be completed or its answer
 * not understood; a condition that did not hold is a true return with the out flag false.
 */
#include "dravikd/cluster/etcd_client.h"

#include <glib.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdlib>

#include "common/json_input.h"

namespace dravik::daemon::cluster {
namespace {

// A range of every line of a large fleet, base64-encoded, stays well below.
constexpr std::size_t kMaxResponseBytes = std::size_t{16} << 20;

// The base64 alphabet has no quote or backslash, so the result can be spliced into the JSON bodies
// below without escaping, whatever bytes a key or value holds.
std::string Base64(const std::string& text) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
  std::string out = encoded;
  g_free(encoded);
  return out;
}

// The decoded length is passed on explicitly, so zero bytes inside a key or value survive.
std::string FromBase64(const char* text) {
  gsize length = 0;
  guchar* decoded = g_base64_decode(text, &length);
  std::string out(reinterpret_cast<const char*>(decoded), length);
  g_free(decoded);
  return out;
}

// The first key after every key that starts with `prefix`: etcd's range end.
std::string PrefixEnd(std::string prefix) {
  // Raises the last byte that can still grow and drops the 0xFF bytes after it: "lines/" becomes
  // "lines0", since '/' is 0x2F and '0' is 0x30, and "a" followed by 0xFF becomes "b".
  while (!prefix.empty()) {
    // Read as unsigned, because a signed char would never compare equal to 0xFF.
    auto& last = reinterpret_cast<unsigned char&>(prefix.back());
    if (last < 0xFF) {
      ++last;
      return prefix;
    }
    prefix.pop_back();
  }
  // Nothing was left to raise, so the range has no upper bound: etcd takes a range end of one zero
  // byte as "every key from the start key on". The length is given because the literal "\0" alone
  // would make an empty string.
  std::string every_key(1, '\0');
  return every_key;
}

// The returned object is borrowed from the parsed tree and is valid only while the root node
// lives. Null stands for both "absent" and "not an object".
JsonObject* Member(JsonObject* object, const char* name) {
  if (object == nullptr || !json_object_has_member(object, name)) {
    return nullptr;
  }
  JsonNode* node = json_object_get_member(object, name);
  return JSON_NODE_HOLDS_OBJECT(node) ? json_node_get_object(node) : nullptr;
}

// An int64 member, which the gateway writes as a string; 0 when absent.
std::int64_t Int64(JsonObject* object, const char* name) {
  // A null object is accepted so that a lookup can be chained onto Member, as Revision does with
  // the header.
  if (object == nullptr || !json_object_has_member(object, name)) {
    return 0;
  }
  JsonNode* node = json_object_get_member(object, name);
  if (!JSON_NODE_HOLDS_VALUE(node)) {
    return 0;
  }
  // Text without a leading number reads as 0, the same as an absent member, so callers that need a
  // value test for 0.
  if (json_node_get_value_type(node) == G_TYPE_STRING) {
    return std::strtoll(json_node_get_string(node), nullptr, 10);
  }
  return json_node_get_value_type(node) == G_TYPE_INT64 ? json_node_get_int(node) : 0;
}

bool Bool(JsonObject* object, const char* name) {
  if (object == nullptr || !json_object_has_member(object, name)) {
    return false;  // the gateway leaves out a false
  }
  JsonNode* node = json_object_get_member(object, name);
  return JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == G_TYPE_BOOLEAN &&
         json_node_get_boolean(node) != FALSE;
}

std::string String(JsonObject* object, const char* name) {
  if (object == nullptr || !json_object_has_member(object, name)) {
    return "";
  }
  JsonNode* node = json_object_get_member(object, name);
  return JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == G_TYPE_STRING
             ? json_node_get_string(node)
             : "";
}

// The request bodies, each shape in one place. Keys and values arrive
// base64-encoded; 64-bit numbers go as JSON strings, as the gateway writes
// them.

// {"key","value","lease"}: kv/put's body, and a put inside a transaction.
std::string PutFields(const std::string& key64, const std::string& value64, std::int64_t lease) {
  // With the key "a", the value "b" and lease 7 this gives
  // {"key":"YQ==","value":"Yg==","lease":"7"}. Lease 0 attaches the key to no lease.
  return R"({"key":")" + key64 + R"(","value":")" + value64 + R"(","lease":")" +
         std::to_string(lease) + "\"}";
}

// A transaction's compare: `key64` was never created (it is absent).
std::string AbsentCompare(const std::string& key64) {
  // etcd reports create revision 0 for a key that does not exist now, so a deleted key passes as
  // well and can be created again. The compare names no operator, which etcd takes as "equal".
  return R"({"target":"CREATE","key":")" + key64 + R"(","create_revision":"0"})";
}

// A transaction's compare: `key64` holds `value64`.
std::string ValueCompare(const std::string& key64, const std::string& value64) {
  return R"({"target":"VALUE","key":")" + key64 + R"(","value":")" + value64 + "\"}";
}

std::string PutRequest(const std::string& key64, const std::string& value64, std::int64_t lease) {
  return R"({"request_put":)" + PutFields(key64, value64, lease) + "}";
}

std::string DeleteRequest(const std::string& key64) {
  return R"({"request_delete_range":{"key":")" + key64 + "\"}}";
}

// kv/range's body: every key that starts with `prefix`; with `count_only`
// their number and the store's revision, without them.
std::string RangeBody(const std::string& prefix, bool count_only) {
  return R"({"key":")" + Base64(prefix) + R"(","range_end":")" + Base64(PrefixEnd(prefix)) +
         (count_only ? R"(","count_only":true})" : "\"}");
}

// kv/txn's body: every compare must hold for the success requests to run.
std::string TxnBody(const std::string& compares, const std::string& successes) {
  return R"({"compare":[)" + compares + R"(],"success":[)" + successes + "]}";
}

// Parses an answer; null with *error when it is not a JSON object.
common::JsonNodePtr ParseAnswer(const std::string& text, std::string* error) {
  common::JsonNodePtr root = common::ParseJsonText(text, "etcd's answer", error, kMaxResponseBytes);
  // Callers pass the root straight to json_node_get_object, so an array or a bare value has to be
  // turned away here.
  if (root && !JSON_NODE_HOLDS_OBJECT(root.get())) {
    *error = "etcd's answer is not a JSON object";
    return nullptr;
  }
  return root;
}

}  // namespace

// Keeps libsoup's types out of the header. The pointer stays null until Create fills it, hence the
// test before the release.
struct EtcdClient::Session {
  SoupSession* soup = nullptr;
  ~Session() {
    if (soup != nullptr) {
      g_object_unref(soup);
    }
  }
};

EtcdClient::EtcdClient(EtcdOptions options)
    : options_(std::move(options)), session_(std::make_unique<Session>()) {}

// Defined here rather than in the header because unique_ptr needs the complete Session type to
// delete it.
EtcdClient::~EtcdClient() = default;

std::unique_ptr<EtcdClient> EtcdClient::Create(const EtcdOptions& options, std::string* error) {
  if (options.endpoints.empty()) {
    *error = "no etcd endpoint";
    return nullptr;
  }
  // Only the form of the URLs is checked and nothing is contacted, so a client can be created
  // while etcd is down. The first bad endpoint fails the whole list.
  for (const std::string& endpoint : options.endpoints) {
    GUri* uri = g_uri_parse(endpoint.c_str(), G_URI_FLAGS_NONE, nullptr);
    // Worked out before the unref below, since the host and scheme strings belong to the parsed
    // URI.
    const bool ok = uri != nullptr && g_uri_get_host(uri) != nullptr &&
                    *g_uri_get_host(uri) != '\0' &&
                    (g_strcmp0(g_uri_get_scheme(uri), "http") == 0 ||
                     g_strcmp0(g_uri_get_scheme(uri), "https") == 0);
    if (uri != nullptr) {
      g_uri_unref(uri);
    }
    if (!ok) {
      *error = "etcd endpoint " + endpoint + ": not an http:// or https:// URL";
      return nullptr;
    }
  }
  // The constructor is private, which rules out make_unique. The timeout given to the session is
  // raised to at least 1 second, because libsoup takes 0 as no timeout.
  std::unique_ptr<EtcdClient> client(new EtcdClient(options));
  // TLS peers are checked against the system's certificate authorities
  // (libsoup's default); no proxy from the environment: etcd is local.
  client->session_->soup = soup_session_new_with_options(
      "timeout", static_cast<guint>(std::max(1, options.timeout_s)), "idle-timeout", 60U,
      "proxy-resolver", nullptr, "user-agent", "dravikd", nullptr);
  return client;
}

// current_ is moved without a lock, so calls on one client must not overlap; the two counters are
// atomic and can be read from other threads. *response is written only on success.
bool EtcdClient::Call(const std::string& path, const std::string& body, std::string* response,
                      std::string* error) {
  std::string failures;
  for (std::size_t tried = 0; tried < options_.endpoints.size(); ++tried) {
    // With three endpoints and current_ at 2, the order is 2, 0, 1.
    const std::size_t at = (current_ + tried) % options_.endpoints.size();
    std::string url = options_.endpoints[at];
    while (!url.empty() && url.back() == '/') {
      url.pop_back();
    }
    url += "/v3/" + path;
    // Counts attempts, not calls: one call that walks through three endpoints adds three here but
    // at most one to failures_.
    requests_.fetch_add(1);
    SoupMessage* message = soup_message_new("POST", url.c_str());
    if (message == nullptr) {
      failures += (failures.empty() ? "" : "; ") + url + ": not a URL";
      continue;
    }
    GBytes* request = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(message, "application/json", request);
    // The message holds its own reference to the body, so this one can go before sending.
    g_bytes_unref(request);
    GError* gerror = nullptr;
    GBytes* answer = soup_session_send_and_read(session_->soup, message, nullptr, &gerror);
    const guint status = soup_message_get_status(message);
    g_object_unref(message);
    if (answer == nullptr) {
      failures += (failures.empty() ? "" : "; ") + options_.endpoints[at] + ": " +
                  (gerror != nullptr ? gerror->message : "no answer");
      g_clear_error(&gerror);
      continue;
    }
    gsize size = 0;
    // An empty answer can come back as a null pointer, which std::string must not be given.
    const auto* data = static_cast<const char*>(g_bytes_get_data(answer, &size));
    std::string text(data != nullptr ? data : "", size);
    g_bytes_unref(answer);
    if (status != SOUP_STATUS_OK) {
      // etcd answered and refused: another endpoint would say the same
      // unless this one lost its quorum, so the next is tried too.
      failures += (failures.empty() ? "" : "; ") + options_.endpoints[at] + ": HTTP " +
                  std::to_string(status) + " " + text.substr(0, 200);
      continue;
    }
    // Later calls start at this endpoint, so a dead one earlier in the list does not cost its
    // timeout every time.
    current_ = at;
    *response = std::move(text);
    return true;
  }
  // Reached only after every endpoint failed. An answer that arrives but cannot be parsed is not
  // counted.
  failures_.fetch_add(1);
  *error = "etcd " + path + ": " + failures;
  return false;
}

bool EtcdClient::Grant(int ttl_s, std::int64_t* lease, std::string* error) {
  std::string text;
  if (!Call("lease/grant", "{\"TTL\":" + std::to_string(ttl_s) + "}", &text, error)) {
    return false;
  }
  const common::JsonNodePtr root = ParseAnswer(text, error);
  if (!root) {
    return false;
  }
  *lease = Int64(json_node_get_object(root.get()), "ID");
  // 0 means "no lease" throughout, so accepting it would create keys that never expire.
  if (*lease == 0) {
    *error = "etcd lease/grant: no lease in the answer";
    return false;
  }
  return true;
}

bool EtcdClient::KeepAlive(std::int64_t lease, std::int64_t* ttl_s, std::string* error) {
  std::string text;
  if (!Call("lease/keepalive", R"({"ID":")" + std::to_string(lease) + "\"}", &text, error)) {
    return false;
  }
  const common::JsonNodePtr root = ParseAnswer(text, error);
  if (!root) {
    return false;
  }
  // The gateway serves this call as a stream and wraps each message in "result", unlike the other
  // answers read here. A TTL missing inside it reads as 0 and still returns true, so
  // ClusterMember::Renew can tell a lost lease, which fences it, from a failed request, which it
  // retries.
  JsonObject* result = Member(json_node_get_object(root.get()), "result");
  if (result == nullptr) {
    *error = "etcd lease/keepalive: no result in the answer";
    return false;
  }
  *ttl_s = Int64(result, "TTL");
  return true;
}

// etcd deletes every key attached to the lease along with it. The answer's text is not looked at;
// the HTTP status decides.
bool EtcdClient::Revoke(std::int64_t lease, std::string* error) {
  std::string text;
  return Call("lease/revoke", R"({"ID":")" + std::to_string(lease) + "\"}", &text, error);
}

bool EtcdClient::Put(const std::string& key, const std::string& value, std::int64_t lease,
                     std::string* error) {
  std::string text;
  return Call("kv/put", PutFields(Base64(key), Base64(value), lease), &text, error);
}

// *succeeded is left untouched when this returns false, so it means something only after a true
// return.
bool EtcdClient::Txn(const std::string& body, bool* succeeded, std::string* error) {
  std::string text;
  if (!Call("kv/txn", body, &text, error)) {
    return false;
  }
  const common::JsonNodePtr root = ParseAnswer(text, error);
  if (!root) {
    return false;
  }
  *succeeded = Bool(json_node_get_object(root.get()), "succeeded");
  return true;
}

bool EtcdClient::CreateIfAbsent(const std::string& key, const std::string& value,
                                std::int64_t lease, bool* created, std::string* error) {
  return CreateAllIfAbsent({key}, value, lease, created, error);
}

bool EtcdClient::CreateAllIfAbsent(const std::vector<std::string>& keys, const std::string& value,
                                   std::int64_t lease, bool* created, std::string* error) {
  std::string compares;
  std::string successes;
  const std::string v = Base64(value);
  // Builds one compare and one put per key, in step. The keys must be distinct, as etcd refuses a
  // transaction that puts the same key twice. An empty list sends no compares, which etcd counts
  // as holding, so *created comes back true.
  for (const std::string& key : keys) {
    const std::string k = Base64(key);
    compares.append(compares.empty() ? "" : ",").append(AbsentCompare(k));
    successes.append(successes.empty() ? "" : ",").append(PutRequest(k, v, lease));
  }
  return Txn(TxnBody(compares, successes), created, error);
}

// Comparing and deleting in one transaction leaves no gap in which another instance could take the
// key and then lose it to this delete. A key that is already gone fails the compare, giving
// *deleted false and a true return.
bool EtcdClient::DeleteIfValue(const std::string& key, const std::string& value, bool* deleted,
                               std::string* error) {
  const std::string k = Base64(key);
  return Txn(TxnBody(ValueCompare(k, Base64(value)), DeleteRequest(k)), deleted, error);
}

bool EtcdClient::Range(const std::string& prefix, std::vector<EtcdKeyValue>* out,
                       std::string* error) {
  std::string text;
  if (!Call("kv/range", RangeBody(prefix, false), &text, error)) {
    return false;
  }
  const common::JsonNodePtr root = ParseAnswer(text, error);
  if (!root) {
    return false;
  }
  // Cleared only once an answer has been parsed, so a failed request leaves the caller's list as
  // it was.
  out->clear();
  JsonObject* object = json_node_get_object(root.get());
  if (!json_object_has_member(object, "kvs")) {
    return true;  // none
  }
  JsonNode* kvs = json_object_get_member(object, "kvs");
  if (!JSON_NODE_HOLDS_ARRAY(kvs)) {
    *error = "etcd kv/range: kvs is not an array";
    return false;
  }
  JsonArray* array = json_node_get_array(kvs);
  const guint n = json_array_get_length(array);
  out->reserve(n);
  for (guint i = 0; i < n; ++i) {
    JsonNode* item = json_array_get_element(array, i);
    if (!JSON_NODE_HOLDS_OBJECT(item)) {
      continue;
    }
    JsonObject* kv = json_node_get_object(item);
    // Members left out of an entry become an empty string or lease 0, so a key stored with an
    // empty value is still listed.
    out->push_back(EtcdKeyValue{FromBase64(String(kv, "key").c_str()),
                                FromBase64(String(kv, "value").c_str()), Int64(kv, "lease")});
  }
  return true;
}

// The revision belongs to the whole store, so a write outside the prefix moves it too. A changed
// number means "look again", not that a key under the prefix changed.
bool EtcdClient::Revision(const std::string& prefix, std::int64_t* revision, std::int64_t* count,
                          std::string* error) {
  std::string text;
  if (!Call("kv/range", RangeBody(prefix, true), &text, error)) {
    return false;
  }
  const common::JsonNodePtr root = ParseAnswer(text, error);
  if (!root) {
    return false;
  }
  JsonObject* object = json_node_get_object(root.get());
  *revision = Int64(Member(object, "header"), "revision");
  *count = Int64(object, "count");
  // etcd's revisions start above 0, so 0 here means the header or its number was missing. The
  // count has no such check: when absent it is 0, meaning no keys.
  if (*revision <= 0) {
    *error = "etcd kv/range: no revision in the answer";
    return false;
  }
  return true;
}

}  // namespace dravik::daemon::cluster
