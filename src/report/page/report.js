// The drive report's page: draws the model held in #report-data. Every text of
// the model (unit names, free texts, error texts come from the air and from
// downloaded data) reaches the page as a text node or an attribute value, never
// as markup.
(function () {
  "use strict";

  const data = JSON.parse(document.getElementById("report-data").textContent);
  const SVG = "http://www.w3.org/2000/svg";

  const OUTCOMES = [
    ["delivered", "delivered"],
    ["held-back", "held back"],
    ["invalid-signature", "invalid signature"],
    ["undecodable", "undecodable"],
    ["unknown-or-inactive", "unknown or inactive"],
    ["silent", "heard but silent"],
  ];
  const OUTCOME_TEXT = Object.fromEntries(OUTCOMES);
  const style = getComputedStyle(document.documentElement);
  const colour = (outcome) => style.getPropertyValue("--" + outcome).trim() || "#888";

  // --- Small helpers ------------------------------------------------------------

  // An element with attributes and children (strings become text nodes).
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (value === null || value === undefined || value === false) continue;
      if (key === "class") node.className = value;
      else node.setAttribute(key, String(value));
    }
    for (const child of children) {
      if (child === null || child === undefined) continue;
      node.append(child instanceof Node ? child : String(child));
    }
    return node;
  }

  function svg(tag, attrs, ...children) {
    const node = document.createElementNS(SVG, tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (value === null || value === undefined) continue;
      node.setAttribute(key, String(value));
    }
    for (const child of children) {
      if (child === null || child === undefined) continue;
      node.append(child instanceof Node ? child : String(child));
    }
    return node;
  }

  const pad = (n) => String(n).padStart(2, "0");
  // The time of day at t, in the capture's own UTC offset.
  function clock(t) {
    const d = new Date((data.startEpoch + t + data.utcOffsetMinutes * 60) * 1000);
    return pad(d.getUTCHours()) + ":" + pad(d.getUTCMinutes()) + ":" + pad(d.getUTCSeconds());
  }
  function duration(seconds) {
    const s = Math.round(seconds);
    return Math.floor(s / 3600) + ":" + pad(Math.floor((s % 3600) / 60)) + ":" + pad(s % 60);
  }
  const unitsById = new Map(data.units.map((u) => [u.id, u]));
  function unitText(id) {
    if (id === null || id === undefined) return "unit not readable";
    const unit = unitsById.get(id);
    return unit && unit.name ? "unit " + id + " " + unit.name : "unit " + id + " (not in the reference data)";
  }
  // A text that wraps only between its words and after each "/" of a path:
  // each piece is kept whole (class "word") unless it is wider than its box.
  function words(text) {
    const out = [];
    for (const [i, word] of text.split(" ").entries()) {
      if (i > 0) out.push(" ");
      for (const piece of word.split(/(?<=.\/)(?=.)/)) out.push(el("span", { class: "word" }, piece));
    }
    return out;
  }
  // What a long drive had beyond what the page holds (the first ones of each
  // kind are in it); all zero for a drive within the limits.
  const leftOut = Object.assign({ results: 0, heldBack: 0, rejected: 0, implausible: 0, guesses: 0,
    passReports: 0, guessesUntil: null }, data.leftOut || {});
  // A line saying what the page leaves out, for beside what it shows.
  function leftOutNote(text) {
    return el("p", { class: "left-out", "data-kind": "left-out" }, text);
  }
  function swatch(text, fill, square) {
    const mark = el("span", { class: "swatch" + (square ? " square" : "") });
    mark.style.background = fill;
    return el("span", {}, mark, text);
  }

  // --- Summary -------------------------------------------------------------------

  function summary() {
    document.getElementById("capture-name").textContent = data.capture;
    document.title = "Drive report: " + data.capture;
    document.getElementById("subtitle").textContent =
      (data.start ? "from " + data.start : "no start line: times from t = 0") +
      ", " + duration(data.drivenSeconds) + " of driving";
    const counter = (key) => data.counters.find((row) => row.key === key);
    const facts = [
      ["capture", data.capture],
      ["start", data.start || "not recorded"],
      ["duration", duration(data.drivenSeconds) + " (" + data.drivenSeconds.toFixed(1) + " s)"],
      ["distance", (data.distanceMetres / 1000).toFixed(2) + " km (from the track)"],
      ["positions", String(data.track.t.length) + (data.track.t.length ? " drawn" : "")],
      ["units heard", String(counter("unitsHeard").value)],
      ["delivered", String(counter("delivered").value)],
    ];
    const dl = document.getElementById("facts");
    for (const [name, value] of facts) dl.append(el("dt", {}, name), el("dd", {}, ...words(value)));

    const body = document.querySelector("#counters tbody");
    for (const row of data.counters) {
      const parts = el("td", { class: "parts" });
      row.parts.forEach((part, i) => {
        if (i > 0) parts.append(", ");
        parts.append(el("span", { "data-counter": part.key }, String(part.value)), " " + part.label);
      });
      if (!row.parts.length && row.note) parts.append(row.note);
      body.append(
        el("tr", {},
          el("th", { scope: "row" }, row.label),
          el("td", { class: "value", "data-counter": row.key }, String(row.value)),
          parts));
    }

    const ref = data.referenceData;
    const refDl = document.getElementById("reference-data");
    const refs = [
      ["units", ref.units + " (" + ref.activeUnits + " active)"],
      ["road stretches", String(ref.locations)],
      ["event types", String(ref.events)],
      ["pictogram list", String(ref.graphs) + ", " + Object.keys(data.images).length + " embedded"],
      ["key", ref.key ? "SHA-256 " + ref.key : "none"],
      ["resources", ref.resources],
      ["documents", ref.documents],
    ];
    refDl.append(el("dt", { class: "caption" }, "reference data"), el("dd", {}, ""));
    for (const [name, value] of refs) refDl.append(el("dt", {}, name), el("dd", {}, ...words(value)));
  }

  // --- Map -----------------------------------------------------------------------

  function map() {
    const legend = document.getElementById("map-legend");
    for (const [key, text] of OUTCOMES) legend.append(swatch(text, colour(key)));
    legend.append(swatch("vehicle at a delivery", colour("delivered"), true));
    legend.append(el("span", {}, "dashed outline: no reference position, placed where heard strongest"));

    const points = [];
    for (let i = 0; i < data.track.t.length; i++) points.push([data.track.lat[i], data.track.lng[i]]);
    const placed = data.units.filter((u) => u.lat !== null && u.lng !== null);
    const all = points.concat(placed.map((u) => [u.lat, u.lng]));
    const host = document.getElementById("map");
    // Units with neither a reference position nor a position of the vehicle
    // when heard are listed under the map.
    const unplaced = data.units.filter((u) => u.lat === null || u.lng === null);
    if (unplaced.length) {
      const list = el("p", { class: "unplaced" }, "Heard without a position: ");
      unplaced.forEach((unit, i) => {
        if (i > 0) list.append(", ");
        list.append(el("span", { "data-kind": "unit", "data-unit": unit.id, "data-outcome": unit.outcome, "data-placed": "none" },
          unitText(unit.id) + " (" + OUTCOME_TEXT[unit.outcome] + ")"));
      });
      host.after(list);
    }
    if (!all.length) {
      host.append(el("p", { class: "empty" }, "No positions in this capture."));
      return;
    }
    let minLat = Infinity, maxLat = -Infinity, minLng = Infinity, maxLng = -Infinity;
    for (const [lat, lng] of all) {
      minLat = Math.min(minLat, lat); maxLat = Math.max(maxLat, lat);
      minLng = Math.min(minLng, lng); maxLng = Math.max(maxLng, lng);
    }
    // Equirectangular: longitudes shrunk by the cosine of the middle latitude.
    const k = Math.cos(((minLat + maxLat) / 2) * Math.PI / 180);
    const spanX = Math.max((maxLng - minLng) * k, 1e-4);
    const spanY = Math.max(maxLat - minLat, 1e-4);
    // At most 1160 by 600 units, as wide as the track needs (and room for the
    // scale bar and labels).
    const margin = 40;
    const scale = Math.min((1160 - 2 * margin) / spanX, 600 / spanY);
    const width = Math.max(560, spanX * scale + 2 * margin + 60);
    const height = Math.max(160, spanY * scale + 2 * margin);
    const x = (lng) => margin + ((lng - minLng) * k) * scale + ((width - 2 * margin) - spanX * scale) / 2;
    const y = (lat) => height - margin - (lat - minLat) * scale - ((height - 2 * margin) - spanY * scale) / 2;

    const root = svg("svg", { viewBox: "0 0 " + Math.round(width) + " " + Math.round(height), role: "img" });
    root.style.maxWidth = Math.round(width) + "px";
    root.append(svg("title", {}, "Track and units heard"));
    // On the page from here on, so that the labels can be measured.
    host.append(root);
    if (points.length > 1) {
      root.append(svg("polyline", {
        class: "track", "data-kind": "track",
        points: points.map(([lat, lng]) => x(lng).toFixed(1) + "," + y(lat).toFixed(1)).join(" "),
      }));
    }
    const leaders = svg("g", { class: "leaders" });
    root.append(leaders);
    // Markers never cover one another: each takes its own spot unless a marker
    // placed before it is there, and then the nearest free spot around it, with
    // a line back to where it belongs. Units go first (the label of each beside
    // it), then the vehicle's positions at the deliveries.
    const taken = [];
    const free = (box) => box.x >= 0 && box.y >= 0 && box.x + box.w <= width && box.y + box.h <= height &&
      !taken.some((o) => box.x < o.x + o.w + 1 && o.x < box.x + box.w + 1 && box.y < o.y + o.h + 1 && o.y < box.y + box.h + 1);
    function spot(cx, cy, size) {
      const at = (X, Y) => ({ x: X - size / 2, y: Y - size / 2, w: size, h: size });
      if (free(at(cx, cy))) return [cx, cy];
      const step = size / 2;
      for (let ring = 1; ring <= 60; ring++) {
        const r = ring * step, count = Math.max(8, Math.ceil(2 * Math.PI * r / step));
        for (let j = 0; j < count; j++) {
          const a = 2 * Math.PI * j / count;
          const X = cx + r * Math.cos(a), Y = cy + r * Math.sin(a);
          if (free(at(X, Y))) return [X, Y];
        }
      }
      return [cx, cy];
    }
    function place(cx, cy, size) {
      const [X, Y] = spot(cx, cy, size);
      taken.push({ x: X - size / 2, y: Y - size / 2, w: size, h: size });
      if (Math.hypot(X - cx, Y - cy) > 0.5) {
        leaders.append(
          svg("line", { x1: cx.toFixed(1), y1: cy.toFixed(1), x2: X.toFixed(1), y2: Y.toFixed(1) }),
          svg("circle", { cx: cx.toFixed(1), cy: cy.toFixed(1), r: 1.5 }));
      }
      return [X, Y];
    }
    // A scale bar of a round length near a fifth of the width.
    const metresPerPixel = (spanY * 111320) / (spanY * scale);
    const target = metresPerPixel * width / 5;
    const power = Math.pow(10, Math.floor(Math.log10(target)));
    const length = [1, 2, 5, 10].map((m) => m * power).filter((m) => m <= target).pop();
    const pixels = length / metresPerPixel;
    const scaleText = length >= 1000 ? length / 1000 + " km" : length + " m";
    taken.push({ x: margin, y: height - 22, w: pixels + 6 + 7 * scaleText.length, h: 16 });
    placed.forEach((unit, i) => {
      const g = svg("g", {
        class: "unit placed-" + unit.placed, "data-kind": "unit", "data-unit": unit.id,
        "data-outcome": unit.outcome, "data-placed": unit.placed,
      });
      root.append(g);
      const [cx, cy] = place(x(unit.lng), y(unit.lat), 16);
      g.append(svg("circle", { cx: cx.toFixed(1), cy: cy.toFixed(1), r: 7, fill: colour(unit.outcome) }));
      if (unit.outcome === "invalid-signature") {
        g.append(svg("path", {
          d: "M" + (cx - 4) + " " + (cy - 4) + "L" + (cx + 4) + " " + (cy + 4) + "M" + (cx + 4) + " " + (cy - 4) + "L" + (cx - 4) + " " + (cy + 4),
          stroke: "#fff", "stroke-width": 2,
        }));
      }
      // The label beside the marker, on the first side where it covers nothing:
      // the sides alternate between neighbours.
      const label = svg("text", { x: cx + 10, y: cy + 4 }, String(unit.id));
      g.append(label);
      const w = label.getComputedTextLength ? label.getComputedTextLength() : 7 * String(unit.id).length;
      const sides = [
        [cx + 10, cy + 4, "start", cx + 10],
        [cx - 10, cy + 4, "end", cx - 10 - w],
        [cx, cy - 11, "middle", cx - w / 2],
        [cx, cy + 19, "middle", cx - w / 2],
      ];
      if (i % 2 === 1) sides.unshift(sides.splice(1, 1)[0]);
      const box = ([, Y, , left]) => ({ x: left, y: Y - 10, w, h: 12 });
      const side = sides.find((s) => free(box(s))) || sides[0];
      label.setAttribute("x", side[0].toFixed(1));
      label.setAttribute("y", side[1].toFixed(1));
      label.setAttribute("text-anchor", side[2]);
      label.setAttribute("data-kind", "unit-label");
      taken.push(box(side));
      const c = unit.counts;
      g.append(svg("title", {},
        unitText(unit.id) + "\n" + OUTCOME_TEXT[unit.outcome] +
        (unit.placed === "track" ? " (placed where heard strongest)" : "") +
        "\nheard " + c.heard + " times, " + c.delivered + " delivered, " + c.heldBack + " held back, " +
        c.repeats + " repeats, " + c.invalidSignature + " invalid signature, " + c.undecodable +
        " undecodable, " + c.unknownOrInactive + " unknown or inactive, " + c.passReports + " pass reports"));
    });
    // Deliveries at one spot (a lap driven again) share a marker.
    const spots = new Map();
    for (const result of data.results) {
      if (!result.position) continue;
      const X = x(result.position.lng), Y = y(result.position.lat);
      const key = Math.round(X / 2) + "," + Math.round(Y / 2);
      if (!spots.has(key)) spots.set(key, { X, Y, results: [] });
      spots.get(key).results.push(result);
    }
    for (const { X, Y, results } of spots.values()) {
      const [cx, cy] = place(X, Y, 12);
      root.append(svg("rect", {
        class: "delivery", "data-kind": "delivery-position", "data-count": results.length,
        x: (cx - 4).toFixed(1), y: (cy - 4).toFixed(1), width: 8, height: 8,
        transform: "rotate(45 " + cx.toFixed(1) + " " + cy.toFixed(1) + ")",
      }, svg("title", {}, results.map((r) => clock(r.t) + " delivered from " + unitText(r.unit)).join("\n"))));
    }
    root.append(svg("g", { class: "scale", "data-kind": "scale-bar" },
      svg("line", { x1: margin, y1: height - 14, x2: margin + pixels, y2: height - 14 }),
      svg("line", { x1: margin, y1: height - 19, x2: margin, y2: height - 9 }),
      svg("line", { x1: margin + pixels, y1: height - 19, x2: margin + pixels, y2: height - 9 }),
      svg("text", { x: margin + pixels + 6, y: height - 10 }, scaleText)));
  }

  // --- Timeline ------------------------------------------------------------------

  function timeline() {
    const lanes = data.units;
    const epoch = data.startEpoch;
    const x0 = epoch, x1 = epoch + Math.max(data.drivenSeconds, 1);
    const n = Math.max(lanes.length, 1);
    const width = () => Math.max(240, document.getElementById("timeline").clientWidth || 1160);
    // The unit names beside the rows take up to 170 pixels, less on a narrow
    // page; the speed chart's axis is as wide, so that the charts line up.
    const axisSize = Math.round(Math.min(170, Math.max(90, width() * 0.3)));
    const axisFont = "12px system-ui, -apple-system, \"Segoe UI\", \"Noto Sans\", \"Noto Sans CJK TC\", sans-serif";
    const measure = document.createElement("canvas").getContext("2d");
    measure.font = axisFont;
    // A text cut at its end ("…") to fit `room` pixels.
    function fitted(text, room) {
      if (measure.measureText(text).width <= room) return text;
      const chars = Array.from(text);
      while (chars.length > 1 && measure.measureText(chars.join("") + "…").width > room) chars.pop();
      return chars.join("") + "…";
    }
    const laneHeight = 22;
    const offset = data.utcOffsetMinutes * 60;
    // uPlot shows local fields of the dates it is given: shift them so that they
    // read as the capture's own time of day.
    const tzDate = (ts) => {
      const d = new Date((ts + offset) * 1000);
      return new Date(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate(), d.getUTCHours(), d.getUTCMinutes(), d.getUTCSeconds(), d.getUTCMilliseconds());
    };
    const laneTop = (i) => n - i;
    // Times of day on the time axis, with seconds only where needed.
    const timeValues = (u, splits) => {
      const whole = splits.every((v) => Math.abs((v + data.utcOffsetMinutes * 60) % 60) < 1e-6);
      return splits.map((v) => (whole ? clock(v - epoch).slice(0, 5) : clock(v - epoch)));
    };  // lane i spans [n - i - 1, n - i] on y
    const rssiFraction = (v) => Math.min(1, Math.max(0, (v + 100) / 70));

    const legend = document.getElementById("timeline-legend");
    legend.append(el("span", {}, "each row a unit: signal strength while heard (higher is stronger, -100 to -30 dBm)"));
    legend.append(swatch("delivered", colour("delivered"), true));
    legend.append(swatch("held back", colour("held-back"), true));
    legend.append(swatch("rejected", colour("invalid-signature"), true));
    legend.append(swatch("pass report (first, strongest, last)", "#000", false));
    legend.append(swatch("adapter off", "rgba(198, 40, 40, .3)", true));
    // The guess strip names a guess where its band has room for the name.
    legend.append(swatch("direction guess north, south or both", "#1565c0", true));
    legend.append(swatch("no direction (unknownNode, notFindPath, newNode)", "#9e9e9e", true));
    const notes = [];
    if (leftOut.guesses) {
      notes.push(leftOut.guesses + " direction guess changes from " + clock(leftOut.guessesUntil) +
        " on are left out of this page; the strip ends there.");
    }
    if (leftOut.passReports) {
      notes.push(leftOut.passReports + " pass reports are left out of this page; " +
        "vellble replay --reports writes every one.");
    }
    if (data.adapterOffJoined) {
      notes.push("Adapter-off periods less than " + data.adapterOffJoined + " s apart are drawn as one.");
    }
    legend.after(...notes.map(leftOutNote));

    const markers = [];  // [t, lane, kind, text]
    const laneOf = new Map(lanes.map((u, i) => [u.id, i]));
    for (const r of data.results) if (laneOf.has(r.unit)) markers.push([r.t, laneOf.get(r.unit), "delivered", "delivered"]);
    for (const r of data.heldBack) if (laneOf.has(r.unit)) markers.push([r.t, laneOf.get(r.unit), "held-back", "held back: " + r.reasonText]);
    for (const r of data.rejected) if (laneOf.has(r.unit)) markers.push([r.t, laneOf.get(r.unit), "invalid-signature", "rejected: " + r.reasonText]);
    // Those whose rows the page left out, thinned.
    const LATER = { "delivered": ["delivered", ""], "held-back": ["held-back", "held back: "], "rejected": ["invalid-signature", "rejected: "] };
    lanes.forEach((u, lane) => {
      for (const [t, kind, text] of u.leftOutMarks || []) markers.push([t, lane, LATER[kind][0], kind === "delivered" ? "delivered" : LATER[kind][1] + text]);
    });

    function drawLanes(u) {
      const ctx = u.ctx;
      const { left, top, width: w, height: h } = u.bbox;
      const min = u.scales.x.min - epoch, max = u.scales.x.max - epoch;
      ctx.save();
      ctx.beginPath();
      ctx.rect(left, top, w, h);
      ctx.clip();
      const px = (t) => u.valToPos(t + epoch, "x", true);
      const py = (v) => u.valToPos(v, "y", true);
      lanes.forEach((unit, i) => {
        const yTop = py(laneTop(i)), yBottom = py(laneTop(i) - 1);
        if (i % 2 === 1) {
          ctx.fillStyle = "rgba(0,0,0,0.03)";
          ctx.fillRect(left, yTop, w, yBottom - yTop);
        }
        const ts = unit.rssi.t, vs = unit.rssi.v;
        ctx.strokeStyle = colour(unit.outcome);
        ctx.fillStyle = colour(unit.outcome);
        ctx.lineWidth = 1.5 * devicePixelRatio;
        ctx.beginPath();
        let open = false;
        for (let k = 0; k < ts.length; k++) {
          if (ts[k] < min - 10 || ts[k] > max + 10 || vs[k] === null) { open = false; continue; }
          const X = px(ts[k]), Y = yBottom - rssiFraction(vs[k]) * (yBottom - yTop) * 0.9;
          if (!open) { ctx.moveTo(X, Y); open = true; } else ctx.lineTo(X, Y);
          if (ts.length < 400) ctx.fillRect(X - 1, Y - 1, 2, 2);
        }
        ctx.stroke();
        for (const pass of unit.passes) {
          if (pass.t < min || pass.t > max) continue;
          const X = px(pass.t), Y = yBottom - rssiFraction(pass.rssi) * (yBottom - yTop) * 0.9;
          ctx.fillStyle = "#000";
          ctx.beginPath();
          ctx.arc(X, Y, 2.5 * devicePixelRatio, 0, 2 * Math.PI);
          ctx.fill();
        }
      });
      const size = 5 * devicePixelRatio;
      for (const [t, lane, kind] of markers) {
        if (t < min || t > max) continue;
        const X = px(t), Y = py(laneTop(lane)) + size + 1;
        ctx.fillStyle = colour(kind);
        ctx.beginPath();
        if (kind === "delivered") { ctx.moveTo(X, Y - size); ctx.lineTo(X + size, Y + size); ctx.lineTo(X - size, Y + size); }
        else ctx.rect(X - size, Y - size, 2 * size, 2 * size);
        ctx.closePath();
        ctx.fill();
      }
      ctx.restore();
    }

    // Adapter-off bands and guess bands are elements over the chart, moved on
    // every redraw.
    const guessStrip = document.getElementById("guess-strip");
    // The width of a guess's name in its band, measured once per name.
    const labelWidths = new Map();
    function labelWidth(name) {
      if (!labelWidths.has(name)) {
        const probe = el("div", { class: "guess probe" }, el("span", {}, name));
        guessStrip.append(probe);
        labelWidths.set(name, probe.firstChild.getBoundingClientRect().width);
        probe.remove();
      }
      return labelWidths.get(name);
    }
    function placeBands(u) {
      for (const band of u.over.querySelectorAll(".adapter-off")) band.remove();
      for (const [from, to] of data.adapterOff) {
        const a = u.valToPos(from + epoch, "x"), b = u.valToPos(to + epoch, "x");
        const l = Math.max(0, a), r = Math.min(u.over.clientWidth || u.bbox.width / devicePixelRatio, b);
        const band = el("div", { class: "adapter-off", "data-kind": "adapter-off", "data-from": from, "data-to": to,
          title: "adapter off " + clock(from) + " to " + clock(to) });
        band.style.left = l + "px";
        band.style.width = Math.max(0, r - l) + "px";
        band.style.display = r <= l ? "none" : "";
        const label = el("span", {}, "adapter off");
        band.append(label);
        u.over.append(band);
        // The name from the band's left edge on, or before the band where the
        // chart ends too soon for it, or none where neither side has room.
        const room = u.over.clientWidth, w = label.offsetWidth + 4;
        if (r > l && l + w > room) {
          if (l - w >= 0) label.style.left = -w + "px";
          else label.remove();
        }
      }
      guessStrip.replaceChildren();
      guessStrip.style.marginLeft = u.over.offsetLeft + "px";
      const right = u.over.clientWidth;
      guessStrip.style.width = right + "px";
      data.guesses.forEach(([t, name], i) => {
        const end = i + 1 < data.guesses.length ? data.guesses[i + 1][0]
          : leftOut.guessesUntil !== null ? leftOut.guessesUntil : data.drivenSeconds;
        const a = Math.max(0, u.valToPos(t + epoch, "x")), b = Math.min(right, u.valToPos(end + epoch, "x"));
        if (b <= a) return;
        const band = el("div", { class: "guess g-" + name, "data-kind": "guess", "data-guess": name,
          title: "direction guess " + name + " from " + clock(t) });
        band.style.left = a + "px";
        // A pixel between neighbours where the band has room for it.
        const w = b - a > 2 ? b - a - 1 : b - a;
        band.style.width = w + "px";
        if (labelWidth(name) <= w) band.append(el("span", {}, name));
        guessStrip.append(band);
      });
      const range = document.getElementById("timeline-range");
      range.dataset.from = (u.scales.x.min - epoch).toFixed(3);
      range.dataset.to = (u.scales.x.max - epoch).toFixed(3);
      range.textContent = clock(u.scales.x.min - epoch) + " to " + clock(u.scales.x.max - epoch);
    }

    const hover = document.getElementById("hover");
    function showHover(u) {
      const { left, top } = u.cursor;
      if (left === undefined || left < 0) return;
      const t = u.posToVal(left, "x") - epoch;
      const lane = n - Math.ceil(u.posToVal(top, "y"));
      let text = clock(t) + " (t = " + t.toFixed(1) + " s)";
      const speedAt = nearest(data.track.t, t);
      if (speedAt >= 0 && data.track.speed[speedAt] !== null) text += ", " + data.track.speed[speedAt] + " km/h";
      const g = data.guesses.filter(([gt]) => gt <= t).pop();
      if (g) text += ", direction guess " + g[1];
      if (data.adapterOff.some(([from, to]) => from <= t && t < to)) text += ", adapter off";
      const unit = lanes[lane];
      if (unit && top >= 0) {
        // What this unit did at this moment: heard or not, and what became of
        // its messages within a few pixels of the pointer.
        const perPixel = (u.scales.x.max - u.scales.x.min) / u.bbox.width * devicePixelRatio;
        const heard = heardAt(unit.rssi, t);
        text += "\n" + unitText(unit.id) + ": " + (heard ? "heard, " + heard[1] + " dBm at " + clock(heard[0]) : "not heard");
        for (const [mt, ml, , what] of markers) if (ml === lane && Math.abs(mt - t) < 6 * perPixel) text += "\n" + clock(mt) + " " + what;
        for (const pass of unit.passes) if (Math.abs(pass.t - t) < 6 * perPixel) text += "\n" + clock(pass.t) + " pass report (" + pass.kind + ", " + pass.rssi + " dBm)";
      }
      hover.textContent = text;
    }
    // The signal point nearest to t while the unit was heard at t ([t, dBm]), or
    // null: heard means between two points of the series without a gap (a null
    // point) between them, or within 3 s of a point.
    function heardAt(series, t) {
      const ts = series.t, vs = series.v;
      const k = nearest(ts, t);
      if (k < 0) return null;
      const at = (i) => (i >= 0 && i < ts.length && vs[i] !== null ? [ts[i], vs[i]] : null);
      if (vs[k] !== null && Math.abs(ts[k] - t) < 3) return at(k);
      const other = ts[k] <= t ? k + 1 : k - 1;
      return at(k) && at(other) ? at(k) : null;
    }
    function nearest(ts, t) {
      if (!ts.length) return -1;
      let lo = 0, hi = ts.length - 1;
      while (lo < hi) { const mid = (lo + hi) >> 1; if (ts[mid] < t) lo = mid + 1; else hi = mid; }
      if (lo > 0 && Math.abs(ts[lo - 1] - t) < Math.abs(ts[lo] - t)) lo--;
      return lo;
    }

    const charts = [];
    let syncing = false;
    function syncScale(u, key) {
      if (key !== "x" || syncing) return;
      syncing = true;
      for (const other of charts) if (other !== u) other.setScale("x", { min: u.scales.x.min, max: u.scales.x.max });
      syncing = false;
    }
    const sync = { key: "drive" };
    const lanesChart = new uPlot({
      width: width(),
      height: Math.min(24 + n * laneHeight + 40, 4000),
      tzDate,
      legend: { show: false },
      cursor: { sync, drag: { x: true, y: false, setScale: true }, points: { show: false } },
      scales: { x: { time: true, range: (u, min, max) => [min, max] }, y: { auto: false, range: [0, n] } },
      axes: [
        { grid: { stroke: "#eee" }, values: timeValues },
        {
          size: axisSize, gap: 4, font: axisFont, grid: { show: false }, ticks: { show: false },
          splits: () => lanes.map((_, i) => laneTop(i) - 0.5),
          values: (u, splits) => splits.map((s) => {
            const unit = lanes[n - Math.ceil(s)];
            if (!unit) return "";
            const name = unit.name ? " " + unit.name : " ?";
            return fitted(unit.id + name, axisSize - 10);
          }),
        },
      ],
      series: [{}, { label: "lanes", stroke: "transparent", points: { show: false } }],
      hooks: {
        draw: [drawLanes, placeBands],
        setScale: [syncScale],
        setCursor: [showHover],
      },
    }, [[x0, x1], [null, null]], document.getElementById("timeline"));
    charts.push(lanesChart);

    // The speed over the whole drive's span: the ends of the drive as gaps.
    const speedTs = [x0].concat(data.track.t.map((t) => t + epoch), [x1]);
    const speeds = [null].concat(data.track.speed, [null]);
    // The speed axis: at most four steps of a round size from 0 to at or above
    // the highest speed, so that the line never runs above the top tick.
    const highest = data.track.speed.reduce((m, v) => (v !== null && v > m ? v : m), 0);
    const step = [5, 10, 20, 25, 50, 100, 200, 500].find((s) => Math.ceil(Math.max(highest, 10) / s) <= 4) || Math.ceil(highest / 4);
    const speedTicks = [];
    for (let v = 0; v < highest || speedTicks.length < 2; v += step) speedTicks.push(v);
    if (speedTicks[speedTicks.length - 1] < highest) speedTicks.push(speedTicks[speedTicks.length - 1] + step);
    const speedTop = speedTicks[speedTicks.length - 1];
    // The highest speed in view, labelled at its first point.
    const peak = el("div", { class: "speed-peak", "data-kind": "speed-peak" });
    function labelPeak(u) {
      const [ts, vs] = [u.data[0], u.data[1]];
      let best = -1;
      for (let i = 0; i < ts.length; i++) {
        if (vs[i] === null || ts[i] < u.scales.x.min || ts[i] > u.scales.x.max) continue;
        if (best < 0 || vs[i] > vs[best]) best = i;
      }
      if (best < 0) { peak.remove(); return; }
      if (!peak.isConnected) u.over.append(peak);
      peak.textContent = vs[best] + " km/h";
      peak.dataset.speed = vs[best];
      peak.title = "highest speed in view, at " + clock(ts[best] - epoch);
      const X = u.valToPos(ts[best], "x"), Y = u.valToPos(vs[best], "speed");
      const w = peak.offsetWidth, h = peak.offsetHeight;
      peak.style.left = Math.max(0, Math.min(u.over.clientWidth - w, X - w / 2)) + "px";
      peak.style.top = (Y - h - 2 >= 0 ? Y - h - 2 : Y + 4) + "px";
    }
    const speedChart = new uPlot({
      width: width(),
      height: 150,
      tzDate,
      legend: { show: false },
      cursor: { sync, drag: { x: true, y: false, setScale: true } },
      scales: { x: { time: true, range: (u, min, max) => [min, max] }, speed: { auto: false, range: [0, speedTop] } },
      axes: [
        { grid: { stroke: "#eee" }, values: timeValues },
        {
          scale: "speed", size: axisSize - 20, label: "speed km/h", labelSize: 20, grid: { stroke: "#eee" },
          splits: () => speedTicks,
        },
      ],
      series: [{}, { label: "speed", scale: "speed", stroke: "#1565c0", width: 1.5, spanGaps: false, points: { show: false } }],
      hooks: { setScale: [syncScale], draw: [labelPeak] },
    }, [speedTs, speeds], document.getElementById("speed-chart"));
    document.getElementById("speed-chart").dataset.ticks = speedTicks.join(" ");
    charts.push(speedChart);

    const zoom = (factor, centre) => {
      const { min, max } = lanesChart.scales.x;
      const c = centre === undefined ? (min + max) / 2 : centre;
      let a = c - (c - min) * factor, b = c + (max - c) * factor;
      if (b - a >= x1 - x0) { a = x0; b = x1; }
      if (b - a < 2) return;
      lanesChart.setScale("x", { min: a, max: b });
    };
    const pan = (fraction) => {
      const { min, max } = lanesChart.scales.x;
      let shift = (max - min) * fraction;
      shift = Math.max(x0 - min, Math.min(x1 - max, shift));
      lanesChart.setScale("x", { min: min + shift, max: max + shift });
    };
    document.getElementById("zoom-in").addEventListener("click", () => zoom(0.5));
    document.getElementById("zoom-out").addEventListener("click", () => zoom(2));
    document.getElementById("pan-left").addEventListener("click", () => pan(-0.25));
    document.getElementById("pan-right").addEventListener("click", () => pan(0.25));
    document.getElementById("zoom-reset").addEventListener("click", () => lanesChart.setScale("x", { min: x0, max: x1 }));
    for (const chart of charts) {
      chart.over.addEventListener("wheel", (event) => {
        event.preventDefault();
        if (event.shiftKey) pan(Math.sign(event.deltaY || event.deltaX) * 0.15);
        else zoom(event.deltaY < 0 ? 0.8 : 1.25, chart.posToVal(event.offsetX, "x"));
      }, { passive: false });
    }
    window.addEventListener("resize", () => {
      for (const chart of charts) chart.setSize({ width: width(), height: chart.height });
    });
    hover.textContent = "Point at the timeline for details.";
  }

  // --- What the host got -----------------------------------------------------------

  // Speed classes 1 to 15, higher is faster; 0 is a cell without a value.
  const SPEED_CLASSES = [
    [0, 0, "#e0e0e0", "0: no value"],
    [1, 3, "#d32f2f", "1-3"],
    [4, 5, "#f57c00", "4-5"],
    [6, 7, "#fbc02d", "6-7"],
    [8, 15, "#388e3c", "8-15"],
  ];
  const speedColour = (v) => (SPEED_CLASSES.find(([a, b]) => v >= a && v <= b) || SPEED_CLASSES[0])[2];

  const markText = (mark) => mark.place + " " + (mark.location / 1000).toFixed(1) + "K";
  const markFont = document.createElement("canvas").getContext("2d");
  markFont.font = "10px " + getComputedStyle(document.body).fontFamily;
  function speedBar(result) {
    const cells = result.speeds;
    const marks = result.scene3 ? result.scene3.marks : [];
    const cell = 12, width = cells.length * cell;
    // A mark's label goes on the first row where it clears the labels before it.
    const rowEnds = [];
    const rows = marks.map((mark, i) => {
      const X = marks.slice(0, i).reduce((at, m) => at + m.speeds.length, 0) * cell + 2;
      const w = markFont.measureText(markText(mark)).width;
      let row = rowEnds.findIndex((end) => X >= end + 4);
      if (row < 0) row = rowEnds.push(0) - 1;
      rowEnds[row] = X + w;
      return row;
    });
    const height = marks.length ? 34 + 12 * (rowEnds.length - 1) : 18;
    const root = svg("svg", { viewBox: "0 0 " + width + " " + height, "data-kind": "speed-bar" });
    cells.forEach((v, i) => {
      root.append(svg("rect", {
        x: i * cell + 0.5, y: 2, width: cell - 1, height: 14, rx: 1.5, fill: speedColour(v),
        "data-speed": v,
      }, svg("title", {}, "cell " + (i + 1) + ": speed class " + v)));
    });
    // Each mark stands where its cells begin.
    let at = 0;
    marks.forEach((mark, i) => {
      const X = at * cell;
      root.append(svg("line", { x1: X + 0.5, y1: 0, x2: X + 0.5, y2: 20 + 12 * rows[i], stroke: "#1f2328", "stroke-width": 1 }));
      root.append(svg("text", { x: X + 2, y: 30 + 12 * rows[i], "data-kind": "road-mark" }, markText(mark)));
      at += mark.speeds.length;
      if (i === marks.length - 1 && at > 0) root.append(svg("line", { x1: at * cell - 0.5, y1: 0, x2: at * cell - 0.5, y2: 20, stroke: "#1f2328", "stroke-width": 1 }));
    });
    return el("div", { class: "speedbar" }, root);
  }

  function results() {
    const legend = document.getElementById("speed-legend");
    legend.append(el("span", {}, "speed cells by class:"));
    for (const [, , fill, text] of SPEED_CLASSES) legend.append(swatch(text, fill, true));
    const host = document.getElementById("results");
    if (leftOut.results) {
      document.getElementById("results-count").textContent =
        "(" + (data.results.length + leftOut.results) + " results, the first " + data.results.length + " shown)";
      host.append(leftOutNote(leftOut.results + " more results are left out of this page; " +
        "vellble replay of the capture prints every one."));
    } else {
      document.getElementById("results-count").textContent = "(" + data.results.length + " results)";
    }
    if (!data.results.length) host.append(el("p", { class: "empty" }, "No result was delivered."));
    data.results.forEach((result, index) => {
      const card = el("article", { class: "card", "data-kind": "result", "data-unit": result.unit, "data-index": index });
      // The time and the guess on one line, the unit on its own below them.
      card.append(el("header", {},
        el("span", { class: "when" }, el("strong", {}, clock(result.t)), " #" + (index + 1)),
        el("span", { class: "unit" }, ...words(unitText(result.unit))),
        el("span", { class: "direction" }, "guess " + result.guess)));
      if (result.speeds) card.append(speedBar(result));
      if (result.travelTime) {
        const tt = result.travelTime;
        const title = tt.title || (result.scene3 && result.scene3.fromTo) || "travel time";
        card.append(el("div", { class: "travel", "data-kind": "travel-time" },
          el("div", { class: "title" }, title),
          el("span", { class: "minutes" }, tt.delay || tt.minutes + " min"),
          tt.distance ? el("span", {}, tt.distance) : null,
          el("div", { class: "free", "data-kind": "free-text" }, tt.freeText)));
      }
      if (result.events.length) {
        const list = el("ul", { class: "events" });
        for (const event of result.events) {
          const image = data.images[String(event.graph)];
          const picture = image
            ? el("img", { src: image, alt: "pictogram " + event.graph })
            : el("span", { class: "pictogram", title: "pictogram " + event.graph + " (no image in the reference data)" }, String(event.graph));
          list.append(el("li", { "data-kind": "event" },
            picture,
            el("span", { class: "priority p" + event.priority, title: "priority code " + event.priority }, event.priorityName || "code " + event.priority),
            el("span", { class: "text", "data-kind": "free-text" }, event.text === null ? "(text does not decode)" : event.text)));
        }
        card.append(list);
      }
      let pretty = result.json;
      try { pretty = JSON.stringify(JSON.parse(result.json), null, 2); } catch (e) { /* shown as it came */ }
      card.append(el("details", {}, el("summary", {}, "host JSON"), el("pre", {}, pretty)));
      host.append(card);
    });
  }

  // --- Held back and rejected --------------------------------------------------------

  function held() {
    const implausible = data.implausible || [];
    const rows = data.heldBack.map((r) => ["held-back", r]).concat(data.rejected.map((r) => ["rejected", r]),
      implausible.map((r) => ["implausible", r]));
    rows.sort((a, b) => a[1].t - b[1].t);
    const heldBack = data.heldBack.length + leftOut.heldBack, rejected = data.rejected.length + leftOut.rejected;
    const marked = implausible.length + leftOut.implausible;
    document.getElementById("held-count").textContent =
      "(" + heldBack + " held back, " + rejected + " rejected" +
      (marked ? ", " + marked + " implausible" : "") + ")";
    if (leftOut.heldBack || leftOut.rejected || leftOut.implausible) {
      document.getElementById("held").before(leftOutNote(
        [[leftOut.heldBack, "held back"], [leftOut.rejected, "rejected"], [leftOut.implausible, "implausible"]]
          .filter(([count]) => count).map(([count, what]) => count + " " + what).join(", ") +
        " left out of this page (it holds the first rows of each kind); the capture holds them all."));
    }
    const body = document.querySelector("#held tbody");
    if (!rows.length) body.append(el("tr", {}, el("td", { colspan: 5, class: "empty" }, "Nothing was held back or rejected.")));
    for (const [kind, r] of rows) {
      const detail = kind === "held-back" ? "direction guess " + r.guess
        : kind === "implausible" ? (r.distanceMetres / 1000).toFixed(1) + " km"
        : (r.detail || "set " + r.uuid);
      body.append(el("tr", { "data-kind": kind, "data-reason": r.reason, "data-unit": r.unit === null ? null : r.unit },
        el("td", {}, clock(r.t)),
        el("td", { class: "what" }, kind === "held-back" ? "held back" : kind),
        el("td", {}, unitText(r.unit)),
        el("td", {}, r.reasonText),
        el("td", { class: "detail" }, detail)));
    }
  }

  summary();
  map();
  results();
  held();
  timeline();
  document.body.dataset.ready = "true";
})();
