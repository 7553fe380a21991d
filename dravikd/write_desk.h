// Where writes arrive from their sources (MQTT, HTTP) and where they end.
// A write is planned at once (PlanWrite): a refusal, a device backing off or
// a full queue is answered at once; anything else joins the device's queue
// (write_queue.h) and its line carries it out between two exchanges. Every
// outcome, whichever thread ends it, goes through Finish: counted by point
// and status, kept among the device's recent writes, audited, logged with
// journal fields and answered to its source.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dravikd/fleet.h"
#include "dravikd/fleet_state.h"
#include "dravikd/write_audit.h"
#include "dravikd/write_command.h"
#include "dravikd/write_queue.h"

namespace dravik::daemon {

class WriteDesk {
 public:
  explicit WriteDesk(WriteAudit* audit) : audit_(audit) {}

  struct Device {
    std::shared_ptr<const DeviceSpec> settings;  // shared with the device's poller
    std::shared_ptr<DeviceRecord> record;
  };
  // At the start and at each reload's swap: the devices this instance
  // polls and the fleet's "writes" settings. Rate limits outlive a reload.
  void SetDevices(std::vector<Device> devices, const WritesSpec& settings);

  // At a stop: every write from now on ends "stopping" at once.
  void Close();

  // From any thread. `reply` is called exactly once, from this thread (a
  // refusal) or from the device's line.
  void Submit(const std::string& device, const std::string& point, const WriteCommand& command,
              const std::string& source, const WriteReply& reply);
  // A command its source refuses before it is planned (unreadable, too
  // old): ended through Finish all the same.
  void Refuse(const std::string& device, const std::string& point, const WriteCommand& command,
              const std::string& source, WriteStatus status, const std::string& reason,
              const WriteReply& reply);
  // The layout of a writable point (for reading a bare MQTT payload), or
  // nothing.
  [[nodiscard]] std::optional<common::ValueLayout> WritableLayout(const std::string& device,
                                                                  const std::string& point) const;
  [[nodiscard]] WritesSpec settings() const;

  // An outcome's end: counts, recent writes, audit, log, reply.
  void Finish(const WriteOutcome& outcome, DeviceRecord* record, const WriteReply& reply) const;

 private:
  WriteAudit* audit_;
  mutable std::mutex mutex_;
  WritesSpec settings_;
  bool closed_ = false;
  std::map<std::string, Device> devices_;
  // Each point's last accepted write (steady clock seconds), by device and point.
  std::map<std::pair<std::string, std::string>, double> last_write_;
};

// Steady clock seconds, the clock of rate limits and of a queued write's bound.
double WriteClockNow();

}  // namespace dravik::daemon
