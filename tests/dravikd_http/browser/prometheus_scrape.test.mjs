// dravikd's /metrics scraped by a real Prometheus server every second, while
// faults and new values are set in the simulators through their control
// channels: Prometheus must read back the values and the failures by name,
// and after the fault the next values must be right again.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, test } from "node:test";

import {
  cleanup, paths, run, startDravikd, startPrometheus, startSim, tempDir, waitFor, writeFleet,
} from "./harness.mjs";

after(cleanup);

function device(name, port, points) {
  return { name, tcp: `127.0.0.1:${port}`, interval_ms: 200, timeout_ms: 300, points };
}

// The single value of an instant query, or undefined while there is none.
async function one(prometheus, expr) {
  const result = await prometheus.query(expr);
  return result.length === 1 ? result[0].value : undefined;
}

test("Prometheus reads values and failures by status name, before and after a fault", async () => {
  const dir = tempDir("dravikd-scrape");
  const boilerSim = await startSim(["--holding", "0=215,1013"]);
  const pumpSim = await startSim(["--holding", "10=1450"]);
  // A device that never answers, from the start.
  const deadSim = await startSim(["--fault", "drop"]);
  const fleet = writeFleet(dir, {
    backoff: { after: 1000 },
    devices: [
      device("boiler", boilerSim.port, [
        { name: "temperature", unit: "celsius", address: 0, scale: 0.1 },
        { name: "pressure", unit: "hPa", address: 1 },
      ]),
      device("pump", pumpSim.port, [{ name: "speed", unit: "rpm", address: 10 }]),
      device("dead", deadSim.port, [{ name: "level", address: 0 }]),
    ],
  });
  const dravikd = await startDravikd(fleet);
  // Before any poll has ended, every device's up gauge is there, and 0.
  const first = await (await fetch(`${dravikd.url}metrics`)).text();
  for (const name of ["boiler", "pump", "dead"]) {
    assert.match(first, new RegExp(`^dravikd_device_up\\{device="${name}",line="[^"]+"\\} [01]$`, "m"));
  }
  const target = new URL(dravikd.url).host;
  const prometheus = await startPrometheus({ dravikd: { target } });

  // The live exposition passes promtool too, not only the unit tests' fixture.
  const body = await (await fetch(`${dravikd.url}metrics`)).text();
  const lint = await run(paths.promtool, ["check", "metrics"], body);
  assert.equal(lint.code, 0, lint.output);
  assert.equal(lint.output.trim(), "", lint.output);

  await waitFor("the target to be up", async () =>
    (await one(prometheus, 'up{job="dravikd"}')) === 1);
  await waitFor("boiler's temperature in Prometheus", async () =>
    (await one(prometheus, 'dravikd_point_value{device="boiler",point="temperature"}')) === 21.5);
  assert.equal(await one(prometheus,
    'dravikd_point_value{device="pump",point="speed",unit="rpm"}'), 1450);
  assert.equal(await one(prometheus, "dravikd_fleet_devices"), 3);

  // The shipped alert rules' expressions, as Prometheus evaluates them on
  // this dravikd: the device dead since the start is down (its "for" is the
  // rule's own business, tested with promtool), the others are not.
  const rules = fs.readFileSync(path.join(process.env.DRAVIKD_DOCS, "dravikd-alerts.yml"), "utf8");
  const expr = (alert) => {
    const block = rules.split(/- alert: /).find((b) => b.startsWith(alert));
    return block.match(/expr: >-\n([\s\S]*?)\n\s+for:/)?.[1] ??
      block.match(/expr: (.*)\n/)[1];
  };
  await waitFor("the dead device down by the alert's expression", async () => {
    const down = await prometheus.query(expr("DravikDeviceDown"));
    return down.length === 1 && down[0].metric.device === "dead";
  });
  assert.equal(await one(prometheus, 'dravikd_device_up{device="boiler"}'), 1);
  assert.equal(await one(prometheus, 'dravikd_device_up{device="dead"}'), 0);
  assert.deepEqual(await prometheus.query(expr("DravikReloadRefused")), []);
  assert.deepEqual(await prometheus.query(expr("DravikLineSaturated")), []);
  assert.deepEqual(await prometheus.query(expr("DravikEventLoopHeld")), []);

  // The pump refuses every read with exception 2.
  await pumpSim.command("fault exception:2,fn=3");
  await waitFor("the pump's failures by status name", async () =>
    (await one(prometheus,
      'dravikd_device_request_failures_total{device="pump",status="device exception"}')) >= 2);
  await waitFor("the pump's exceptions by code", async () =>
    (await one(prometheus,
      'dravikd_device_exceptions_total{device="pump",code="2",name="illegal data address"}')) >= 2);
  await waitFor("the pump failing", async () =>
    (await one(prometheus, 'dravikd_device_state{device="pump",state="failing"}')) === 1);
  // Its value is dropped, so Prometheus marks the series stale instead of
  // showing 1450 for ever; when it was last read stays. The boiler is
  // untouched and keeps its cadence.
  await waitFor("the pump's value gone stale", async () =>
    (await one(prometheus, 'dravikd_point_value{device="pump",point="speed"}')) === undefined);
  assert.ok((await one(prometheus,
    'dravikd_point_read_timestamp_seconds{device="pump",point="speed"}')) > 0);
  assert.equal(await one(prometheus, 'dravikd_device_up{device="pump"}'), 0);
  assert.equal(await one(prometheus,
    'dravikd_device_request_failures_total{device="boiler"}'), undefined);

  // A new value on the boiler while the pump fails, then the pump back: the
  // next exchanges are right.
  await boilerSim.command("holding 0=230");
  await waitFor("the boiler's new temperature", async () =>
    (await one(prometheus, 'dravikd_point_value{device="boiler",point="temperature"}')) === 23);
  await pumpSim.command("clear-faults");
  await pumpSim.command("holding 10=1500");
  await waitFor("the pump back with its new speed", async () =>
    (await one(prometheus, 'dravikd_point_value{device="pump",point="speed"}')) === 1500 &&
    (await one(prometheus, 'dravikd_device_state{device="pump",state="ok"}')) === 1 &&
    (await one(prometheus, 'dravikd_device_up{device="pump"}')) === 1);
  const polls = await one(prometheus, 'dravikd_device_poll_successes_total{device="boiler"}');
  assert.ok(polls >= 5, `boiler polls ${polls}`);
  await dravikd.stop();
});

test("Prometheus scrapes with the token and is refused without it", async () => {
  const dir = tempDir("dravikd-scrape-auth");
  const sim = await startSim(["--holding", "0=42"]);
  const token = path.join(dir, "token");
  fs.writeFileSync(token, "0p3n-s3sam3\n", { mode: 0o600 });
  const fleet = writeFleet(dir, {
    http: { listen: "127.0.0.1:0", auth: "token", credential_file: "token" },
    devices: [device("meter", sim.port, [{ name: "energy", unit: "kWh", address: 0 }])],
  });
  const dravikd = await startDravikd(fleet, []);
  const listen = new URL(dravikd.url).host;
  const prometheus = await startPrometheus({
    "with-token": {
      target: listen,
      extra: ["    authorization:", "      type: Bearer", `      credentials_file: ${token}`],
    },
    "without-token": { target: listen },
    "wrong-token": {
      target: listen,
      extra: ["    authorization:", "      type: Bearer", "      credentials: not-the-token"],
    },
  });
  await waitFor("the scrape with the token to read the meter", async () =>
    (await one(prometheus, 'dravikd_point_value{job="with-token",device="meter"}')) === 42);
  await waitFor("both refused scrapes to have run", async () => {
    const targets = await prometheus.targets();
    const refused = targets.filter((t) => t.labels.job !== "with-token");
    return refused.length === 2 && refused.every((t) => t.health === "down");
  });
  for (const target of (await prometheus.targets()).filter((t) => t.labels.job !== "with-token")) {
    assert.match(target.lastError, /401/, target.lastError);
  }
  assert.equal(await one(prometheus, 'up{job="without-token"}'), 0);
  assert.equal(await one(prometheus, 'up{job="wrong-token"}'), 0);
  assert.equal(await one(prometheus, 'up{job="with-token"}'), 1);
  // Refusals leave the server serving the next scrape.
  const before = await one(prometheus, 'dravikd_device_polls_total{job="with-token"}');
  await waitFor("a later scrape with the token", async () =>
    (await one(prometheus, 'dravikd_device_polls_total{job="with-token"}')) > before);
  // Nothing of the credential reaches the log.
  assert.ok(!dravikd.log.join("\n").includes("0p3n-s3sam3"), dravikd.log.join("\n"));
  await dravikd.stop();
});
