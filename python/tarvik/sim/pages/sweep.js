"use strict";
// Draws, per world and zone, a small chart: the share of runs that reached
// the zone (bars, left axis) and the median time to it (dots, right axis)
// against each combination of the sweep's parameter values.
(function () {
  const data = JSON.parse(document.getElementById("sweep-data").textContent);
  const SVG = "http://www.w3.org/2000/svg";
  const H = 200, LEFT = 40, RIGHT = 46, TOP = 12, BOTTOM = 40;

  function el(name, attrs, text) {
    const node = document.createElementNS(SVG, name);
    for (const [key, value] of Object.entries(attrs || {})) node.setAttribute(key, String(value));
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // A round top for the time axis: 1, 2 or 5 times a power of ten.
  function niceTop(value) {
    if (!(value > 0)) return 1;
    const power = Math.pow(10, Math.floor(Math.log10(value)));
    for (const step of [1, 2, 5, 10]) if (value <= step * power) return step * power;
    return 10 * power;
  }

  function chart(world, zone) {
    const groups = world.groups;
    // Wide enough for every combination's label under its bar.
    const longest = Math.max(0, ...groups.map((g) => g.label.length));
    const W = Math.max(360, LEFT + RIGHT + groups.length * Math.max(48, 7 * longest + 12));
    const plotW = W - LEFT - RIGHT, plotH = H - TOP - BOTTOM;
    const slot = plotW / Math.max(groups.length, 1);
    const times = groups.map((g) => g.zones[zone].median_s).filter((t) => t !== null);
    const top = niceTop(Math.max(0, ...times));
    const svg = el("svg", {width: W, height: H, viewBox: `0 0 ${W} ${H}`, role: "img",
      "aria-label": `${zone}: reached % and median time per parameter value`});
    for (const share of [0, 50, 100]) {
      const y = TOP + plotH * (1 - share / 100);
      svg.append(el("line", {class: "grid", x1: LEFT, x2: W - RIGHT, y1: y, y2: y}));
      svg.append(el("text", {x: LEFT - 4, y: y + 4, "text-anchor": "end"}, `${share}%`));
      svg.append(el("text", {class: "time-label", x: W - RIGHT + 4, y: y + 4},
        `${(top * share / 100).toFixed(top <= 5 ? 1 : 0)} s`));
    }
    svg.append(el("line", {class: "axis", x1: LEFT, x2: W - RIGHT, y1: TOP + plotH, y2: TOP + plotH}));
    const line = [];
    groups.forEach((group, i) => {
      const tally = group.zones[zone];
      const middle = LEFT + slot * (i + 0.5);
      const share = group.runs ? (100 * tally.reached) / group.runs : 0;
      const barH = (plotH * share) / 100;
      const bar = el("rect", {class: "bar", x: middle - slot * 0.3, width: slot * 0.6,
        y: TOP + plotH - barH, height: barH, "data-key": group.key, "data-reached": share.toFixed(0)});
      bar.append(el("title", {}, `${group.key}: reached in ${tally.reached} of ${group.runs}`));
      svg.append(bar);
      svg.append(el("text", {x: middle, y: TOP + plotH + 14, "text-anchor": "middle"}, group.label));
      if (tally.median_s !== null) {
        const y = TOP + plotH * (1 - tally.median_s / top);
        line.push(`${middle},${y}`);
        const dot = el("circle", {class: "dot", cx: middle, cy: y, r: 4, "data-key": group.key,
          "data-median": tally.median_s});
        dot.append(el("title", {}, `${group.key}: median ${tally.median_s.toFixed(2)} s`));
        svg.append(dot);
      }
    });
    if (line.length > 1) svg.insertBefore(el("polyline", {class: "time", points: line.join(" ")}),
      svg.querySelector("circle"));
    svg.append(el("text", {x: LEFT, y: H - 6}, data.axis));
    const figure = document.createElement("figure");
    figure.className = "chart";
    figure.dataset.zone = zone;
    const caption = document.createElement("figcaption");
    caption.textContent = `zone ${zone}: reached % (bars) and median time (dots)`;
    figure.append(caption, svg);
    return figure;
  }

  data.worlds.forEach((world, i) => {
    const place = document.querySelector(`section.world[data-index="${i}"] .charts`);
    if (!place) return;
    if (!world.zones.length) {
      const note = document.createElement("p");
      note.className = "help";
      note.textContent = "This world has no zones.";
      place.append(note);
    }
    for (const zone of world.zones) place.append(chart(world, zone));
  });
})();
