// The status log drawn on a canvas: panels over one time axis (battery, temperatures, currents, lamp and
// sonde, cable out), the live points since the page was opened drawn lighter on top, and a read-out of every
// series at the time under the pointer or finger. Plain canvas, no library: the page must work with nothing
// but what the unit serves.
'use strict';

const HxPlot = (() => {
  // The status log's own column names (its header line), what each panel draws, and how. Colours are chosen
  // to read on the light and the dark background alike.
  const PANELS = [
    { title: 'Battery', unit: 'V', series: [
      { column: 'battery voltage [mV]', label: 'battery voltage', color: '#3b82f6', scale: 0.001, digits: 2,
        limitKey: 'Battery/Voltage', limitScale: 0.001 },
    ] },
    { title: 'Temperatures', unit: '\u00b0C', series: [
      { column: 'internal temperature [Deg C]', label: 'processor', color: '#e5484d', digits: 1 },
      { column: 'cm3 temperature [Deg C]', label: 'compute module', color: '#f59e0b', digits: 1,
        limitKey: 'Temperature/CM3' },
      { column: 'encoder temperature [Deg C]', label: 'boost converter', color: '#a855f7', digits: 1 },
    ] },
    { title: 'Currents', unit: 'mA', series: [
      { column: 'battery current [mA]', label: 'battery', color: '#3b82f6', digits: 0, limitKey: 'Battery/Current' },
      { column: 'led current [mA]', label: 'LED', color: '#22a55b', digits: 0 },
      { column: 'interstage current [mA]', label: 'interstage', color: '#f59e0b', digits: 0 },
      { column: 'peribore led current [mA]', label: 'probe LED', color: '#a855f7', digits: 0 },
    ] },
    { title: 'Lamp and sonde', unit: '%', series: [
      { column: 'lamp value [%]', label: 'lamp', color: '#eab308', digits: 0, lamp: true },
      { column: 'sonde state', label: 'sonde on', color: '#14b8a6', band: true },
    ] },
    { title: 'Cable out', unit: 'm', series: [
      { column: 'coiler value', label: 'cable out', color: '#0ea5e9', digits: 2, cable: true },
    ] },
  ];
  // The boost converter's sensor reads -99.99 when there is no reading: a gap, not a temperature.
  const NO_READING = -99;
  // Rows further apart than this are not joined: the unit was off between them.
  const JOIN_LIMIT_MS = 2.5 * 1800e3;
  const LIVE_JOIN_MS = 60e3;

  let last = null; // what was drawn, for the read-out

  function value(row, series, options) {
    const text = row[series.column];
    if (text === undefined || text === null || text === '') return null;
    let number = Number(text);
    if (!Number.isFinite(number)) return null;
    if (series.band) return number === 1 ? 1 : 0;
    if (series.lamp) return number < 0 ? 0 : number; // -1: switched off
    if (series.cable) {
      if (options.metresPerCount === null) return null;
      number = (((number & 0xffff) ^ 0x8000) - 0x8000) * options.metresPerCount;
      return options.feet ? number * 3.28084 : number;
    }
    if (number <= NO_READING) return null;
    return number * (series.scale || 1);
  }

  function niceStep(span, count) {
    const raw = span / Math.max(1, count);
    const power = Math.pow(10, Math.floor(Math.log10(raw)));
    for (const factor of [1, 2, 2.5, 5, 10]) {
      if (raw <= factor * power) return factor * power;
    }
    return 10 * power;
  }

  function colours(canvas) {
    const style = getComputedStyle(canvas);
    const get = (name, fallback) => (style.getPropertyValue(name) || '').trim() || fallback;
    return { ink: get('--ink', '#1d2733'), muted: get('--muted', '#5f6b78'), line: get('--line', '#d7dde3'),
      bad: get('--bad', '#c0262d') };
  }

  const TICKS_MIN = [15, 30, 60, 120, 180, 360, 720, 1440, 2880, 10080];
  const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

  // Draws the rows (and the live points) of the range: the last `hours` up to now, or all (0). Returns
  // {rows, live, from, to}: how many of each were drawn and the range's ends.
  function draw(canvas, options) {
    const ratio = window.devicePixelRatio || 1;
    const width = Math.max(260, canvas.clientWidth || 600);
    const phone = width < 520;
    const panelHeight = phone ? 96 : 110;
    const top = 4, axis = 20, gap = 22;
    const height = top + PANELS.length * (panelHeight + gap) + axis - gap + 4;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    canvas.style.height = height + 'px';
    const g = canvas.getContext('2d');
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, width, height);
    const ink = colours(canvas);
    g.font = (phone ? 11 : 12) + 'px system-ui, sans-serif';

    const timed = (rows, live) => {
      const out = [];
      for (const row of rows || []) {
        const t = options.timeOf(row.timestamp);
        if (t !== null) out.push({ t, row, live });
      }
      return out.sort((a, b) => a.t - b.t);
    };
    const logged = timed(options.rows, false);
    const live = timed(options.live, true);
    const now = options.now;
    let from = options.hours > 0 ? now - options.hours * 3600e3 : Math.min(
      logged.length ? logged[0].t : now, live.length ? live[0].t : now);
    const to = Math.max(now, logged.length ? logged[logged.length - 1].t : now);
    if (to - from < 10 * 60e3) from = to - 10 * 60e3;
    const shownLog = logged.filter((p) => p.t >= from && p.t <= to);
    const shownLive = live.filter((p) => p.t >= from && p.t <= to);
    // What was drawn, for whoever checks the plot from outside (the browser test).
    canvas.dataset.rows = String(shownLog.length);
    canvas.dataset.live = String(shownLive.length);
    canvas.dataset.width = String(width);

    const left = phone ? 40 : 48, right = 8;
    const x = (t) => left + (t - from) / (to - from) * (width - left - right);
    const panels = [];
    const all = shownLog.concat(shownLive);
    if (!all.length) {
      g.fillStyle = ink.muted;
      g.fillText('No rows in this range yet: the status log gains one every 30 minutes, and live', 8, 20);
      g.fillText('points are added while this page is open.', 8, 36);
      last = null;
      return { rows: 0, live: 0, from, to };
    }

    PANELS.forEach((panel, index) => {
      const y0 = top + index * (panelHeight + gap) + 14;
      const inner = panelHeight - 14;
      let low = Infinity, high = -Infinity;
      for (const p of all) {
        for (const s of panel.series) {
          if (s.band) continue;
          const v = value(p.row, s, options);
          if (v !== null) { low = Math.min(low, v); high = Math.max(high, v); }
        }
      }
      if (low === Infinity) { low = 0; high = 1; }
      if (panel.series.some((s) => s.lamp)) { low = 0; high = Math.max(high, 50); }
      if (high - low < 1e-9) { low -= 0.5; high += 0.5; }
      const pad = (high - low) * 0.08;
      low -= pad; high += pad;
      const y = (v) => y0 + inner - (v - low) / (high - low) * inner;
      panels.push({ panel, y0, inner, low, high, y });

      const unit = panel.series.some((s) => s.cable) ? (options.feet ? 'ft' : 'm') : panel.unit;
      g.fillStyle = ink.ink;
      g.fillText(panel.title + ' [' + unit + ']', left, y0 - 4);
      g.strokeStyle = ink.line;
      g.lineWidth = 1;
      g.strokeRect(left, y0, width - left - right, inner);
      g.fillStyle = ink.muted;
      const step = niceStep(high - low, phone ? 2 : 3);
      for (let v = Math.ceil(low / step) * step; v <= high; v += step) {
        g.beginPath(); g.moveTo(left, y(v)); g.lineTo(width - right, y(v)); g.stroke();
        const label = String(+v.toFixed(3));
        g.fillText(label, left - 4 - g.measureText(label).width, y(v) + 4);
      }
      for (const s of panel.series) {
        if (s.band) {
          // The sonde's on-times as a band along the panel's foot.
          g.fillStyle = s.color + '55';
          for (let i = 0; i < all.length; ++i) {
            const p = all[i];
            if (value(p.row, s, options) !== 1) continue;
            const next = all[i + 1];
            const end = next && next.t - p.t < (p.live ? LIVE_JOIN_MS : JOIN_LIMIT_MS) ? next.t : p.t + 60e3;
            g.fillRect(x(p.t), y0 + inner - 8, Math.max(1, x(end) - x(p.t)), 8);
          }
          continue;
        }
        // The controller's warning limits, dashed, where they fall inside the panel.
        const limits = s.limitKey ? (options.limits || {})[s.limitKey] : null;
        if (limits) {
          g.save();
          g.setLineDash([4, 4]);
          g.strokeStyle = ink.bad;
          for (const key of ['under_below', 'over_above']) {
            const v = limits[key] === undefined ? null : limits[key] * (s.limitScale || 1);
            if (v === null || v <= low || v >= high) continue;
            g.beginPath(); g.moveTo(left, y(v)); g.lineTo(width - right, y(v)); g.stroke();
          }
          g.restore();
        }
        for (const [points, alpha, join] of [[shownLog, 1, JOIN_LIMIT_MS], [shownLive, 0.55, LIVE_JOIN_MS]]) {
          g.strokeStyle = s.color;
          g.globalAlpha = alpha;
          g.lineWidth = 1.8;
          g.beginPath();
          let previous = null;
          for (const p of points) {
            const v = value(p.row, s, options);
            if (v === null) { previous = null; continue; }
            if (previous === null || p.t - previous > join) {
              g.moveTo(x(p.t), y(v));
              g.lineTo(x(p.t) + 0.5, y(v)); // a lone point still shows
            } else {
              g.lineTo(x(p.t), y(v));
            }
            previous = p.t;
          }
          g.stroke();
          g.globalAlpha = 1;
        }
      }
    });

    // Time labels in the unit's clock, as many as fit: hours and minutes, the day at midnight.
    g.fillStyle = ink.muted;
    const span = to - from;
    const room = Math.max(2, Math.floor((width - left - right) / (phone ? 62 : 80)));
    const stepMin = TICKS_MIN.find((m) => span / (m * 60e3) <= room) || 10080;
    const stepMs = stepMin * 60e3;
    const offset = options.wall(0).getTime();
    const startWall = Math.ceil((from + offset) / stepMs) * stepMs;
    let lastRight = -Infinity;
    for (let w = startWall; w - offset <= to; w += stepMs) {
      const t = w - offset;
      const d = new Date(w);
      const midnight = d.getUTCHours() === 0 && d.getUTCMinutes() === 0;
      const clock = String(d.getUTCHours()).padStart(2, '0') + ':' + String(d.getUTCMinutes()).padStart(2, '0');
      const label = midnight || stepMin >= 1440 ? d.getUTCDate() + ' ' + MONTHS[d.getUTCMonth()] : clock;
      const lw = g.measureText(label).width;
      const lx = Math.min(width - right - lw, Math.max(left, x(t) - lw / 2));
      if (lx < lastRight + 6) continue;
      g.strokeStyle = ink.line;
      g.beginPath(); g.moveTo(x(t), top + 14); g.lineTo(x(t), height - axis); g.stroke();
      g.fillText(label, lx, height - 6);
      lastRight = lx + lw;
    }
    last = { x, from, to, left, right, width, height, panels, points: all.sort((a, b) => a.t - b.t), options };
    return { rows: shownLog.length, live: shownLive.length, from, to };
  }

  // The legend, outside the plot: every series once, with its colour.
  function legend(list) {
    if (list.childElementCount) return;
    for (const panel of PANELS) {
      for (const s of panel.series) {
        const item = document.createElement('li');
        const swatch = document.createElement('span');
        swatch.className = 'swatch';
        swatch.style.background = s.color;
        item.append(swatch, document.createTextNode(s.label));
        list.appendChild(item);
      }
    }
  }

  // The read-out at a point of the canvas (CSS pixels from its left); null outside the data.
  function readOut(px) {
    if (!last || !last.points.length || px < last.left || px > last.width - last.right) return null;
    const t = last.from + (px - last.left) / (last.width - last.left - last.right) * (last.to - last.from);
    let best = null;
    for (const p of last.points) {
      if (best === null || Math.abs(p.t - t) < Math.abs(best.t - t)) best = p;
    }
    const lines = [];
    for (const { panel } of last.panels) {
      for (const s of panel.series) {
        const v = value(best.row, s, last.options);
        if (v === null) continue;
        const unit = s.cable ? (last.options.feet ? 'ft' : 'm') : panel.unit;
        lines.push({ label: s.label, color: s.color, text: s.band ? (v ? 'on' : 'off') : v.toFixed(s.digits) + '\u00a0' + unit });
      }
    }
    return { point: best, x: last.x(best.t), lines };
  }

  // Hover with a mouse, touch and drag with a finger: the time and every series' value under it.
  function attachHover(canvas, tip, timeText) {
    const show = (clientX) => {
      const box = canvas.getBoundingClientRect();
      const found = readOut(clientX - box.left);
      if (!found) { tip.hidden = true; return; }
      const rows = [];
      const head = document.createElement('div');
      head.className = 'tip-time';
      head.textContent = timeText(found.point.t) + (found.point.live ? ' (live)' : '');
      rows.push(head);
      for (const line of found.lines) {
        const row = document.createElement('div');
        const swatch = document.createElement('span');
        swatch.className = 'swatch';
        swatch.style.background = line.color;
        row.append(swatch, document.createTextNode(line.label + ': ' + line.text));
        rows.push(row);
      }
      tip.replaceChildren(...rows);
      tip.hidden = false;
      tip.style.setProperty('--cursor-x', found.x + 'px');
      const tipWidth = tip.offsetWidth;
      const leftSide = found.x > box.width / 2;
      tip.style.left = Math.max(0, leftSide ? found.x - tipWidth - 10 : found.x + 10) + 'px';
      canvas.dataset.hover = String(found.point.t);
      canvas.style.setProperty('--cursor-x', found.x + 'px');
      canvas.parentElement.style.setProperty('--cursor-x', found.x + 'px');
      canvas.parentElement.classList.add('hovering');
    };
    const hide = () => { tip.hidden = true; canvas.parentElement.classList.remove('hovering'); };
    canvas.addEventListener('mousemove', (event) => show(event.clientX));
    canvas.addEventListener('mouseleave', hide);
    canvas.addEventListener('touchstart', (event) => { if (event.touches[0]) show(event.touches[0].clientX); }, { passive: true });
    canvas.addEventListener('touchmove', (event) => { if (event.touches[0]) show(event.touches[0].clientX); }, { passive: true });
  }

  return { draw, legend, attachHover, readOut };
})();
