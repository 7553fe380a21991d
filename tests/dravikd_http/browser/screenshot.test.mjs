// The pictures of the status page that docs/ shows, taken (into the folder
// DRAVIKD_PICTURES names: the build folder under ctest) while the README's fleet
// demo (scripts/fleet-demo.sh: four simulated meters, one silent, and a
// broker) runs, so that they always show what the page really looks like
// against that fleet. The demo itself must still end well.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { after, test } from "node:test";

import { cleanup, launchBrowser, waitFor, withTimeout } from "./harness.mjs";

after(cleanup);

const pictures = process.env.DRAVIKD_PICTURES;
const demo = process.env.DRAVIKD_DEMO;
const buildDir = process.env.DRAVIKD_BUILD_DIR;

test("screenshots of the status page against the README's fleet demo", async () => {
  assert.ok(pictures && demo && buildDir, "DRAVIKD_PICTURES, DRAVIKD_DEMO and DRAVIKD_BUILD_DIR: run through ctest");
  const child = spawn("sh", [demo, "--no-build", "--build-dir", buildDir, "--seconds", "20"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stderr.on("data", (d) => (output += d));
  const exited = once(child, "exit");
  after(() => child.exitCode === null && child.kill("SIGTERM"));
  const url = await withTimeout(new Promise((resolve) => {
    readline.createInterface({ input: child.stdout }).on("line", (line) => {
      output += `${line}\n`;
      const m = line.match(/^\(status page: (http:\/\/\S+\/),/);
      if (m) resolve(m[1]);
    });
  }), 60000, "the demo's status page address");

  const browser = await launchBrowser();
  for (const [name, viewport, fullPage] of [
    ["dravikd-status.png", { width: 1280, height: 900 }, true],
    ["dravikd-status-phone.png", { width: 390, height: 844 }, false],
  ]) {
    const page = await browser.newPage({ viewport, deviceScaleFactor: 1 });
    const errors = [];
    page.on("pageerror", (error) => errors.push(error.message));
    page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
    await page.goto(url);
    await waitFor("the demo's four meters", async () =>
      (await page.locator("#devices tbody tr").count()) === 4);
    await waitFor("the silent meter failing by name", async () =>
      (await page.locator('#devices tr[data-device="meter-4"] .last-status').textContent()) ===
        "receive timeout");
    await waitFor("a few values in each plot", async () => page.evaluate(() =>
      [...document.querySelectorAll('.card[data-point^="meter-1/"] canvas')].every((c) => {
        const chart = window.Chart.getChart(c);
        return chart && chart.data.datasets[0].data.length >= 3;
      })), { timeout: 15000 });
    const file = path.join(pictures, name);
    await page.screenshot({ path: file, fullPage });
    assert.ok(fs.statSync(file).size > 10000, `${file} is suspiciously small`);
    assert.deepEqual(errors, []);
    await page.close();
  }
  const [code] = await exited;
  assert.equal(code, 0, output);
});
