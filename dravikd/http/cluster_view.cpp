/*
 * Renders one cluster snapshot in two forms, metric families for a scrape and a JSON object for
 * the API. Both test the enabled flag first: without a cluster the metrics add nothing, while the
 * JSON still says so. Both take their counters from one shared table, so an entry added there
 * shows up in each. The snapshot is only read, and must not change during a call.
 */
#include "dravikd/http/cluster_view.h"

#include <json-glib/json-glib.h>

#include <memory>
#include <utility>
#include <vector>

#include "common/json_output.h"

namespace dravik::daemon::http {
namespace {

// The strings are literals and the value is a copy, so a list of these does not depend on the
// snapshot it was made from.
struct ClusterCounter {
  const char* name;
  std::uint64_t value;
  const char* help;
};

// The counters in one list: /metrics and the API name the same ones.
std::vector<ClusterCounter> Counters(const daemon::ClusterSnapshot& c) {
  // Names are bare stems: "takeovers" is the JSON member as it stands and becomes
  // dravikd_cluster_takeovers_total in the metrics. Renaming one changes both outputs for their
  // readers.
  return {
      {"lease_grants", c.lease_grants, "Leases granted to this instance (1 + one per lease lost)"},
      {"lease_renewals", c.lease_renewals, "Renewals of the lease etcd answered"},
      {"lease_failures", c.lease_failures, "Renewals (and joins) no etcd endpoint answered"},
      {"leases_lost", c.leases_lost, "Times etcd answered that the lease had ended"},
      {"takeovers", c.takeovers, "Line keys this instance took"},
      {"handovers", c.handovers, "Line keys this instance let go for another member"},
      {"etcd_requests", c.etcd_requests, "Requests sent to etcd"},
      {"etcd_failures", c.etcd_failures, "Requests to etcd that no endpoint answered"},
  };
}

}  // namespace

void WriteClusterMetrics(ExpositionWriter& out, const daemon::ClusterSnapshot& cluster) {
  if (!cluster.enabled) {
    return;
  }
  // The family is declared before its sample because the Prometheus text format wants a metric's
  // type ahead of its values. Each sample carries the instance label, which keeps members apart
  // when several are scraped.
  const auto gauge = [&](const char* name, const char* help, double value) {
    out.Family(name, "gauge", help);
    out.Sample(name, {{"instance", cluster.instance}}, value);
  };
  gauge("dravikd_cluster_lease_alive",
        "1 while this instance's lease is known alive (0: fenced, no line polls)",
        cluster.lease_alive ? 1.0 : 0.0);
  gauge("dravikd_cluster_members", "Live members of the cluster, as etcd lists them",
        static_cast<double>(cluster.members.size()));
  gauge("dravikd_cluster_owned_lines", "Lines whose key this instance holds and polls",
        static_cast<double>(cluster.owned.size()));
  gauge("dravikd_cluster_held_lines", "Lines whose key any member holds",
        static_cast<double>(cluster.holders.size()));
  for (const ClusterCounter& c : Counters(cluster)) {
    const std::string family = std::string("dravikd_cluster_") + c.name + "_total";
    out.Family(family, "counter", c.help);
    out.Sample(family, std::vector<Label>{{"instance", cluster.instance}}, c.value);
  }
}

std::string RenderCluster(const daemon::ClusterSnapshot& cluster) {
  // The builder is a GObject; the owner drops its reference on every way out, and b only borrows
  // it.
  std::unique_ptr<JsonBuilder, decltype(&g_object_unref)> owner(json_builder_new(), g_object_unref);
  JsonBuilder* b = owner.get();
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "enabled");
  json_builder_add_boolean_value(b, cluster.enabled ? TRUE : FALSE);
  if (cluster.enabled) {
    json_builder_set_member_name(b, "instance");
    json_builder_add_string_value(b, cluster.instance.c_str());
    json_builder_set_member_name(b, "lease_alive");
    json_builder_add_boolean_value(b, cluster.lease_alive ? TRUE : FALSE);
    // An empty list still writes its member with an empty array, so clients need not test for a
    // missing one.
    const auto names = [&](const char* member, const std::vector<std::string>& list) {
      json_builder_set_member_name(b, member);
      json_builder_begin_array(b);
      for (const std::string& n : list) {
        json_builder_add_string_value(b, n.c_str());
      }
      json_builder_end_array(b);
    };
    names("members", cluster.members);
    names("owned", cluster.owned);
    json_builder_set_member_name(b, "lines");
    json_builder_begin_object(b);
    for (const auto& [line, holder] : cluster.holders) {
      // The builder keeps state between calls: inside an object, each value must directly follow
      // the name it belongs to.
      json_builder_set_member_name(b, line.c_str());
      json_builder_add_string_value(b, holder.c_str());
    }
    json_builder_end_object(b);
    json_builder_set_member_name(b, "counters");
    json_builder_begin_object(b);
    for (const ClusterCounter& c : Counters(cluster)) {
      json_builder_set_member_name(b, c.name);
      // JSON-GLib integers are signed 64-bit; counts up to 2^63 - 1 keep their value in the cast.
      json_builder_add_int_value(b, static_cast<gint64>(c.value));
    }
    json_builder_end_object(b);
  }
  json_builder_end_object(b);
  // The tree is complete only once every object and array opened above is closed. The root
  // returned belongs to the caller, so it is released here, after the text has been made from it.
  JsonNode* root = json_builder_get_root(b);
  std::string text = common::JsonText(root);
  json_node_unref(root);
  return text;
}

}  // namespace dravik::daemon::http
