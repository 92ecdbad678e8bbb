// What the browser tests share: their command-line arguments, their checks
// (one line each, then "N passed, N failed") and the browser they need.
import { existsSync } from "node:fs";

// The value after --NAME on the command line; `fallback` when it is absent
// (an error without one).
export function argument(name, fallback) {
  const at = process.argv.indexOf("--" + name);
  if (at >= 0 && at + 1 < process.argv.length) return process.argv[at + 1];
  if (fallback === undefined) throw new Error("missing --" + name);
  return fallback;
}

let passed = 0;
let failed = 0;

// Prints one check's outcome, with `detail` when it failed.
export function check(name, ok, detail) {
  if (ok) passed++;
  else failed++;
  console.log((ok ? "ok   " : "FAIL ") + name + (ok || detail === undefined ? "" : ": " + detail));
}

// Prints the counts and exits: 1 when any check failed.
export function finish() {
  console.log(passed + " passed, " + failed + " failed");
  process.exit(failed === 0 ? 0 : 1);
}

// Ends the test as failed when the browser is not there.
export function requireChromium(chromium) {
  if (existsSync(chromium)) return;
  check("chromium", false, chromium + " is missing (scripts/setup.sh installs the Debian package)");
  finish();
}
