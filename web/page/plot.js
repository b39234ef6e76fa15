// The status log drawn on a canvas: three panels over one time axis (battery voltage, temperatures,
// currents). Plain canvas, no library: the page must work with nothing but what the unit serves.
'use strict';

const HxPlot = (() => {
  // The status log's own column names (its header line), what each panel draws, and how.
  const PANELS = [
    { title: 'Battery [V]', series: [
      { column: 'battery voltage [mV]', label: 'battery', color: '#0b6bcb', scale: 0.001 },
    ] },
    { title: 'Temperatures [\u00b0C]', series: [
      { column: 'internal temperature [Deg C]', label: 'processor', color: '#c0262d' },
      { column: 'cm3 temperature [Deg C]', label: 'compute module', color: '#b35c00' },
      { column: 'encoder temperature [Deg C]', label: 'boost converter', color: '#7a3db8' },
    ] },
    { title: 'Currents [mA]', series: [
      { column: 'battery current [mA]', label: 'battery', color: '#0b6bcb' },
      { column: 'led current [mA]', label: 'LED', color: '#1f8a4c' },
      { column: 'interstage current [mA]', label: 'interstage', color: '#b35c00' },
      { column: 'peribore led current [mA]', label: 'probe LED', color: '#7a3db8' },
    ] },
  ];
  // The boost converter's sensor reads -99.99 when there is no reading: a gap, not a temperature.
  const NO_READING = -99;

  // "dd-MM-yyyy HH:mm:ss", local time, as the controller writes it.
  function parseTime(text) {
    const m = /^(\d\d)-(\d\d)-(\d{4}) (\d\d):(\d\d):(\d\d)$/.exec(text || '');
    if (!m) return null;
    return new Date(+m[3], +m[2] - 1, +m[1], +m[4], +m[5], +m[6]).getTime();
  }

  function value(row, series) {
    const text = row[series.column];
    if (text === undefined || text === '') return null;
    const number = Number(text);
    if (!Number.isFinite(number) || number <= NO_READING) return null;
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

  function timeLabel(t, span) {
    const d = new Date(t);
    const two = (n) => String(n).padStart(2, '0');
    const clock = two(d.getHours()) + ':' + two(d.getMinutes());
    return span > 36 * 3600e3 ? two(d.getDate()) + '.' + two(d.getMonth() + 1) + '. ' + clock : clock;
  }

  // Draws the rows written within the last `hours` (0: all); returns how many rows it drew.
  function draw(canvas, rows, hours) {
    const ratio = window.devicePixelRatio || 1;
    const width = Math.max(280, canvas.clientWidth || 600);
    const height = Math.round(Math.min(560, Math.max(380, width * 0.6)));
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    canvas.style.height = height + 'px';
    const g = canvas.getContext('2d');
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, width, height);
    g.font = '12px system-ui, sans-serif';

    const timed = [];
    for (const row of rows) {
      const t = parseTime(row.timestamp);
      if (t !== null) timed.push({ t, row });
    }
    timed.sort((a, b) => a.t - b.t);
    let shown = timed;
    if (hours > 0 && timed.length) {
      const from = timed[timed.length - 1].t - hours * 3600e3;
      shown = timed.filter((p) => p.t >= from);
    }
    // What was drawn, for whoever checks the plot from outside (the browser test).
    canvas.dataset.rows = String(shown.length);
    canvas.dataset.width = String(width);
    if (!shown.length) {
      g.fillStyle = '#5f6b78';
      g.fillText('The status log has no rows yet (the controller writes one every 30 minutes).', 12, 24);
      return 0;
    }

    const left = 52, right = 12, top = 8, axis = 22, gap = 14;
    const panelHeight = (height - top - axis - gap * (PANELS.length - 1)) / PANELS.length;
    const t0 = shown[0].t;
    const t1 = Math.max(shown[shown.length - 1].t, t0 + 60e3);
    const x = (t) => left + (t - t0) / (t1 - t0) * (width - left - right);
    // Rows further apart than this are not joined: the unit was off between them.
    const joinLimit = 2.5 * 1800e3;

    PANELS.forEach((panel, index) => {
      const y0 = top + index * (panelHeight + gap);
      let low = Infinity, high = -Infinity;
      for (const p of shown) {
        for (const s of panel.series) {
          const v = value(p.row, s);
          if (v !== null) { low = Math.min(low, v); high = Math.max(high, v); }
        }
      }
      if (low === Infinity) { low = 0; high = 1; }
      if (high - low < 1e-9) { low -= 0.5; high += 0.5; }
      const pad = (high - low) * 0.08;
      low -= pad; high += pad;
      const y = (v) => y0 + panelHeight - (v - low) / (high - low) * panelHeight;

      g.strokeStyle = '#d7dde3';
      g.fillStyle = '#5f6b78';
      g.lineWidth = 1;
      g.strokeRect(left, y0, width - left - right, panelHeight);
      const step = niceStep(high - low, 4);
      for (let v = Math.ceil(low / step) * step; v <= high; v += step) {
        g.beginPath(); g.moveTo(left, y(v)); g.lineTo(width - right, y(v)); g.stroke();
        g.fillText(String(+v.toFixed(3)), 4, y(v) + 4);
      }
      g.fillStyle = '#1d2733';
      g.fillText(panel.title, left + 6, y0 + 14);
      let legendX = left + 6 + g.measureText(panel.title).width + 14;
      let legendY = y0 + 6;
      for (const s of panel.series) {
        // On a narrow screen the legend wraps under the title rather than running off the panel.
        const itemWidth = 13 + g.measureText(s.label).width + 12;
        if (legendX + itemWidth > width - right) { legendX = left + 6; legendY += 15; }
        g.fillStyle = s.color;
        g.fillRect(legendX, legendY, 10, 10);
        g.fillStyle = '#1d2733';
        g.fillText(s.label, legendX + 13, legendY + 9);
        legendX += itemWidth;

        g.strokeStyle = s.color;
        g.lineWidth = 1.6;
        g.beginPath();
        let previous = null;
        for (const p of shown) {
          const v = value(p.row, s);
          if (v === null) { previous = null; continue; }
          if (previous === null || p.t - previous > joinLimit) g.moveTo(x(p.t), y(v));
          else g.lineTo(x(p.t), y(v));
          previous = p.t;
        }
        g.stroke();
      }
    });

    g.fillStyle = '#5f6b78';
    const span = t1 - t0;
    const hourSteps = [1, 2, 3, 6, 12, 24, 48, 96];
    const wanted = Math.max(2, Math.floor((width - left - right) / 110));
    const stepHours = hourSteps.find((h) => span / (h * 3600e3) <= wanted) || 168;
    const stepMs = stepHours * 3600e3;
    const first = new Date(t0);
    first.setMinutes(0, 0, 0);
    for (let t = first.getTime(); t <= t1; t += stepMs) {
      if (t < t0) continue;
      const label = timeLabel(t, span);
      const lx = Math.min(width - right - g.measureText(label).width, Math.max(left, x(t) - 20));
      g.fillText(label, lx, height - 6);
    }
    return shown.length;
  }

  return { draw, parseTime };
})();
