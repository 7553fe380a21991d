// The status page in headless Chromium against dravikd and its simulators:
// every device in the table, a fault turning a device to failing with the
// status name, a new value in the page and in its plot without a reload, the
// device back after the fault, a phone-sized screen, and not one console
// error throughout. Basic authentication: refused without the credential.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, test } from "node:test";

import {
  cleanup, launchBrowser, startDravikd, startSim, tempDir, waitFor, writeFleet,
} from "./harness.mjs";

after(cleanup);

// Every console error and uncaught exception of the page.
function watchErrors(page) {
  const errors = [];
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => errors.push(`page: ${error.message}`));
  page.on("requestfailed", (request) => {
    // The event stream is cut when the page closes; anything else is a fault.
    if (!request.url().endsWith("/api/v1/events")) {
      errors.push(`request failed: ${request.url()} ${request.failure()?.errorText}`);
    }
  });
  return errors;
}

const row = (page, name) => page.locator(`#devices tr[data-device="${name}"]`);

// The last point of a point's plot, read from the chart itself, and the
// range its y axis was last drawn with (which only a redraw changes).
async function lastPlotted(page, key) {
  return page.evaluate((k) => {
    const canvas = document.querySelector(`.card[data-point="${CSS.escape(k)}"] canvas`);
    const chart = canvas && window.Chart.getChart(canvas);
    const data = chart ? chart.data.datasets[0].data : [];
    if (!data.length) return null;
    return { y: data[data.length - 1].y, n: data.length, min: chart.scales.y.min,
      max: chart.scales.y.max };
  }, key);
}

// The plot's last point is `value` and its drawn axis takes it in.
async function plotted(page, key, value) {
  const last = await lastPlotted(page, key);
  return last !== null && last.y === value && last.min <= value && value <= last.max;
}

test("the live page follows faults and values without a reload", async () => {
  const dir = tempDir("dravikd-page");
  const boilerSim = await startSim(["--holding", "0=215,1013"]);
  const pumpSim = await startSim(["--holding", "10=1450"]);
  const meterSim = await startSim(["--input", "0=0,1200"]);
  const fleet = writeFleet(dir, {
    backoff: { after: 1000 },
    devices: [
      { name: "boiler", tcp: `127.0.0.1:${boilerSim.port}`, interval_ms: 250, timeout_ms: 300,
        points: [{ name: "temperature", unit: "°C", address: 0, scale: 0.1 },
          { name: "pressure", unit: "hPa", address: 1 }] },
      { name: "pump", tcp: `127.0.0.1:${pumpSim.port}`, interval_ms: 250, timeout_ms: 300,
        points: [{ name: "speed", unit: "rpm", address: 10 }] },
      { name: "meter", tcp: `127.0.0.1:${meterSim.port}`, interval_ms: 250, timeout_ms: 300,
        points: [{ name: "energy", unit: "kWh", kind: "input", address: 0, type: "u32" }] },
    ],
  });
  const dravikd = await startDravikd(fleet);
  const browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const errors = watchErrors(page);
  let navigations = 0;
  page.on("framenavigated", (frame) => {
    if (frame === page.mainFrame()) navigations += 1;
  });
  await page.goto(dravikd.url);

  // Every device of the fleet, each ok.
  for (const name of ["boiler", "pump", "meter"]) {
    await waitFor(`${name} ok in the table`, async () =>
      (await row(page, name).locator(".state").textContent()) === "ok");
  }
  assert.equal(await page.locator("#devices tbody tr").count(), 3);
  assert.equal(await page.locator("#lines tbody tr").count(), 3);
  await waitFor("the boiler's temperature", async () =>
    (await page.locator('.card[data-point="boiler/temperature"] .value').textContent()) === "21.5");
  assert.equal(await page.locator('.card[data-point="meter/energy"] .value').textContent(), "1200");

  // A fault on the pump: failing, with the status's name.
  await pumpSim.command("fault exception:2,fn=3");
  await waitFor("the pump failing with its status name", async () =>
    (await row(page, "pump").locator(".state").textContent()) === "failing" &&
    (await row(page, "pump").locator(".last-status").textContent()) === "device exception");
  assert.match(await row(page, "pump").locator(".errors").textContent(),
    /device exception ×\d+ \(exception 2 illegal data address ×\d+\)/);
  assert.equal(await row(page, "boiler").locator(".state").textContent(), "ok");
  assert.equal(await page.locator('[data-summary="failing"] b').textContent(), "1");

  // A new value in the simulator reaches the card and the plot.
  const before = await lastPlotted(page, "boiler/temperature");
  assert.equal(before.y, 21.5);
  await boilerSim.command("holding 0=250");
  await waitFor("the new temperature on the card", async () =>
    (await page.locator('.card[data-point="boiler/temperature"] .value').textContent()) === "25");
  await waitFor("the new temperature in the plot", () => plotted(page, "boiler/temperature", 25));
  assert.ok((await lastPlotted(page, "boiler/temperature")).n > before.n);

  // The fault cleared: the pump's next polls are good again, on the page too.
  await pumpSim.command("clear-faults");
  await pumpSim.command("holding 10=1500");
  await waitFor("the pump ok again with its new speed", async () =>
    (await row(page, "pump").locator(".state").textContent()) === "ok" &&
    (await page.locator('.card[data-point="pump/speed"] .value').textContent()) === "1500");
  await waitFor("the pump's new speed in the plot", () => plotted(page, "pump/speed", 1500));
  assert.equal(navigations, 1, "the page reloaded");
  assert.equal(await page.locator("#link").getAttribute("data-live"), "live");

  // On a phone: nothing wider than the screen, rows read as labelled blocks.
  await page.setViewportSize({ width: 390, height: 844 });
  await waitFor("the phone layout", async () => page.evaluate(() =>
    document.documentElement.scrollWidth <= window.innerWidth &&
    getComputedStyle(document.querySelector("#devices thead")).display === "none"));
  const label = await row(page, "pump").locator("td").nth(2).evaluate((td) =>
    getComputedStyle(td, "::before").content);
  assert.equal(label, '"State"');

  assert.deepEqual(errors, []);
  await page.close();
  await dravikd.stop();
});

test("basic authentication: refused without the credential, the page works with it", async () => {
  const dir = tempDir("dravikd-page-auth");
  const sim = await startSim(["--holding", "0=7"]);
  fs.writeFileSync(path.join(dir, "basic"), "operator:s3cret-pl4nt\n", { mode: 0o600 });
  const fleet = writeFleet(dir, {
    http: { listen: "127.0.0.1:0", auth: "basic", credential_file: "basic" },
    devices: [{ name: "tank", tcp: `127.0.0.1:${sim.port}`, interval_ms: 250,
      points: [{ name: "level", unit: "%", address: 0 }] }],
  });
  const dravikd = await startDravikd(fleet, []);
  const browser = await launchBrowser();

  const refused = await browser.newContext();
  for (const where of ["", "metrics", "api/v1/state", "static/page.js"]) {
    const response = await refused.request.get(`${dravikd.url}${where}`);
    assert.equal(response.status(), 401, where);
    assert.match(response.headers()["www-authenticate"], /^Basic /);
  }
  const wrong = await browser.newContext({
    httpCredentials: { username: "operator", password: "guess" },
  });
  assert.equal((await wrong.request.get(`${dravikd.url}metrics`)).status(), 401);

  const allowed = await browser.newContext({
    httpCredentials: { username: "operator", password: "s3cret-pl4nt" },
  });
  const page = await allowed.newPage();
  const errors = watchErrors(page);
  await page.goto(dravikd.url);
  await waitFor("the tank's level on the authenticated page", async () =>
    (await page.locator('.card[data-point="tank/level"] .value').textContent()) === "7");
  // The live stream runs under the same credential: a change arrives.
  await sim.command("holding 0=9");
  await waitFor("the tank's new level", async () =>
    (await page.locator('.card[data-point="tank/level"] .value').textContent()) === "9");
  assert.deepEqual(errors, []);
  assert.ok(!dravikd.log.join("\n").includes("s3cret-pl4nt"));
  await dravikd.stop();
});

// The first state comes with the page: `curl /` carries it, and a browser
// that never gets the live stream (nor the history) still shows every
// device, the failing one first, and its point greyed with the failure.
test("the page carries the fleet's first state, failing devices first", async () => {
  const dir = tempDir("dravikd-first-state");
  const goodSim = await startSim(["--holding", "0=215"]);
  const deadSim = await startSim(["--fault", "drop"]);
  // A unit that would close the element if it went in as it is.
  const unit = "</script><b>&amp;";
  const fleet = writeFleet(dir, {
    backoff: { after: 1000 },
    devices: [
      { name: "alpha", tcp: `127.0.0.1:${goodSim.port}`, interval_ms: 200, timeout_ms: 300,
        points: [{ name: "temperature", unit, address: 0, scale: 0.1 }] },
      { name: "broken", tcp: `127.0.0.1:${deadSim.port}`, interval_ms: 200, timeout_ms: 300,
        points: [{ name: "level", address: 0 }] },
    ],
  });
  const dravikd = await startDravikd(fleet);
  await waitFor("one device ok, the other failing", async () => {
    const state = await (await fetch(`${dravikd.url}api/v1/state`)).json();
    const states = Object.fromEntries(state.devices.map((d) => [d.name, d.state]));
    return states.alpha === "ok" && states.broken === "failing";
  });

  // What `curl /` gets: the page with the state document inside it.
  const html = await (await fetch(dravikd.url)).text();
  assert.ok(!html.includes(unit), "the unit went into the page unescaped");
  const found = html.match(/<script type="application\/json" id="first-state">([^<]*)<\/script>/);
  assert.ok(found, html.slice(0, 2000));
  const first = JSON.parse(found[1]);
  const alpha = first.devices.find((d) => d.name === "alpha");
  assert.equal(alpha.state, "ok");
  assert.equal(alpha.points[0].unit, unit);
  assert.equal(alpha.points[0].value, 21.5);
  const broken = first.devices.find((d) => d.name === "broken");
  assert.equal(broken.state, "failing");
  assert.match(broken.last_status_name, /^receive /);

  // A browser that never reaches the stream or the history.
  const browser = await launchBrowser();
  const page = await browser.newPage();
  let streamAsked = false;
  await page.route(/\/api\/v1\/(events|history)/, (route) => {
    streamAsked = true;
    return route.abort();
  });
  await page.goto(dravikd.url);
  await waitFor("the tables drawn from the first state", async () =>
    (await page.locator("#devices tbody tr").count()) === 2);
  assert.ok(streamAsked, "the page never asked for its stream");
  assert.deepEqual(await page.locator("#devices tbody tr").evaluateAll(
    (rows) => rows.map((r) => r.dataset.device)), ["broken", "alpha"]);
  assert.equal(await page.locator('#devices tr[data-device="broken"] .last-status').textContent(),
    broken.last_status_name);
  assert.equal(await page.locator("#lines tbody tr").count(), 2);
  assert.equal(await page.locator('[data-summary="failing"] b').textContent(), "1");
  assert.equal(await page.locator('.card[data-point="alpha/temperature"] .value').textContent(),
    "21.5");
  assert.equal(await page.locator('.card[data-point="alpha/temperature"] .unit').textContent(),
    unit);
  assert.ok(await page.locator('.card[data-point="broken/level"]').evaluate(
    (card) => card.classList.contains("stale")));
  await page.close();
  await dravikd.stop();
});

// The devices table as it is: one row per device, every device of the fleet
// (no paging, no filter), the troubled ones first (backing off, failing,
// then not polled yet), the state document's order within each, redrawn in
// place when a device's state changes. The page asks the API for no subset:
// a query string on its own address changes nothing, and its own requests
// carry none.
test("the devices table: every device, troubled first, the document's order within, live", async () => {
  const dir = tempDir("dravikd-page-table");
  const goodSim = await startSim(["--holding", "0=1"]);
  const badSim = await startSim(["--holding", "0=1", "--fault", "exception:2,fn=3"]);
  const flipSim = await startSim(["--holding", "0=1"]);
  const point = [{ name: "v", address: 0 }];
  const good = (name) => ({ name, tcp: `127.0.0.1:${goodSim.port}`, interval_ms: 1000,
    timeout_ms: 300, points: point });
  // 27 good devices named against the fleet's order (ok-27 first), so that
  // neither a sort by name nor one by state alone gives the expected order.
  const oks = Array.from({ length: 27 }, (_, i) => `ok-${String(27 - i).padStart(2, "0")}`);
  const devices = oks.map(good);
  devices.splice(3, 0, { ...good("slow"), interval_ms: 86400000 });  // its slot: hours away
  devices.splice(10, 0, { name: "bad", tcp: `127.0.0.1:${badSim.port}`, interval_ms: 250,
    timeout_ms: 300, points: point });
  devices.splice(20, 0, { name: "flip", tcp: `127.0.0.1:${flipSim.port}`, interval_ms: 3000,
    timeout_ms: 300, points: point });
  // The state document's order, which the table keeps within a state: by
  // line, in the order the lines first appear (the good devices share one,
  // slow among them), and the fleet file's order within a line.
  const documentOrder = [...devices.filter((d) => d.tcp.endsWith(`:${goodSim.port}`)),
    ...devices.filter((d) => !d.tcp.endsWith(`:${goodSim.port}`))].map((d) => d.name);
  const fleet = writeFleet(dir, { backoff: { after: 3 }, devices });
  const dravikd = await startDravikd(fleet);
  const browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const errors = watchErrors(page);
  const asked = [];
  page.on("request", (request) => asked.push(new URL(request.url())));
  // Paging, sorting and filtering words in the page's own address.
  await page.goto(`${dravikd.url}?page=2&per_page=5&sort=name&order=desc&state=ok&q=ok-1`);

  const order = () => page.$$eval("#devices tbody tr", (rows) => rows.map((r) => r.dataset.device));
  const states = () => page.$$eval("#devices tbody tr", (rows) =>
    Object.fromEntries(rows.map((r) => [r.dataset.device, r.querySelector(".state").textContent])));
  const okInOrder = (except = []) =>
    documentOrder.filter((n) => !["bad", "slow", ...except].includes(n));
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

  // Backing off first, then not polled yet, then every good one in the
  // document's order: 30 rows, none left out.
  const first = ["bad", "slow", ...okInOrder()];
  await waitFor("the first order", async () => {
    const s = await states();
    return s.bad === "backoff" && s.slow === "starting" && s.flip === "ok" && s["ok-01"] === "ok" &&
      same(await order(), first);
  });
  assert.equal(await page.locator("#devices tbody tr").count(), 30);
  assert.equal(await page.locator('[data-summary="ok"] b').textContent(), "28");

  // Two failed polls in a row on flip (fewer than backoff.after): failing,
  // between the device backing off and the one not polled yet.
  await flipSim.command("fault exception:2,fn=3,count=2");
  await waitFor("flip failing, second", async () => {
    const s = await states();
    return s.flip === "failing" && same(await order(), ["bad", "flip", "slow",
      ...okInOrder(["flip"])]);
  });
  // Good again: back at its place, without a reload.
  await waitFor("flip ok, at its place", async () =>
    (await states()).flip === "ok" && same(await order(), first));
  assert.equal(await page.locator("#devices tbody tr").count(), 30);

  // The page asked for every device: no query string on any request of its own.
  const own = asked.filter((u) => u.origin === new URL(dravikd.url).origin && u.pathname !== "/");
  assert.ok(own.some((u) => u.pathname === "/api/v1/events"));
  assert.deepEqual(own.filter((u) => u.search !== ""), []);
  assert.deepEqual(errors, []);
  await page.close();
  await dravikd.stop();
});
