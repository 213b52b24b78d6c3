// The replay page's script. It reads the run from #run-data and draws the
// tick the slider points at: the robot, its rays and spots, the path up to
// it and the wall contacts so far. Drawing work per frame does not grow with
// the number of ticks, beyond a binary search. A live page (run data with a
// "live" part) also follows the run as it goes, from the run's own server.
(function () {
"use strict";
const D = JSON.parse(document.getElementById("run-data").textContent);
const $ = (id) => document.getElementById(id);
let n = D.t.length;
const robot = $("robot"), slider = $("slider"), playBtn = $("play"), travelled = $("path");
const rays = Array.from(document.querySelectorAll("#rays .rayg"));
const spots = Array.from(robot.querySelectorAll(".spot"));
const levers = Array.from(robot.querySelectorAll(".bumper"));
const jaws = Array.from(robot.querySelectorAll(".jaw"));
const pressedLevel = new Map(D.bumpers.map((b) => [String(b.port), b.pressed]));
const marks = Array.from(document.querySelectorAll("#contacts .contact"));
const zoneShapes = Array.from(document.querySelectorAll("#zones .zone"));
const contacts = new Set(D.c);
const pieceShapes = D.pieceStart.map((_, k) => $("piece-" + k));
// In a match: the other robots, each drawn where its last tick at or before
// the time on screen left it.
const others = (D.others || []).map((o, k) => ({o, g: $("other-" + k),
  cell: document.querySelector("#readings td[data-other='" + k + "']")}));
const piecePaths = D.pieceStart.map((_, k) => $("piecepath-" + k));
const f = (v, d) => v.toFixed(d);
const toSvg = (x, y) => [x - D.frame[0], D.frame[1] - y];

function upper(arr, v) {  // first position whose value exceeds v
  let lo = 0, hi = arr.length;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (arr[mid] <= v) lo = mid + 1; else hi = mid; }
  return lo;
}

function pose(i) { return i < 0 ? D.start : [D.x[i], D.y[i], D.h[i]]; }

const pathText = D.path.map((i) => {
  const [x, y] = pose(i), [sx, sy] = toSvg(x, y);
  return f(sx, 2) + "," + f(sy, 2);
});
const readingCells = Array.from(document.querySelectorAll("#readings td[data-port]"));
const digitalCells = Array.from(document.querySelectorAll("#readings td[data-digital]"));
const servoCells = Array.from(document.querySelectorAll("#readings td[data-servo]"));
// The level of a digital port the world drives after tick i (null: none).
const levelAt = (port, i) => (i >= 0 && D.dg && D.dg[port] ? D.dg[port][i] : null);
// A click on a plot goes to the last tick at or before its time.
const plots = tarvikPlots(D, $("plots"), (t) => {
  if (n === 0) return;
  held = false;
  setPlaying(false);
  show(Math.min(n - 1, Math.max(0, upper(D.t, t) - 1)));
  simTime = D.t[idx];
});
let pathCount = -1, pathPrefix = "", marksShown = 0, idx = n ? (D.atEnd ? n - 1 : 0) : -1;

// A motor register as a speed command's percent: "fwd 40 %" for duty 160;
// a duty no speed command gives is a velocity's or a move's, in BEMF units.
function modeText(mode, duty) {
  const percent = motorPercent(D, 2, duty);
  const amount = percent === null ? duty + " BEMF" : String(Math.round(percent * 100) / 100) + " %";
  if (mode === 2) return "fwd " + amount;
  if (mode === 1) return "rev " + amount;
  return mode === 0 ? "off" : "mode " + mode + " " + amount;
}

function show(i) {
  idx = i;
  const [x, y, h] = pose(i);
  const [sx, sy] = toSvg(x, y);
  robot.setAttribute("transform",
    "translate(" + f(sx, 4) + "," + f(sy, 4) + ") rotate(" + f(-h * 180 / Math.PI, 4) + ") scale(1,-1)");
  robot.dataset.x = x; robot.dataset.y = y; robot.dataset.heading = h; robot.dataset.index = i;
  const c = Math.cos(h), s = Math.sin(h);
  for (const sen of D.sensors) {
    if (sen.kind !== "range") continue;
    const ox = x + c * sen.bx - s * sen.by, oy = y + s * sen.bx + c * sen.by, a = h + sen.angle;
    const d = i < 0 ? sen.d0 : sen.d[i];  // as the simulation measured it
    const [x1, y1] = toSvg(ox, oy), [x2, y2] = toSvg(ox + d * Math.cos(a), oy + d * Math.sin(a));
    const g = rays[sen.ray], line = g.firstChild, end = g.lastChild;
    line.setAttribute("x1", f(x1, 3)); line.setAttribute("y1", f(y1, 3));
    line.setAttribute("x2", f(x2, 3)); line.setAttribute("y2", f(y2, 3));
    end.setAttribute("cx", f(x2, 3)); end.setAttribute("cy", f(y2, 3));
    g.dataset.distance = d;
  }
  for (const spot of spots) {
    const r = i >= 0 ? D.s[spot.dataset.port][i] : null;
    spot.classList.toggle("online", r !== null && r < 512);
  }
  for (const jaw of jaws) {  // as the run had them, else as open as the servo's angle makes them
    const k = D.grippers.findIndex((c) => String(c.servo) === jaw.dataset.servo), g = D.grippers[k];
    const a = i >= 0 && D.sv ? D.sv[jaw.dataset.servo][i] : null;
    const opening = i >= 0 && D.jw && D.jw[k] ? D.jw[k][i]
      : a === null ? g.width : g.width * Math.min(Math.max((a - g.closed) / (g.open - g.closed), 0), 1);
    const y = f(g.y + Number(jaw.dataset.side) * opening / 2, 3);
    jaw.setAttribute("y1", y); jaw.setAttribute("y2", y);
    jaw.dataset.opening = opening;
  }
  for (const lever of levers) {  // lit while its port reads the pressed level
    lever.classList.toggle("lit", levelAt(lever.dataset.port, i) === pressedLevel.get(lever.dataset.port));
  }
  // The path: the thinned points up to this tick, then the robot itself.
  const count = upper(D.path, i);
  if (count !== pathCount) {
    pathCount = count;
    pathPrefix = pathText.slice(0, count).join(" ");
  }
  travelled.setAttribute("points", pathPrefix + " " + f(sx, 2) + "," + f(sy, 2));
  const shown = i < 0 ? 0 : upper(D.marks, i);
  for (let k = Math.min(shown, marksShown); k < Math.max(shown, marksShown); k++) {
    marks[k].classList.toggle("hidden", k >= shown);
  }
  marksShown = shown;
  showPieces(i);
  showOthers(i);
  const inside = zonesAt(i);
  for (const g of zoneShapes) g.classList.toggle("inside", inside.includes(Number(g.dataset.index)));
  readout(i, x, y, h, inside);
  plots.mark(i);
  if (i >= 0) slider.value = i;
  showButton();
}

function showOthers(i) {
  const t = i < 0 ? -Infinity : D.t[i];
  for (const {o, g, cell} of others) {
    const j = upper(o.t, t + 1e-9) - 1;
    const [x, y, h] = j < 0 ? o.start : [o.x[j], o.y[j], o.h[j]];
    if (cell) cell.textContent = "x " + f(x, 1) + " cm, y " + f(y, 1) + " cm, " + f(h * 180 / Math.PI, 1) + "\u00b0";
    const [sx, sy] = toSvg(x, y);
    g.setAttribute("transform",
      "translate(" + f(sx, 4) + "," + f(sy, 4) + ") rotate(" + f(-h * 180 / Math.PI, 4) + ") scale(1,-1)");
    g.dataset.x = x; g.dataset.y = y; g.dataset.heading = h;
  }
}

// Each piece where it stood after tick i, and its centre's path up to it:
// the thinned points up to the tick, then the piece itself.
function piecePose(k, i) { return i < 0 || !D.p[k] ? D.pieceStart[k] : [D.p[k][0][i], D.p[k][1][i], D.p[k][2][i]]; }
const piecePathText = D.piecePath.map((path, k) => path.map((i) => {
  const [x, y] = piecePose(k, i), [sx, sy] = toSvg(x, y);
  return f(sx, 2) + "," + f(sy, 2);
}));
function showPieces(i) {
  pieceShapes.forEach((g, k) => {
    const [x, y, h] = piecePose(k, i), [sx, sy] = toSvg(x, y);
    g.setAttribute("transform",
      "translate(" + f(sx, 4) + "," + f(sy, 4) + ") rotate(" + f(-h * 180 / Math.PI, 4) + ") scale(1,-1)");
    g.dataset.x = x; g.dataset.y = y; g.dataset.heading = h;
    const count = upper(D.piecePath[k], i);
    piecePaths[k].setAttribute("points", piecePathText[k].slice(0, count).join(" ") + " " + f(sx, 2) + "," + f(sy, 2));
  });
}

// The zones the pose point is in after tick i: each zone's list holds the
// tick positions where the robot goes in or out, so an odd count of them up
// to i means inside.
function zonesAt(i) {
  const inside = [];
  if (i < 0) return inside;
  D.zones.forEach((z, k) => { if (upper(z.flips, i) % 2 === 1) inside.push(k); });
  return inside;
}

function readout(i, x, y, h, inside) {
  const t = i >= 0 ? D.t[i] : 0;
  $("time").textContent = f(t, 2) + " s";
  $("time").dataset.time = t;
  $("tick").textContent = i >= 0 ? D.index[i] + " (" + (i + 1) + " of " + n + ")" : "none recorded";
  $("pose").textContent = "x " + f(x, 1) + " cm, y " + f(y, 1) + " cm, " + f(h * 180 / Math.PI, 1) + "\u00b0";
  $("wheels").textContent = i >= 0 ? D.w.map((w) => f(w[i], 2)).join(", ") + " rad/s" : "\u2013";
  $("motors").textContent =
    i >= 0 ? D.mm.map((m, p) => p + ": " + modeText(m[i], D.md[p][i])).join(" \u00b7 ") : "\u2013";
  $("contact").textContent = i >= 0 && contacts.has(i) ? "touching a wall" : "no";
  const zonesCell = $("zones-now");
  if (zonesCell) {
    zonesCell.textContent = inside.length ? inside.map((k) => D.zones[k].name).join(", ") : "none";
    zonesCell.dataset.zones = inside.map((k) => D.zones[k].name).join(",");
  }
  for (const cell of readingCells) {
    const r = i >= 0 ? D.s[cell.dataset.port][i] : null;
    cell.textContent = r === null ? "\u2013" : String(r);
  }
  for (const cell of digitalCells) {
    const level = levelAt(cell.dataset.digital, i), port = cell.dataset.digital;
    const pressed = pressedLevel.has(port) && level === pressedLevel.get(port);
    cell.textContent = level === null ? "\u2013" : level + (pressedLevel.has(port) ? (pressed ? " (pressed)" : "") : "");
    cell.dataset.level = level === null ? "" : String(level);
  }
  for (const cell of servoCells) {
    const a = i >= 0 && D.sv ? D.sv[cell.dataset.servo][i] : null;
    cell.textContent = a === null ? "\u2013" : f(a, 1) + "\u00b0";
  }
}

// Live: the run goes on while the page is open. Its new ticks come from the
// run's own server as events and are added to the data; while the newest
// tick is on screen the page follows them. When the run ends the server
// sends the finished run's page, which takes this one's place.
const append = (to, from) => { for (const v of from) to.push(v); };
function addTicks(F) {
  const base = n, following = isFollowing();
  if (F.others) {  // in a match: where the other robots stand at this frame's last tick
    const t = F.t[F.t.length - 1];
    F.others.forEach(([x, y, h], k) => {
      const o = others[k].o;
      o.t.push(t); o.x.push(x); o.y.push(y); o.h.push(h);
    });
  }
  for (const key of ["index", "t", "x", "y", "h"]) append(D[key], F[key]);
  for (const key of ["w", "mm", "md"]) F[key].forEach((col, k) => append(D[key][k] = D[key][k] || [], col));
  for (const port in F.s) append(D.s[port] = D.s[port] || [], F.s[port]);
  if (F.jw) F.jw.forEach((col, k) => append((D.jw = D.jw || [])[k] = D.jw[k] || [], col));
  for (const key of ["sv", "dg"]) {
    if (!F[key]) continue;
    D[key] = D[key] || {};
    for (const port in F[key]) append(D[key][port] = D[key][port] || [], F[key][port]);
  }
  for (const sen of D.sensors) if (sen.kind === "range") append(sen.d, F.d[sen.ray]);
  F.p.forEach((axes, k) => {
    axes.forEach((col, a) => append(((D.p[k] = D.p[k] || [[], [], []])[a]), col));
    for (let j = 0; j < F.t.length; j++) {  // a new path point once a piece has moved a pen's width
      const path = D.piecePath[k], [lx, ly] = piecePose(k, path.length ? path[path.length - 1] : -1);
      const [x, y] = piecePose(k, base + j);
      if (Math.hypot(x - lx, y - ly) < D.live.step) continue;
      path.push(base + j);
      const [sx, sy] = toSvg(x, y);
      piecePathText[k].push(f(sx, 2) + "," + f(sy, 2));
    }
  });
  for (const j of F.c) contacts.add(base + j);
  F.zin.forEach((inside, j) => D.zones.forEach((z, k) => {
    if (inside.includes(k) !== (z.flips.length % 2 === 1)) z.flips.push(base + j);
  }));
  const all = $("pathall"), view = $("view");
  for (let j = 0; j < F.t.length; j++) {
    const [lx, ly] = pose(D.path.length ? D.path[D.path.length - 1] : -1);
    if (Math.hypot(F.x[j] - lx, F.y[j] - ly) < D.live.step) continue;
    const [sx, sy] = toSvg(F.x[j], F.y[j]), point = view.createSVGPoint();
    D.path.push(base + j);
    pathText.push(f(sx, 2) + "," + f(sy, 2));
    point.x = sx; point.y = sy;
    all.points.appendItem(point);
  }
  if (F.t.length) keepInView(...toSvg(F.x[F.t.length - 1], F.y[F.t.length - 1]));
  const group = $("contacts");
  for (const m of F.marks) {
    group.insertAdjacentHTML("beforeend", m.svg);
    marks.push(group.lastElementChild);
    D.marks.push(base + m.at);
  }
  n = D.t.length;
  slider.max = Math.max(n - 1, 0);
  slider.disabled = playBtn.disabled = n === 0;
  $("caption").textContent = D.live.heading + " \u00b7 " + f(D.t[n - 1], 2) + " s simulated \u00b7 live";
  // Ticks are numbered from the start of the run: the newest tells how many there were.
  const total = D.index[n - 1] + 1;
  $("shown").textContent = n === total ? "live: all " + total.toLocaleString("en") + " ticks so far"
    : "live: " + n.toLocaleString("en") + " of " + total.toLocaleString("en") +
      " ticks so far shown (a fast run is shown as it goes, skipping ticks)";
  plots.added();
  if (following) show(n - 1);
  showButton();
}
// A robot without a table's border may drive out of the drawn part: it grows.
function keepInView(sx, sy) {
  const view = $("view"), box = view.viewBox.baseVal, m = D.live.margin;
  const x0 = Math.min(box.x, sx - m), y0 = Math.min(box.y, sy - m);
  const x1 = Math.max(box.x + box.width, sx + m), y1 = Math.max(box.y + box.height, sy + m);
  if (x0 < box.x || y0 < box.y || x1 > box.x + box.width || y1 > box.y + box.height) {
    view.setAttribute("viewBox", [x0, y0, x1 - x0, y1 - y0].map((v) => f(v, 2)).join(" "));
  }
}
function follow(live) {
  document.body.dataset.live = "following";
  const source = new EventSource(live.events + "?run=" + encodeURIComponent(live.run) + "&after=" + live.after);
  source.addEventListener("ticks", (e) => addTicks(JSON.parse(e.data)));
  source.addEventListener("end", (e) => {
    source.close();
    D.live = null;
    playing = false;
    document.open();
    document.write(JSON.parse(e.data).page);
    document.close();
  });
  let failures = 0;
  source.addEventListener("open", () => { failures = 0; });
  source.addEventListener("error", () => {
    // It tries again by itself; a server that stays away is gone with its run.
    if (source.readyState === EventSource.CONNECTING && ++failures < 3) return;
    source.close();
    D.live = null;
    showButton();
    document.body.dataset.live = "lost";
    $("shown").textContent = "live: the run's server is gone; the page keeps what it received";
  });
}

// Playback: simulated time runs at `speed` times the wall clock.
// A live page follows the run while its newest tick is on screen, unless
// the button held it there; the button says so.
let playing = false, speed = 1, simTime = 0, lastFrame = null, held = false;
function isFollowing() { return Boolean(D.live) && idx === n - 1 && !playing && !held; }
function showButton() {
  const following = isFollowing();
  playBtn.textContent = following ? "Following the run" : playing ? "Pause" : "Play";
  playBtn.title = following ? "the newest tick is on screen as it comes; click to stay on this one" : "";
  playBtn.setAttribute("aria-pressed", String(playing || following));
}
function setPlaying(on) {
  held = false;
  if (on && D.live && idx >= n - 1) {
    // At the newest tick of a live run, play is following it.
    playing = false;
    showButton();
    return;
  }
  playing = on && n > 1;
  showButton();
  if (playing) {
    if (idx >= n - 1) show(0);
    simTime = D.t[idx];
    lastFrame = null;
    requestAnimationFrame(frame);
  }
}
function frame(now) {
  if (!playing) return;
  if (lastFrame !== null) simTime += (now - lastFrame) / 1000 * speed;
  lastFrame = now;
  const i = Math.max(0, upper(D.t, simTime) - 1);
  if (i !== idx) show(i);
  if (i >= n - 1) { setPlaying(false); return; }
  requestAnimationFrame(frame);
}
function step(by) {
  if (n === 0) return;
  held = false;
  show(Math.min(n - 1, Math.max(0, idx + by)));
  simTime = D.t[idx];
}

playBtn.addEventListener("click", () => {
  if (isFollowing()) { held = true; showButton(); } else setPlaying(!playing);
});
for (const b of document.querySelectorAll("button[data-speed]")) {
  b.addEventListener("click", () => {
    speed = Number(b.dataset.speed);
    for (const o of document.querySelectorAll("button[data-speed]")) o.setAttribute("aria-pressed", String(o === b));
  });
}
slider.addEventListener("input", () => { held = false; show(Number(slider.value)); simTime = D.t[idx]; });
// A plot's check box keeps its keys: space ticks it.
const ownKeys = (e) => e.target instanceof HTMLInputElement && e.target.type === "checkbox";
document.addEventListener("keydown", (e) => {
  if (e.altKey || e.ctrlKey || e.metaKey || ownKeys(e)) return;
  const by = e.shiftKey ? 20 : 1;
  if (e.key === " ") playBtn.click();
  else if (e.key === "ArrowRight" || e.key === "ArrowUp") step(by);
  else if (e.key === "ArrowLeft" || e.key === "ArrowDown") step(-by);
  else if (e.key === "Home") step(-n);
  else if (e.key === "End") step(n);
  else return;
  e.preventDefault();
});
// A focused button would also take the space bar as a click.
document.addEventListener("keyup", (e) => { if (e.key === " " && !ownKeys(e)) e.preventDefault(); });

if (n === 0) { slider.disabled = true; playBtn.disabled = true; }
if (D.live) follow(D.live);
show(idx);
document.body.dataset.ready = "true";
})();
