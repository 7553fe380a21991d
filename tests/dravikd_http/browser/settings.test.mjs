// The HTTP settings as dravikd takes them: bad "http" sections of a fleet
// file refused with the member's path (exit 3), unsafe ones too, a bad
// --http refused (exit 2), and a credential file others could read refused
// before the first poll, without the secret in the message.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, test } from "node:test";

import { cleanup, paths, run, startSim, tempDir, writeFleet } from "./harness.mjs";

after(cleanup);

const device = (port) => ({ name: "d1", tcp: `127.0.0.1:${port}`, points: [{ name: "p", address: 0 }] });

test("bad http sections are refused with the member's path", async () => {
  const dir = tempDir("dravikd-http-settings");
  const cases = [
    [{ listen: "127.0.0.1" }, "http.listen"],
    [{ listen: "plant.example:9470" }, "http.listen"],
    [{ listen: "127.0.0.1:70000" }, "http.listen"],
    [{ listen: 9470 }, "http.listen"],
    [{ auth: "digest" }, "http.auth"],
    [{ auth: "token" }, "needs a credential file"],
    [{ listen: "0.0.0.0:9470" }, "needs token or basic authentication"],
    [{ listen: "[::]:9470" }, "needs token or basic authentication"],
    [{ update_interval_ms: 10 }, "http.update_interval_ms"],
    [{ enabled: "yes" }, "http.enabled"],
    [{ device_latency_histograms: 1 }, "http.device_latency_histograms"],
    [{ port: 9470 }, "http.port"],
  ];
  for (const [http, expected] of cases) {
    const fleet = writeFleet(dir, { http, devices: [device(1502)] });
    const result = await run(paths.dravikd, ["--check", fleet]);
    assert.equal(result.code, 3, `${JSON.stringify(http)}: ${result.output}`);
    assert.ok(result.output.includes(expected), `${JSON.stringify(http)}: ${result.output}`);
    assert.ok(result.output.includes(fleet), `names the file: ${result.output}`);
  }
  // A good section passes the check.
  const good = writeFleet(dir, {
    http: {
      listen: "127.0.0.1:0", auth: "none", update_interval_ms: 500, device_latency_histograms: true,
    },
    devices: [device(1502)],
  });
  const ok = await run(paths.dravikd, ["--check", good]);
  assert.equal(ok.code, 0, ok.output);
});

test("a bad --http is a usage error", async () => {
  const dir = tempDir("dravikd-http-flag");
  const fleet = writeFleet(dir, { devices: [device(1502)] });
  for (const [flag, expected] of [["127.0.0.1", "HOST:PORT"], ["0.0.0.0:0", "needs token or basic"]]) {
    const result = await run(paths.dravikd, ["--module", paths.module, "--http", flag, fleet]);
    assert.equal(result.code, 2, `${flag}: ${result.output}`);
    assert.ok(result.output.includes(expected), `${flag}: ${result.output}`);
  }
});

test("an unsafe credential file stops dravikd before it polls", async () => {
  const dir = tempDir("dravikd-http-credential");
  const sim = await startSim();
  const secret = path.join(dir, "token");
  fs.writeFileSync(secret, "t0p-s3cr3t\n", { mode: 0o644 });
  fs.chmodSync(secret, 0o644);
  const fleet = writeFleet(dir, {
    http: { listen: "127.0.0.1:0", auth: "token", credential_file: "token" },
    devices: [device(sim.port)],
  });
  const result = await run(paths.dravikd, ["--module", paths.module, fleet]);
  assert.equal(result.code, 3, result.output);
  assert.match(result.output, /0644/);
  assert.ok(result.output.includes(secret), result.output);
  assert.ok(!result.output.includes("t0p-s3cr3t"), result.output);
  // Not one request reached the device.
  const state = JSON.parse((await sim.command("state")).slice(6));
  assert.deepEqual(state.requests, {});
});
