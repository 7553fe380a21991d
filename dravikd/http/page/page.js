// The live status page: the state document comes with the page (the
// "first-state" element) and is drawn at once, then arrives as server-sent
// events (/api/v1/events) and redraws the tables; each point's plot starts
// from its recent history (/api/v1/history) and grows by the values read
// since.
"use strict";

const charts = new Map();   // "device/point" -> {chart, lastTime}
let historySeeded = false;

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (key === "class") node.className = value;
    else if (key.startsWith("data-")) node.setAttribute(key, value);
    else node[key] = value;
  }
  for (const child of children) {
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function ago(time, now) {
  if (time === null || time === undefined) return "never";
  const s = Math.max(0, now - time);
  if (s < 1) return "just now";
  if (s < 90) return `${Math.round(s)} s ago`;
  if (s < 5400) return `${Math.round(s / 60)} min ago`;
  return new Date(time * 1000).toLocaleString();
}

function ms(seconds) {
  if (!seconds) return "–";
  return seconds < 0.01 ? `${(seconds * 1000).toFixed(2)} ms` : `${(seconds * 1000).toFixed(1)} ms`;
}

// "receive timeout ×3, device exception ×1 (exception 2 illegal data address ×1)".
function errorsText(counters) {
  const parts = Object.entries(counters.failures_by_status).map(([name, n]) => `${name} ×${n}`);
  const names = counters.exception_names || {};
  const codes = Object.entries(counters.exceptions_by_code).map(([code, n]) =>
    `exception ${code}${names[code] ? ` ${names[code]}` : ""} ×${n}`);
  if (!parts.length) return "none";
  return codes.length ? `${parts.join(", ")} (${codes.join(", ")})` : parts.join(", ");
}

function row(labels, cells, attrs) {
  const tr = el("tr", attrs);
  cells.forEach((cell, i) => {
    const td = cell instanceof Node ? el("td", {}, cell) : el("td", {}, cell);
    td.setAttribute("data-label", labels[i]);
    tr.append(td);
  });
  return tr;
}

function replaceRows(table, rows) {
  table.tBodies[0].replaceChildren(...rows);
}

function renderHeader(state) {
  const p = state.process;
  const file = (p.fleet_file || "").split("/").pop();
  const parts = [file, p.version ? `version ${p.version}` : ""];
  if (p.shard && p.shard !== "1/1") parts.push(`shard ${p.shard}`);
  parts.push(`up since ${new Date(p.start_time * 1000).toLocaleString()}`);
  parts.push(`${p.reloads} reload(s)`);
  const fleet = document.getElementById("fleet");
  fleet.textContent = parts.filter(Boolean).join(" · ");
  fleet.title = p.fleet_file || "";

  const counts = { ok: 0, failing: 0, backoff: 0, starting: 0 };
  for (const d of state.devices) counts[d.state] = (counts[d.state] || 0) + 1;
  const summary = document.getElementById("summary");
  summary.replaceChildren(
    el("li", {}, el("b", {}, state.lines.length), "lines"),
    el("li", {}, el("b", {}, state.devices.length), "devices"),
    ...Object.entries(counts).map(([name, n]) =>
      el("li", { "data-summary": name }, el("b", {}, n), name)));
}

function renderLines(state) {
  const labels = ["Line", "Endpoint", "Devices", "Polls", "Failures", "Mean latency", "Last success"];
  replaceRows(document.getElementById("lines"), state.lines.map((line) => {
    const c = line.counters;
    const tr = row(labels, [line.name, line.endpoint, line.devices.length, c.polls,
      c.failures, ms(c.latency.mean_seconds), ago(c.last_success, state.time)],
    { "data-line": line.name });
    for (const i of [2, 3, 4, 5]) tr.cells[i].classList.add("num");
    return tr;
  }));
}

// Failing devices first (backing off, then failing), then those not polled
// yet, then the good ones; in the fleet's order within each.
const stateRank = { backoff: 0, failing: 1, starting: 2, ok: 3 };

function byTrouble(devices) {
  return devices.map((d, i) => ({ d, i }))
    .sort((a, b) => (stateRank[a.d.state] ?? 2) - (stateRank[b.d.state] ?? 2) || a.i - b.i)
    .map(({ d }) => d);
}

function renderDevices(state) {
  const labels = ["Device", "Line", "State", "Last status", "Last success", "Errors by status",
    "Latency", "Polls"];
  replaceRows(document.getElementById("devices"), byTrouble(state.devices).map((d) => {
    const c = d.counters;
    const badge = el("span", { class: `state state-${d.state}` }, d.state);
    const latency = `${ms(d.last_poll_seconds)} (mean ${ms(c.latency.mean_seconds)})`;
    const tr = row(labels, [d.name, d.line, badge, d.last_status_name || "–",
      ago(c.last_success, state.time), errorsText(c), latency, `${c.successes}/${c.polls}`],
    { "data-device": d.name, class: d.state });
    tr.cells[3].classList.add("last-status");
    tr.cells[5].classList.add("errors");
    tr.cells[7].classList.add("num");
    if (d.state === "failing" || d.state === "backoff") {
      const last = d.recent_errors[d.recent_errors.length - 1];
      if (last) {
        tr.title = `${ago(last.time, state.time)}: ${last.status_name} on ${last.request}` +
          (last.detail ? ` (${last.detail})` : "");
      }
    }
    return tr;
  }));
}

// The fleet's last writes, newest first; the section shows only once there is one.
function renderWrites(state) {
  const labels = ["When", "Device", "Point", "Value", "Status", "Read back", "Source"];
  const writes = state.devices.flatMap((d) => (d.recent_writes || []).map((w) => ({ d, w })))
    .sort((a, b) => b.w.time - a.w.time).slice(0, 10);
  document.getElementById("writes-section").hidden = writes.length === 0;
  replaceRows(document.getElementById("writes"), writes.map(({ d, w }) => {
    const tr = row(labels, [ago(w.time, state.time), d.name, w.point, w.value, w.status,
      w.read_back || "–", w.source], { class: w.status === "ok" ? "ok" : "failing" });
    tr.cells[4].classList.add("last-status");
    return tr;
  }));
}

function formatValue(point) {
  return point.text === null ? "–" : point.text;
}

function makeChart(canvas) {
  return new Chart(canvas, {
    type: "line",
    data: { datasets: [{ data: [], borderColor: "#1f6f50", backgroundColor: "rgba(31,111,80,.12)",
      borderWidth: 1.5, pointRadius: 0, fill: "start", tension: 0 }] },
    options: {
      animation: false, parsing: false, normalized: true, responsive: true,
      maintainAspectRatio: false,
      plugins: { legend: { display: false },
        tooltip: { callbacks: { title: (items) => items.length ?
          new Date(items[0].parsed.x * 1000).toLocaleTimeString() : "" } } },
      interaction: { mode: "nearest", intersect: false },
      scales: {
        x: { type: "linear", display: false },
        y: { display: true, ticks: { maxTicksLimit: 3, font: { size: 9 } } },
      },
    },
  });
}

// The card of every point, made once and updated in place.
function ensureCard(device, point) {
  const key = `${device}/${point.name}`;
  let entry = charts.get(key);
  if (entry) return entry;
  let group = document.querySelector(`.device-points[data-device="${CSS.escape(device)}"]`);
  if (!group) {
    group = el("div", { class: "device-points", "data-device": device },
      el("h3", {}, device), el("div", { class: "cards" }));
    document.getElementById("points").append(group);
  }
  const canvas = el("canvas", {});
  const card = el("div", { class: "card", "data-point": key },
    el("div", { class: "name", title: point.name }, point.name),
    el("div", {}, el("span", { class: "value" }, "–"), el("span", { class: "unit" }, point.unit)),
    el("div", { class: "plot" }, canvas));
  group.querySelector(".cards").append(card);
  entry = { card, chart: point.numeric ? makeChart(canvas) : null, lastTime: 0 };
  if (!entry.chart) canvas.parentNode.remove();
  charts.set(key, entry);
  return entry;
}

// A null value (a failed read) leaves a gap in the plot.
function addSample(entry, time, value) {
  if (!entry.chart || time <= entry.lastTime) return false;
  const data = entry.chart.data.datasets[0].data;
  data.push({ x: time, y: value });
  entry.lastTime = time;
  return true;
}

function renderPoints(state) {
  const seen = new Set();
  for (const d of state.devices) {
    for (const p of d.points) {
      const key = `${d.name}/${p.name}`;
      seen.add(key);
      const entry = ensureCard(d.name, p);
      entry.card.querySelector(".value").textContent = formatValue(p);
      entry.card.classList.toggle("stale", p.status !== 0);
      entry.card.title = p.status ? `last read: ${p.status_name}` : "";
      if (p.time !== null && addSample(entry, p.time, typeof p.value === "number" ? p.value : null)) {
        const data = entry.chart.data.datasets[0].data;
        while (data.length > (entry.limit || 300)) data.shift();
        entry.chart.update("none");
      }
    }
  }
  for (const [key, entry] of charts) {
    if (!seen.has(key)) {
      if (entry.chart) entry.chart.destroy();
      entry.card.remove();
      charts.delete(key);
    }
  }
  for (const group of document.querySelectorAll(".device-points")) {
    if (!group.querySelector(".card")) group.remove();
  }
}

async function seedHistory() {
  const response = await fetch("/api/v1/history", { cache: "no-store" });
  if (!response.ok) throw new Error(`history: HTTP ${response.status}`);
  const history = await response.json();
  for (const d of history.devices) {
    for (const p of d.points) {
      const entry = ensureCard(d.name, p);
      if (!entry.chart) continue;
      const data = entry.chart.data.datasets[0].data;
      data.length = 0;
      entry.lastTime = 0;
      for (const [time, value] of p.history) addSample(entry, time, value);
      entry.limit = Math.max(p.history.length, 300);
      entry.chart.update("none");
    }
  }
  historySeeded = true;
}

// The cluster (docs/cluster.md): members, this instance's lease and lines,
// who holds every line; asked for at most every two seconds.
let clusterAsked = 0;
async function renderCluster() {
  const now = Date.now();
  if (now - clusterAsked < 2000) return;
  clusterAsked = now;
  const response = await fetch("/api/v1/cluster", { cache: "no-store" });
  const c = await response.json();
  const section = document.getElementById("cluster");
  section.hidden = !c.enabled;
  if (!c.enabled) return;
  document.getElementById("cluster-summary").textContent = [
    `instance ${c.instance}`, c.lease_alive ? "lease alive" : "FENCED: lease not known alive",
    `members ${c.members.join(", ")}`, `${c.owned.length} line(s) polled here`,
    `${c.counters.takeovers} takeover(s)`, `${c.counters.handovers} handover(s)`].join(" · ");
  const labels = ["Line", "Held by"];
  replaceRows(document.getElementById("cluster-lines"), Object.entries(c.lines).map(
    ([line, holder]) => row(labels, [line, holder], { "data-holder": holder })));
}

function render(state) {
  renderHeader(state);
  renderLines(state);
  renderDevices(state);
  renderWrites(state);
  renderPoints(state);
  renderCluster().catch(() => {});
  document.body.dataset.updated = String(state.time);
}

function setLink(live, text) {
  const link = document.getElementById("link");
  link.dataset.live = live;
  link.textContent = text;
}

function connect() {
  const events = new EventSource("/api/v1/events");
  events.addEventListener("open", () => {
    setLink("live", "live");
    // After a reconnection the plots may have a gap: take the history again.
    if (historySeeded) seedHistory().catch(() => setLink("lost", "history unavailable"));
  });
  events.addEventListener("state", (event) => render(JSON.parse(event.data)));
  events.addEventListener("error", () => setLink("lost", "reconnecting"));
}

// The state the page came with, drawn before anything else is fetched.
const first = document.getElementById("first-state");
if (first) {
  render(JSON.parse(first.textContent));
}
seedHistory().catch(() => setLink("lost", "history unavailable")).finally(connect);
