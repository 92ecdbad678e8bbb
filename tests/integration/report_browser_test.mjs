// The drive report in a real browser: headless Chromium, driven by
// puppeteer-core, loads reports made by the built tool from file:// and checks
// what a reader sees against the replay's own summary.
//
//   node report_browser_test.mjs --vellble PATH --source DIR --out DIR [--chromium PATH]
//
// Makes, in --out: the sample drive's report and summary, the report of a
// capture simulated from tests/fixtures/report/hostile.scenario.json, and
// sample-report.png, the screenshot of the sample drive's report. Prints one
// line per check and "N passed, N failed"; exits 1 when any check failed.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync } from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";
import puppeteer from "puppeteer-core";

import { argument, check, finish, requireChromium } from "../support/browser_checks.mjs";

const vellble = argument("vellble");
const source = argument("source");
const out = argument("out");
const chromium = argument("chromium", "/usr/bin/chromium");
mkdirSync(out, { recursive: true });

// The tool, with the project's resources and an empty documents folder, so that
// nothing of the machine's own data reaches the report.
const documents = path.join(out, "documents");
rmSync(documents, { recursive: true, force: true });
mkdirSync(documents);
const env = { ...process.env, VELLBLE_RESOURCES: path.join(source, "resources", "demo"), VELLBLE_DOCUMENTS: documents };
function tool(...args) {
  return execFileSync(vellble, args, { env, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
}

// A report and the summary JSON of the same capture.
function make(name, capture, ...data) {
  const html = path.join(out, name + ".html");
  const summary = path.join(out, name + ".summary.json");
  tool("report", capture, "-o", html, ...data);
  tool("--quiet", "replay", capture, "--summary-json", summary, ...data);
  return { html, summary: JSON.parse(readFileSync(summary, "utf8")) };
}

requireChromium(chromium);

const sample = make("sample-report", path.join(source, "resources", "sample-drive.jsonl"));
const hostileCapture = path.join(out, "hostile.jsonl");
tool("simulate", path.join(source, "tests", "fixtures", "report", "hostile.scenario.json"), "-o", hostileCapture);
const hostile = make("hostile-report", hostileCapture);
// The replay fixture's drive hears three units more than 3 km from the vehicle.
const replayFixture = path.join(source, "tests", "fixtures", "replay");
const far = make("implausible-report", path.join(replayFixture, "drive.jsonl"),
  "--resources", path.join(replayFixture, "resources"));

const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  // CI runs as root, where Chromium's sandbox cannot start.
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run"],
});

// Opens a report, refusing every request but the page itself: the report must
// hold everything it shows. Returns the page and what went wrong on the way.
async function open(file) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  const problems = [];
  const url = pathToFileURL(file).href;
  await page.setRequestInterception(true);
  page.on("request", (request) => {
    const target = request.url();
    if (target === url || target.startsWith("data:")) request.continue();
    else {
      problems.push("request for " + target);
      request.abort();
    }
  });
  page.on("requestfailed", (request) => {
    if (request.url() !== url && !request.url().startsWith("data:")) return;
    problems.push("failed request " + request.url());
  });
  page.on("console", (message) => {
    if (message.type() === "error" || message.type() === "warn") problems.push("console " + message.type() + ": " + message.text());
  });
  page.on("pageerror", (error) => problems.push("page error: " + error.message));
  await page.goto(url, { waitUntil: "load" });
  await page.waitForSelector("body[data-ready=true]", { timeout: 10000 }).catch(() => problems.push("the page never got ready"));
  return { page, problems };
}

const count = (page, selector) => page.$$eval(selector, (nodes) => nodes.length);

// --- The sample drive ---------------------------------------------------------------
{
  const { page, problems } = await open(sample.html);
  const s = sample.summary;
  check("sample: no console error, page error or request", problems.length === 0, problems.join("; "));
  check("sample: 19 result cards", (await count(page, '[data-kind="result"]')) === 19);
  check("sample: a result card for every delivery", (await count(page, '[data-kind="result"]')) === s.delivered);
  const heldRows = await page.$$eval('tr[data-kind="held-back"]', (rows) => rows.map((r) => r.dataset.reason + ": " + r.cells[3].textContent));
  check("sample: 4 held-back rows with their reasons", heldRows.length === 4 && s.heldBack === 4 &&
    heldRows.every((r) => r === "no-direction: no direction guess"), JSON.stringify(heldRows));
  const rejected = await page.$$eval('tr[data-kind="rejected"]', (rows) => rows.map((r) => r.dataset.reason));
  check("sample: a rejected row for every message dropped before the gates",
    rejected.length === s.decodingFailures + s.invalidSignatures + s.unknownOrInactiveUnits + s.mixedFrames &&
    rejected.filter((r) => r === "invalid-signature").length === s.invalidSignatures &&
    rejected.filter((r) => r === "mixed-frames").length === s.mixedFrames && s.mixedFrames > 0 &&
    rejected.filter((r) => r === "undecodable").length === s.decodingFailures, JSON.stringify(rejected));
  const units = await page.$$eval('[data-kind="unit"]', (nodes) => nodes.map((n) => [n.dataset.unit, n.dataset.outcome, n.dataset.placed]));
  check("sample: a map marker for every unit heard", units.length === s.unitsHeard, units.length + " markers, " + s.unitsHeard + " units heard");
  const outcome = Object.fromEntries(units.map(([unit, o, placed]) => [unit, [o, placed]]));
  check("sample: the forged unit 184 marked as an invalid signature", outcome["184"] && outcome["184"][0] === "invalid-signature", JSON.stringify(outcome["184"]));
  check("sample: the unknown unit 187 marked as unknown, placed on the track",
    outcome["187"] && outcome["187"][0] === "unknown-or-inactive" && outcome["187"][1] === "track", JSON.stringify(outcome["187"]));
  check("sample: the inactive unit 170 marked as unknown or inactive", outcome["170"] && outcome["170"][0] === "unknown-or-inactive", JSON.stringify(outcome["170"]));
  check("sample: delivering units marked as delivered", outcome["8"] && outcome["8"][0] === "delivered");
  const bands = await page.$$eval('[data-kind="adapter-off"]', (nodes) => nodes.map((n) => [Number(n.dataset.from), Number(n.dataset.to), n.getBoundingClientRect().width]));
  check("sample: the adapter-off band, 700 s to 720 s, drawn", bands.length === 1 && bands[0][0] === 700 && bands[0][1] === 720 && bands[0][2] > 0, JSON.stringify(bands));
  // Every counter shown is the replay's.
  const shown = await page.$$eval("[data-counter]", (nodes) => nodes.map((n) => [n.dataset.counter, Number(n.textContent)]));
  const keys = Object.keys(s).filter((k) => typeof s[k] === "number" && k !== "drivenSeconds");
  const wrong = shown.filter(([key, value]) => s[key] !== value);
  // The plausibility and pass-tracker counters are shown only when they are not zero.
  const quietWhileZero = (k) => ["implausible", "heldBackImplausible", "unknownUnits", "passesEvicted"].includes(k) && s[k] === 0;
  const missing = keys.filter((k) => !shown.some(([key]) => key === k) && !quietWhileZero(k));
  check("sample: every counter shown equals the replay's summary", shown.length > 0 && wrong.length === 0 && missing.length === 0,
    "wrong " + JSON.stringify(wrong) + ", missing " + JSON.stringify(missing));
  const speedCells = await page.$$eval('[data-kind="result"]:nth-of-type(5) [data-kind="speed-bar"] rect', (cells) => cells.map((c) => Number(c.dataset.speed)));
  check("sample: the fifth result's speed bar has 30 cells with the jam", speedCells.length === 30 && speedCells[7] === 3, JSON.stringify(speedCells));
  const marks = await count(page, '[data-kind="result"] [data-kind="road-mark"]');
  check("sample: road marks drawn on the speed bars", marks > 0);

  // Zoom: a drag over the timeline narrows the visible range.
  const before = await page.$eval("#timeline-range", (o) => [Number(o.dataset.from), Number(o.dataset.to)]);
  const over = await page.$("#timeline .u-over");
  await over.evaluate((node) => node.scrollIntoView({ block: "start" }));
  const box = await over.boundingBox();
  await page.mouse.move(box.x + box.width * 0.3, box.y + 20);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.5, box.y + 20, { steps: 5 });
  await page.mouse.up();
  const after = await page.$eval("#timeline-range", (o) => [Number(o.dataset.from), Number(o.dataset.to)]);
  check("sample: a drag on the timeline zooms in", after[1] - after[0] < (before[1] - before[0]) * 0.5 && after[0] > before[0],
    JSON.stringify({ before, after }));
  const speedRange = await page.evaluate(() => {
    const o = document.querySelector("#speed-chart .u-over");
    return o ? o.getBoundingClientRect().width : 0;
  });
  check("sample: the speed chart is drawn", speedRange > 0);
  await page.click("#zoom-reset");
  const reset = await page.$eval("#timeline-range", (o) => [Number(o.dataset.from), Number(o.dataset.to)]);
  check("sample: the whole drive again after reset", reset[0] === before[0] && reset[1] === before[1], JSON.stringify(reset));
  await page.hover("#timeline .u-over");
  const hover = await page.$eval("#hover", (h) => h.textContent);
  check("sample: hovering the timeline shows details", /\d\d:\d\d:\d\d/.test(hover), hover);
  await page.screenshot({ path: path.join(out, "sample-report.png"), fullPage: true });
  check("sample: still no console error, page error or request", problems.length === 0, problems.join("; "));
  await page.close();
}

// --- Hostile texts from the air ------------------------------------------------------
{
  const { page, problems } = await open(hostile.html);
  check("hostile: no console error, page error or request", problems.length === 0, problems.join("; "));
  const state = await page.evaluate(() => ({
    pwned: document.body.dataset.pwned || null,
    scripts: document.scripts.length,
    images: document.querySelectorAll("img").length,
    texts: [...document.querySelectorAll('[data-kind="free-text"]')].map((n) => n.textContent),
    cards: document.querySelectorAll('[data-kind="result"]').length,
  }));
  check("hostile: no text ran as script", state.pwned === null && state.scripts === 2 && state.images === 0, JSON.stringify(state));
  check("hostile: a free text with </script> shows as text",
    state.texts.some((t) => t.includes("</script><script>document.body.dataset.pwned='travel'</script>")), JSON.stringify(state.texts));
  check("hostile: an event text with </div> and a tag shows as text",
    state.texts.some((t) => t.includes("<img src=x onerror=") && t.includes("</div></article>&amp;")), JSON.stringify(state.texts));
  check("hostile: a card per delivery", state.cards === hostile.summary.delivered && state.cards === 3);
  await page.close();
}

// --- Implausible messages: a row each with its reason, the counter shown -------------------
{
  const { page, problems } = await open(far.html);
  check("implausible: no console error, page error or request", problems.length === 0, problems.join("; "));
  const state = await page.evaluate(() => ({
    rows: [...document.querySelectorAll('tr[data-kind="implausible"]')].map((r) => [r.dataset.unit, r.dataset.reason, r.cells[1].textContent]),
    count: document.getElementById("held-count").textContent,
    counter: Number((document.querySelector('[data-counter="implausible"]') || {}).textContent),
  }));
  check("implausible: a row per marked message, named by its reason",
    JSON.stringify(state.rows) === JSON.stringify([["17", "far-from-vehicle", "implausible"], ["18", "far-from-vehicle", "implausible"],
      ["171", "far-from-vehicle", "implausible"]]), JSON.stringify(state.rows));
  check("implausible: counted in the table's heading and the summary",
    state.count.includes(", 3 implausible)") && state.counter === far.summary.implausible && state.counter === 3, JSON.stringify(state));
  await page.close();
}

await browser.close();
finish();
