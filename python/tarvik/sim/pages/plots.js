// The replay page's plots: the run's readings over time, one strip per
// kind of value (sensor readings, wheel speeds, motor commands in percent)
// on a shared time axis, with the time on screen marked. Each series has a
// check box in its strip's legend that shows or hides it.
//
// The series are drawn on one canvas per strip, again only when the data,
// the choice of series or the size change (at most once a frame); the mark
// is drawn on a canvas of its own over it, so moving it costs the same
// however long the run is. A series of more ticks than the strip has pixel
// columns is drawn column by column, through its first, lowest, highest and
// last value in each.
//
// A motor register as a speed command's percent, signed (reverse below 0):
// its duty over the duty per percent. A duty beyond 100 % comes from a
// velocity command or a position move (BEMF units): null.
function motorPercent(D, mode, duty) {
  const percent = duty / D.plot.dutyPerPercent;
  if (percent > 100) return null;
  return mode === 2 ? percent : mode === 1 ? -percent : 0;
}

function tarvikPlots(D, root, seek) {
  "use strict";
  const COLOURS = ["#2b6cb0", "#c05621", "#2f855a", "#9b2c2c", "#6b46c1", "#b7791f"];
  const MARGIN = {left: 44, right: 10, top: 6, bottom: 18};

  // Each strip: its series (name, colour, value at tick i), and its value
  // range, fixed or fitted to what it shows.
  const strips = [
    {id: "sensors", title: "sensor readings", unit: "", range: () => [0, 1024], step: 256, series: []},
    {id: "wheels", title: "wheel speeds", unit: "rad/s", range: (lo, hi) => around(lo, hi, 1), series: []},
    {id: "motors", title: "motor commands", unit: "%", range: () => [-100, 100], series: []},
  ];
  const [sensorStrip, wheelStrip, motorStrip] = strips;
  function addSeries(strip, name, value) {
    strip.series.push({name, value, colour: COLOURS[strip.series.length % COLOURS.length], shown: true});
  }
  function addSensor(port) {
    if (sensorStrip.series.some((s) => s.port === port)) return;
    addSeries(sensorStrip, D.plot.sensors[port] || "a" + port, (i) => D.s[port][i]);
    sensorStrip.series[sensorStrip.series.length - 1].port = port;
  }
  Object.keys(D.s).map(Number).sort((a, b) => a - b).forEach(addSensor);
  D.plot.wheels.forEach((name, k) => addSeries(wheelStrip, name, (i) => D.w[k] ? D.w[k][i] : null));
  D.plot.motors.forEach((name, p) =>
    addSeries(motorStrip, name, (i) => D.mm[p] ? motorPercent(D, D.mm[p][i], D.md[p][i]) : null));

  // A range symmetric about 0 that holds every value, at least ±least.
  function around(lo, hi, least) {
    const top = niceCeil(Math.max(least, Math.abs(lo), Math.abs(hi)));
    return [-top, top];
  }
  function niceCeil(v) {
    const p = Math.pow(10, Math.floor(Math.log10(v))), m = v / p;
    return (m <= 1 ? 1 : m <= 2 ? 2 : m <= 2.5 ? 2.5 : m <= 5 ? 5 : 10) * p;
  }
  function niceStep(span, count) {
    const raw = span / count, p = Math.pow(10, Math.floor(Math.log10(raw))), m = raw / p;
    return (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * p;
  }
  const trim = (v) => String(Math.round(v * 1000) / 1000);

  for (const strip of strips) {
    const box = document.createElement("div");
    box.className = "strip";
    box.id = "plot-" + strip.id;
    const legend = document.createElement("div");
    legend.className = "legend";
    const title = document.createElement("span");
    title.className = "strip-title";
    title.textContent = strip.title + (strip.unit ? " (" + strip.unit + ")" : "");
    legend.appendChild(title);
    const area = document.createElement("div");
    area.className = "plot-area";
    strip.base = document.createElement("canvas");
    strip.base.className = "plot";
    strip.base.setAttribute("role", "img");
    strip.base.setAttribute("aria-label", strip.title + " over time");
    strip.over = document.createElement("canvas");
    strip.over.className = "plot-mark";
    area.append(strip.base, strip.over);
    box.append(legend, area);
    root.appendChild(box);
    strip.box = box;
    strip.legend = legend;
    for (const s of strip.series) addBox(strip, s);
    area.addEventListener("click", (e) => {
      if (!strip.view) return;
      const r = strip.over.getBoundingClientRect(), v = strip.view;
      seek(v.t0 + (e.clientX - r.left - v.left) / v.width * (v.t1 - v.t0));
    });
  }
  function addBox(strip, s) {
    const label = document.createElement("label");
    const box = document.createElement("input");
    box.type = "checkbox";
    box.checked = s.shown;
    box.dataset.series = s.name;
    box.addEventListener("change", () => { s.shown = box.checked; changed(); });
    const swatch = document.createElement("span");
    swatch.className = "swatch";
    swatch.style.background = s.colour;
    label.append(box, swatch, document.createTextNode(s.name));
    strip.legend.appendChild(label);
  }

  // Drawn again in the next frame; for new ticks alone (a live run), at
  // most every GROWN ms, as a long run takes a while to draw.
  const GROWN = 200;
  let markAt = -1, pending = false, waiting = null, lastDrawn = 0;
  function changed() {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => { pending = false; draw(); });
  }
  function grown() {
    if (waiting !== null || pending) return;
    waiting = setTimeout(() => { waiting = null; changed(); }, Math.max(0, lastDrawn + GROWN - performance.now()));
  }

  function fit(canvas) {
    const ratio = window.devicePixelRatio || 1, w = canvas.clientWidth, h = canvas.clientHeight;
    if (canvas.width !== Math.round(w * ratio) || canvas.height !== Math.round(h * ratio)) {
      canvas.width = Math.round(w * ratio);
      canvas.height = Math.round(h * ratio);
    }
    const g = canvas.getContext("2d");
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, w, h);
    return [g, w, h];
  }

  function draw() {
    lastDrawn = performance.now();
    const n = D.t.length, t0 = 0, t1 = Math.max(n ? D.t[n - 1] : 0, 1e-3);
    for (const strip of strips) {
      const shown = strip.series.filter((s) => s.shown);
      strip.box.hidden = strip.series.length === 0;  // a world without sensors has no sensor plot
      strip.box.dataset.shown = shown.map((s) => s.name).join(",");
      const [g, w, h] = fit(strip.base);
      let lo = Infinity, hi = -Infinity;
      for (const s of shown) for (let i = 0; i < n; i++) {
        const v = s.value(i);
        if (v !== null && v !== undefined) { if (v < lo) lo = v; if (v > hi) hi = v; }
      }
      if (lo > hi) { lo = 0; hi = 0; }
      const [y0, y1] = strip.range(lo, hi);
      const v = {left: MARGIN.left, top: MARGIN.top, width: Math.max(w - MARGIN.left - MARGIN.right, 1),
                 height: Math.max(h - MARGIN.top - MARGIN.bottom, 1), t0, t1, y0, y1};
      strip.view = v;
      Object.assign(strip.base.dataset, {left: v.left, top: v.top, width: v.width, height: v.height,
                                         t0, t1, y0, y1});
      axes(g, v, strip.step);
      g.save();
      g.beginPath();
      g.rect(v.left, v.top, v.width, v.height);
      g.clip();
      for (const s of shown) line(g, v, s, n);
      g.restore();
    }
    mark(markAt);
  }

  const px = (v, t) => v.left + (t - v.t0) / (v.t1 - v.t0) * v.width;
  const py = (v, y) => v.top + (v.y1 - y) / (v.y1 - v.y0) * v.height;

  function axes(g, v, step) {
    g.font = "11px system-ui, sans-serif";
    g.lineWidth = 1;
    g.strokeStyle = "#e2e8f0";
    g.fillStyle = "#4a5568";
    g.textAlign = "right";
    g.textBaseline = "middle";
    const ys = step || niceStep(v.y1 - v.y0, 4);
    for (let y = Math.ceil(v.y0 / ys) * ys; y <= v.y1 + ys * 1e-6; y += ys) {
      const sy = Math.round(py(v, y)) + 0.5;
      g.beginPath(); g.moveTo(v.left, sy); g.lineTo(v.left + v.width, sy); g.stroke();
      g.fillText(trim(y), v.left - 4, sy);
    }
    g.textAlign = "center";
    g.textBaseline = "top";
    const ts = niceStep(v.t1 - v.t0, Math.max(2, Math.floor(v.width / 90)));
    for (let t = 0; t <= v.t1 + ts * 1e-6; t += ts) {
      const sx = Math.round(px(v, t)) + 0.5;
      g.beginPath(); g.moveTo(sx, v.top); g.lineTo(sx, v.top + v.height); g.stroke();
      g.fillText(trim(t) + " s", sx, v.top + v.height + 3);
    }
    g.strokeStyle = "#a0aec0";
    g.strokeRect(v.left + 0.5, v.top + 0.5, v.width - 1, v.height - 1);
  }

  function line(g, v, s, n) {
    g.strokeStyle = s.colour;
    g.lineWidth = 2;
    g.lineJoin = "round";
    g.beginPath();
    let open = false, column = null, first = 0, low = 0, high = 0, last = 0;
    const flush = () => {
      if (column === null) return;
      const x = column + 0.5;
      if (open) g.lineTo(x, py(v, first)); else g.moveTo(x, py(v, first));
      if (low !== first) g.lineTo(x, py(v, low));
      if (high !== low) g.lineTo(x, py(v, high));
      g.lineTo(x, py(v, last));
      open = true;
      column = null;
    };
    for (let i = 0; i < n; i++) {
      const y = s.value(i);
      if (y === null || y === undefined) { flush(); open = false; continue; }
      const x = Math.floor(px(v, D.t[i]));
      if (x !== column) {
        flush();
        column = x; first = low = high = last = y;
      } else {
        if (y < low) low = y;
        if (y > high) high = y;
        last = y;
      }
    }
    flush();
    g.stroke();
  }

  // The mark of tick i: a line at its time through every strip, and a dot
  // on each series shown.
  function mark(i) {
    markAt = i;
    for (const strip of strips) {
      const [g] = fit(strip.over), v = strip.view;
      if (!v || i < 0 || i >= D.t.length) { strip.over.dataset.markX = ""; continue; }
      const x = Math.min(px(v, D.t[i]), v.left + v.width);  // a tick newer than the plots waits at their end
      strip.over.dataset.markX = x;
      g.strokeStyle = "#1a202c";
      g.lineWidth = 1;
      g.beginPath(); g.moveTo(Math.round(x) + 0.5, v.top); g.lineTo(Math.round(x) + 0.5, v.top + v.height); g.stroke();
      for (const s of strip.series) {
        const y = s.shown ? s.value(i) : null;
        if (y === null || y === undefined) continue;
        g.fillStyle = s.colour;
        g.beginPath(); g.arc(x, Math.min(Math.max(py(v, y), v.top), v.top + v.height), 3, 0, 2 * Math.PI); g.fill();
      }
    }
  }

  // New ticks (a live run): new sensor ports get a series of their own.
  function added() {
    for (const port of Object.keys(D.s).map(Number)) {
      if (!sensorStrip.series.some((s) => s.port === port)) {
        addSensor(port);
        addBox(sensorStrip, sensorStrip.series[sensorStrip.series.length - 1]);
      }
    }
    grown();
  }

  window.addEventListener("resize", changed);
  draw();
  return {mark, added};
}
