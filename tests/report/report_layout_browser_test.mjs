// The drive report's layout in a real browser (headless Chromium driven by
// puppeteer-core): markers, labels and values fit where they are drawn, on a
// wide and on a narrow page, for the sample drive and for a ten-hour drive.
//
//   node report_layout_browser_test.mjs --vellble PATH --source DIR --out DIR [--chromium PATH]
//
// The ten-hour drive is the sample drive's capture with every line moved 35,000 s
// later: all its direction guesses fall into the last minutes of the timeline.
// Prints one line per check and "N passed, N failed"; exits 1 when any failed.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";
import puppeteer from "puppeteer-core";

import { argument, check, finish, requireChromium } from "../support/browser_checks.mjs";

const vellble = argument("vellble");
const source = argument("source");
const out = argument("out");
const chromium = argument("chromium", "/usr/bin/chromium");
mkdirSync(out, { recursive: true });

requireChromium(chromium);

// An empty documents folder with a long path: the summary shows it, and it has
// to wrap on a narrow page.
const documents = path.join(out, "documents", "a-folder-with-a-rather-long-name", "for-the-drive-reports");
rmSync(path.join(out, "documents"), { recursive: true, force: true });
mkdirSync(documents, { recursive: true });
const env = { ...process.env, VELLBLE_RESOURCES: path.join(source, "resources", "demo"), VELLBLE_DOCUMENTS: documents };
function report(capture, name) {
  const html = path.join(out, name + ".html");
  execFileSync(vellble, ["--quiet", "report", capture, "-o", html], { env, stdio: ["ignore", "pipe", "pipe"] });
  return html;
}

const sampleCapture = path.join(source, "resources", "sample-drive.jsonl");
const longCapture = path.join(out, "long-drive.jsonl");
writeFileSync(longCapture, readFileSync(sampleCapture, "utf8").split("\n").filter((line) => line.trim()).map((line) => {
  const record = JSON.parse(line);
  if (typeof record.t === "number") record.t = Math.round((record.t + 35000) * 1000) / 1000;
  return JSON.stringify(record);
}).join("\n") + "\n");
const sample = report(sampleCapture, "sample");
const long = report(longCapture, "long-drive");

const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  // CI runs as root, where Chromium's sandbox cannot start.
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run"],
});

async function open(file, width) {
  const page = await browser.newPage();
  await page.setViewport({ width, height: 900 });
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error" || message.type() === "warn") problems.push("console " + message.type() + ": " + message.text());
  });
  page.on("pageerror", (error) => problems.push("page error: " + error.message));
  await page.goto(pathToFileURL(file).href, { waitUntil: "load" });
  await page.waitForSelector("body[data-ready=true]", { timeout: 10000 }).catch(() => problems.push("the page never got ready"));
  return { page, problems };
}

// Words of the given elements' texts (split at spaces and after each "/") that
// the browser laid out over more than one line though they fit on one, and
// elements whose content is wider than their box. Runs in the page.
function brokenWords(selector) {
  const broken = [];
  const widthOf = (node, word) => {
    const probe = document.createElement("span");
    probe.style.whiteSpace = "nowrap";
    probe.style.position = "absolute";
    probe.textContent = word;
    node.append(probe);
    const width = probe.getBoundingClientRect().width;
    probe.remove();
    return width;
  };
  for (const node of document.querySelectorAll(selector)) {
    if (node.scrollWidth > node.clientWidth + 1) broken.push("too wide: " + node.textContent);
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    const chars = [];
    for (let text = walker.nextNode(); text; text = walker.nextNode())
      for (let i = 0; i < text.data.length; i++) chars.push([text, i]);
    const whole = chars.map(([text, i]) => text.data[i]).join("");
    const re = /[^\s/]+\/?/g;
    for (let m = re.exec(whole); m; m = re.exec(whole)) {
      const range = document.createRange();
      range.setStart(chars[m.index][0], chars[m.index][1]);
      const [last, at] = chars[m.index + m[0].length - 1];
      range.setEnd(last, at + 1);
      const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      if (lines.size > 1 && widthOf(node, m[0]) <= (node.clientWidth || node.parentElement.clientWidth)) broken.push(m[0] + " in " + JSON.stringify(whole));
    }
  }
  return broken;
}

const overlaps = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;

// The guess strip's bands: inside the chart, apart, each name whole inside its band.
async function checkGuessStrip(page, name) {
  const strip = await page.evaluate(() => {
    const over = document.querySelector("#timeline .u-over").getBoundingClientRect();
    const bands = [...document.querySelectorAll('#guess-strip [data-kind="guess"]')].map((band) => {
      const r = band.getBoundingClientRect();
      const label = band.querySelector("span");
      return {
        guess: band.dataset.guess, left: r.left, right: r.right, fits: band.scrollWidth <= band.clientWidth,
        label: label ? label.textContent : null, labelRight: label ? label.getBoundingClientRect().right : null,
      };
    });
    return { over: { left: over.left, right: over.right }, bands };
  });
  const { over, bands } = strip;
  check(name + ": guess bands drawn", bands.length > 0);
  const outside = bands.filter((b) => b.left < over.left - 0.5 || b.right > over.right + 0.5);
  check(name + ": every guess band inside the chart", outside.length === 0, JSON.stringify({ over, outside }));
  const crossing = bands.filter((b, i) => i > 0 && b.left < bands[i - 1].right - 0.5);
  check(name + ": guess bands do not overlap", crossing.length === 0, JSON.stringify(crossing));
  const cut = bands.filter((b) => !b.fits || (b.label !== null && (b.label !== b.guess || b.labelRight > b.right + 0.5)));
  check(name + ": every guess name shown whole inside its band", cut.length === 0, JSON.stringify(cut));
  return bands;
}

async function checkTextFits(page, name) {
  const values = await page.evaluate(brokenWords, "#facts dd, #reference-data dd");
  check(name + ": summary values wrap only between words and after a /", values.length === 0, JSON.stringify(values));
  const headers = await page.evaluate(brokenWords, '[data-kind="result"] > header > *');
  check(name + ": card headers wrap only between words", headers.length === 0, JSON.stringify(headers.slice(0, 5)));
  const parts = await page.$$eval('[data-kind="result"] > header', (headers) => headers.map((h) => {
    const boxes = [...h.children].map((c) => c.getBoundingClientRect());
    const lines = [...h.children].map((c) => new Set([...c.getClientRects()].map((r) => Math.round(r.top))).size);
    return { text: h.textContent, boxes: boxes.map((b) => ({ left: b.left, right: b.right, top: b.top, bottom: b.bottom })), lines };
  }));
  const bad = parts.filter((p) => p.lines[0] !== 1 || p.lines[2] !== 1 ||
    p.boxes.some((a, i) => p.boxes.some((b, j) => i < j && overlaps(a, b))));
  check(name + ": card headers keep time and guess on one line each, nothing overlapping", parts.length > 0 && bad.length === 0,
    JSON.stringify(bad.slice(0, 3)));
  const marks = await page.$$eval('[data-kind="speed-bar"]', (bars) => bars.flatMap((bar, index) => {
    const boxes = [...bar.querySelectorAll('[data-kind="road-mark"]')].map((t) => [t.textContent, t.getBoundingClientRect()]);
    const outer = bar.getBoundingClientRect();
    return boxes.flatMap(([text, a], i) => boxes.filter(([, b], j) => i < j && a.left < b.right - 0.5 && b.left < a.right - 0.5 &&
      a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5).map(([other]) => "bar " + index + ": " + text + " and " + other)
      .concat(a.bottom > outer.bottom + 0.5 ? ["bar " + index + ": " + text + " below the bar"] : []));
  }));
  check(name + ": road marks under the speed cells apart from one another", marks.length === 0, marks.join(", "));
}

async function checkSpeedPeak(page, name, highest) {
  const peak = await page.evaluate(() => {
    const chart = document.getElementById("speed-chart");
    const over = chart.querySelector(".u-over").getBoundingClientRect();
    const label = chart.querySelector('[data-kind="speed-peak"]');
    const ticks = (chart.dataset.ticks || "0").split(" ").map(Number);
    if (!label) return { ticks };
    const r = label.getBoundingClientRect();
    return { ticks, text: label.textContent, over: { left: over.left, right: over.right, top: over.top, bottom: over.bottom },
      label: { left: r.left, right: r.right, top: r.top, bottom: r.bottom } };
  });
  check(name + ": the speed axis's top tick at or above the highest speed", peak.ticks[peak.ticks.length - 1] >= highest, JSON.stringify(peak.ticks));
  check(name + ": the highest speed labelled", peak.text === highest + " km/h", JSON.stringify(peak));
  if (!peak.label) return;
  const lineY = peak.over.bottom - (highest / peak.ticks[peak.ticks.length - 1]) * (peak.over.bottom - peak.over.top);
  const { label, over } = peak;
  check(name + ": the speed label inside the chart, beside the line at its value",
    label.left >= over.left - 0.5 && label.right <= over.right + 0.5 && label.top >= over.top - 0.5 && label.bottom <= over.bottom + 0.5 &&
    (Math.abs(label.bottom + 2 - lineY) < 2 || Math.abs(label.top - 4 - lineY) < 2), JSON.stringify({ lineY, label, over }));
}

const model = (page) => page.$eval("#report-data", (node) => JSON.parse(node.textContent));
const highestSpeed = (data) => data.track.speed.reduce((m, v) => (v !== null && v > m ? v : m), 0);

// --- The sample drive on a wide page -------------------------------------------------
{
  const { page, problems } = await open(sample, 1280);
  const data = await model(page);
  check("wide: no console error or page error", problems.length === 0, problems.join("; "));

  await page.$eval("#map", (node) => node.scrollIntoView({ block: "start" }));
  const map = await page.evaluate(() => {
    const box = (node) => { const r = node.getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom }; };
    const units = [...document.querySelectorAll('#map [data-kind="unit"]')].map((g) => {
      const r = box(g.querySelector("circle"));
      const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
      const owner = hit && hit.closest('[data-kind="unit"]');
      return { unit: g.dataset.unit, box: r, label: box(g.querySelector("text")), topmost: owner === g };
    });
    const deliveries = [...document.querySelectorAll('#map [data-kind="delivery-position"]')].map((d) => ({ box: box(d) }));
    return { units, deliveries };
  });
  const markers = map.units.map((u) => ["unit " + u.unit, u.box]).concat(map.deliveries.map((d, i) => ["delivery " + i, d.box]));
  const covered = [];
  markers.forEach(([a, boxA], i) => markers.forEach(([b, boxB], j) => { if (i < j && overlaps(boxA, boxB)) covered.push(a + " and " + b); }));
  check("wide: no map marker overlaps another (units 117 and 170 share a spot)",
    map.units.some((u) => u.unit === "117") && map.units.some((u) => u.unit === "170") && covered.length === 0, covered.join(", "));
  const hidden = map.units.filter((u) => !u.topmost).map((u) => u.unit);
  check("wide: every unit marker is what the pointer hits at its centre", hidden.length === 0, hidden.join(", "));
  const labelled = [];
  for (const u of map.units) {
    for (const [what, box] of markers) if (what !== "unit " + u.unit && overlaps(u.label, box)) labelled.push(u.unit + " over " + what);
    for (const v of map.units) if (v.unit < u.unit && overlaps(u.label, v.label)) labelled.push(u.unit + " over label " + v.unit);
  }
  check("wide: no unit label covers a marker or another label", labelled.length === 0, labelled.join(", "));
  check("wide: one marker for each place of a delivery", map.deliveries.length > 0 && map.deliveries.length <= data.results.length);

  await checkGuessStrip(page, "wide");
  await checkTextFits(page, "wide");
  await checkSpeedPeak(page, "wide", highestSpeed(data));

  // The hover text tells what a row's unit did at the pointer's moment.
  const over = await page.$("#timeline .u-over");
  await over.evaluate((node) => node.scrollIntoView({ block: "start" }));
  const box = await over.boundingBox();
  const span = [0, Math.max(data.drivenSeconds, 1)];
  const pointAt = (t, lane) => [box.x + ((t - span[0]) / (span[1] - span[0])) * box.width, box.y + ((lane + 0.5) / data.units.length) * box.height];
  const hoverAt = async (t, unitId) => {
    const [X, Y] = pointAt(t, data.units.findIndex((u) => u.id === unitId));
    await page.mouse.move(X, Y);
    return page.$eval("#hover", (h) => h.textContent);
  };
  const first = data.results[0];
  const deliveredRow = data.units.find((u) => u.id === first.unit);
  const atDelivery = await hoverAt(first.t, first.unit);
  check("wide: hover on a delivery tells it was delivered then and how strong the unit was heard",
    /\ndelivered$|\n\d\d:\d\d:\d\d delivered(\n|$)/.test(atDelivery) && new RegExp("unit " + first.unit + " .*: heard, -?\\d+ dBm at ").test(atDelivery), atDelivery);
  const quiet = deliveredRow.rssi.t[deliveredRow.rssi.t.length - 1] + 120;
  const later = await hoverAt(quiet, first.unit);
  check("wide: hover on the same row later tells the unit was not heard, not its overall outcome",
    new RegExp("unit " + first.unit + " .*: not heard").test(later) && !later.includes(": delivered") && !/\n\d\d:\d\d:\d\d delivered/.test(later), later);
  const inactive = data.units.find((u) => u.id === 170);
  const heardInactive = await hoverAt(inactive.rssi.t[Math.floor(inactive.rssi.t.length / 2)], 170);
  check("wide: hover on the inactive unit while heard gives its signal, not \"unknown or inactive\"",
    /unit 170 .*: heard, -?\d+ dBm/.test(heardInactive) && !heardInactive.includes("unknown or inactive"), heardInactive);
  const [from, to] = data.adapterOff[0];
  const off = await hoverAt((from + to) / 2, first.unit);
  check("wide: hover in the adapter-off span says so", off.split("\n")[0].endsWith(", adapter off"), off);
  check("wide: still no console error or page error", problems.length === 0, problems.join("; "));
  await page.close();
}

// --- The sample drive on a narrow page -------------------------------------------------
{
  const { page, problems } = await open(sample, 420);
  const data = await model(page);
  check("narrow: no console error or page error", problems.length === 0, problems.join("; "));
  const scroll = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
  check("narrow: no sideways scrolling at 420 px", scroll[0] <= scroll[1], JSON.stringify(scroll));
  const wide = await page.evaluate(() => [...document.querySelectorAll("body *")].filter((node) => {
    const r = node.getBoundingClientRect();
    return r.width > 0 && r.right > document.documentElement.clientWidth + 0.5;
  }).map((node) => node.tagName + (node.id ? "#" + node.id : "")).slice(0, 5));
  check("narrow: nothing reaches past the page's right edge", wide.length === 0, wide.join(", "));
  await checkGuessStrip(page, "narrow");
  await checkTextFits(page, "narrow");
  await checkSpeedPeak(page, "narrow", highestSpeed(data));
  await page.close();
}

// --- Ten hours ----------------------------------------------------------------------------
{
  const { page, problems } = await open(long, 1280);
  const data = await model(page);
  check("long: a ten-hour drive", data.drivenSeconds > 36000, String(data.drivenSeconds));
  check("long: no console error or page error", problems.length === 0, problems.join("; "));
  const bands = await checkGuessStrip(page, "long");
  check("long: bands too narrow for their name drawn without it", bands.some((b) => b.label === null),
    JSON.stringify(bands.map((b) => [b.guess, b.label])));
  await checkSpeedPeak(page, "long", highestSpeed(data));
  const off = await page.evaluate(() => {
    const over = document.querySelector("#timeline .u-over").getBoundingClientRect();
    return [...document.querySelectorAll('[data-kind="adapter-off"] span')].map((label) => {
      const r = label.getBoundingClientRect();
      return { left: r.left, right: r.right, overLeft: over.left, overRight: over.right };
    });
  });
  check("long: the adapter-off name inside the chart", off.length === 1 && off.every((b) => b.left >= b.overLeft && b.right <= b.overRight + 0.5),
    JSON.stringify(off));
  await page.close();
}

// --- A drive with more than the page holds ---------------------------------------------
// The sample's page with its model cut as the report cuts a long drive's: the
// first rows of each kind kept, the rest counted in "leftOut".
{
  const html = readFileSync(sample, "utf8");
  const open_ = '<script type="application/json" id="report-data">';
  const from = html.indexOf(open_) + open_.length, to = html.indexOf("</script>", from);
  const data = JSON.parse(html.slice(from, to));
  const cut = (key, keep) => {
    const all = data[key].length;
    data[key] = data[key].slice(0, keep);
    return all - keep;
  };
  const guessesUntil = data.guesses[3][0];
  data.leftOut = {
    results: cut("results", 5), heldBack: cut("heldBack", 2), rejected: cut("rejected", 1),
    implausible: 0, guesses: cut("guesses", 3), passReports: 7, guessesUntil,
  };
  data.adapterOffJoined = 12.5;
  const text = JSON.stringify(data).replace(/[<>&]/g, (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
  const file = path.join(out, "left-out.html");
  writeFileSync(file, html.slice(0, from) + text + html.slice(to));

  const { page, problems } = await open(file, 1280);
  check("left out: no console error or page error", problems.length === 0, problems.join("; "));
  const shown = await page.evaluate(() => ({
    cards: document.querySelectorAll('[data-kind="result"]').length,
    results: document.getElementById("results-count").textContent,
    held: document.getElementById("held-count").textContent,
    rows: document.querySelectorAll("#held tbody tr").length,
    notes: [...document.querySelectorAll('[data-kind="left-out"]')].map((node) => node.textContent),
    bands: [...document.querySelectorAll('[data-kind="guess"]')].map((band) => band.getBoundingClientRect().right),
  }));
  check("left out: the kept cards shown, the count whole", shown.cards === 5 && shown.results === "(19 results, the first 5 shown)",
    JSON.stringify(shown));
  check("left out: a line says how many results are left out and where they all are",
    shown.notes.includes("14 more results are left out of this page; vellble replay of the capture prints every one."),
    JSON.stringify(shown.notes));
  check("left out: the held-back and rejected counts whole, the kept rows shown",
    shown.rows === 3 && /^\(\d+ held back, \d+ rejected\)$/.test(shown.held) &&
      shown.notes.some((note) => note.includes(" held back, ") && note.endsWith("the capture holds them all.")),
    JSON.stringify(shown));
  check("left out: notes for the guesses, the pass reports and the joined adapter-off periods",
    shown.notes.some((note) => note.includes("direction guess changes")) &&
      shown.notes.some((note) => note.startsWith("7 pass reports are left out")) &&
      shown.notes.includes("Adapter-off periods less than 12.5 s apart are drawn as one."), JSON.stringify(shown.notes));
  const stripRight = await page.$eval("#guess-strip", (strip) => strip.getBoundingClientRect().right);
  check("left out: the guess strip stops where the guesses left out begin",
    shown.bands.length === 3 && Math.max(...shown.bands) < stripRight - 20, JSON.stringify({ stripRight, bands: shown.bands }));
  await page.close();
}
{
  const { page } = await open(sample, 1280);
  const notes = await page.$$eval('[data-kind="left-out"]', (nodes) => nodes.length);
  check("sample: nothing left out, no such line", notes === 0, String(notes));
  await page.close();
}

await browser.close();
finish();
