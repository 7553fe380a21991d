// The cluster as this instance sees it (docs/cluster.md): the
// dravikd_cluster_* families of /metrics and /api/v1/cluster, the ownership
// map the status page draws. Nothing without a "cluster" section.
#pragma once

#include <string>

#include "dravikd/fleet_state.h"
#include "dravikd/http/exposition_writer.h"

namespace dravik::daemon::http {

void WriteClusterMetrics(ExpositionWriter& out, const daemon::ClusterSnapshot& cluster);
// {"enabled": true, "instance": ..., "lease_alive": ..., "members": [...],
//  "owned": [...], "lines": {"LINE": "HOLDER", ...}, "counters": {...}};
// {"enabled": false} without a cluster.
std::string RenderCluster(const daemon::ClusterSnapshot& cluster);

}  // namespace dravik::daemon::http
