// The unit's page: the state every second, the controls, the status log's plot and the command log's
// warnings, all from the service that serves this page (relative addresses: it works under any host name).
'use strict';

(() => {
  const STATE_PERIOD_MS = 1000;
  const LOG_PERIOD_MS = 5000;
  const HISTORY_PERIOD_MS = 60000;
  const REQUEST_TIMEOUT_MS = 3000;
  // The controller rewrites the state file several times a second while the MCU answers, and records the
  // processor temperature every 10 s in any case: older than this, the controller is not working.
  const STALE_STATE_S = 15;
  const METRES_TO_FEET = 3.28084;
  const WARNINGS_SHOWN = 8;

  const $ = (id) => document.getElementById(id);
  let historyRows = [];
  let historyHours = 72;
  let serviceDownSince = null;

  function fetchJson(url, options) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
    return fetch(url, Object.assign({ cache: 'no-store', signal: abort.signal }, options || {}))
      .then((response) => response.json().catch(() => ({})).then((body) => ({ ok: response.ok, status: response.status, body })))
      .finally(() => clearTimeout(timer));
  }

  function number(state, key) {
    const text = state[key];
    if (text === undefined || text === '') return null;
    const n = Number(text);
    return Number.isFinite(n) ? n : null;
  }

  function put(id, text) {
    const element = $(id);
    if (element.textContent !== text) element.textContent = text;
  }

  function fixed(n, digits, unit) {
    return n === null ? '\u2013' : n.toFixed(digits) + (unit ? '\u00a0' + unit : '');
  }

  function showLink(kind, text) {
    const link = $('link');
    link.className = 'link ' + kind;
    put('link', text);
    document.body.classList.toggle('stale-values', kind !== 'ok');
  }

  function showState(answer) {
    const state = answer.state || {};
    const config = answer.config || {};
    const age = answer.age_seconds;

    const mv = number(state, 'Battery/Voltage');
    put('battery-voltage', mv === null ? '\u2013' : (mv / 1000).toFixed(2) + '\u00a0V');
    const code = number(state, 'Battery/State');
    const current = number(state, 'Battery/Current');
    put('battery-detail', 'state ' + (code === null ? '\u2013' : code) + ' \u00b7 ' + fixed(current, 0, 'mA'));
    // The controller's own battery band (it logs a warning outside it), as the service tells it, in mV.
    const band = (config.limits || {})['Battery/Voltage'] || {};
    const low = mv !== null && mv > 0 && mv < band.under_below;
    const high = mv !== null && mv > band.over_above;
    $('battery-warning').hidden = !(low || high);
    put('battery-warning', low ? 'Low battery: charge or change it' : 'Battery voltage too high');
    $('card-battery').classList.toggle('alarm', low || high);

    const probe = number(state, 'Peribore/Detected') === 1;
    const lamp = number(state, 'Camera/Lamp');
    put('lamp', lamp === null ? '\u2013' : lamp < 0 ? 'off' : lamp + '\u00a0%');
    put('lamp-detail', probe ? 'probe lamp in use' : 'LED limit ' + (config['Lamp/MaxCurrent'] || '\u2013') + ' mA');

    // The counter is a signed 16-bit count, as the controller keeps it.
    const raw = number(state, 'Camera/Coiler');
    const count = raw === null ? null : ((raw & 0xffff) ^ 0x8000) - 0x8000;
    const offset = number(state, 'Camera/CoilerOffset') || 0;
    const scale = Number(config['Coiler/EncoderScalar']);
    if (count === null || !Number.isFinite(scale)) {
      put('cable', '\u2013');
      put('cable-detail', '\u00a0');
    } else {
      const metres = offset + count * scale;
      put('cable', metres.toFixed(2) + '\u00a0m');
      put('cable-detail', (metres * METRES_TO_FEET).toFixed(1) + ' ft \u00b7 count ' + count);
    }

    const sonde = number(state, 'Sonde/Enabled');
    put('sonde', sonde === null ? '\u2013' : sonde === 1 ? 'on' : 'off');
    put('sonde-detail', state['Sonde/Frequency'] ? 'frequency ' + state['Sonde/Frequency'] : 'frequency \u2013');

    put('probe', probe ? 'plugged' : 'none');
    put('probe-detail', 'LED ' + fixed(number(state, 'Current/LedPeribore'), 0, 'mA'));

    const hundredths = (key) => { const n = number(state, key); return n === null ? null : n / 100; };
    const boost = hundredths('Temperature/Boost');
    put('temp-cm3', fixed(number(state, 'Temperature/CM3'), 1, '\u00b0C'));
    put('temp-internal', fixed(number(state, 'Temperature/Internal'), 1, '\u00b0C'));
    put('temp-boost', boost !== null && boost <= -99 ? 'no reading' : fixed(boost, 1, '\u00b0C'));
    put('temp-led', fixed(hundredths('Temperature/LED'), 1, '\u00b0C'));
    const volts = (key) => { const n = number(state, key); return n === null ? null : n / 1000; };
    put('volt-inter', fixed(volts('Voltage/Inter'), 2, 'V'));
    put('volt-encoder', fixed(volts('Voltage/Encoder'), 2, 'V'));
    put('volt-camera', fixed(volts('Voltage/Camera'), 2, 'V'));
    put('volt-sonde', fixed(volts('Voltage/Sonde'), 2, 'V'));
    put('cur-led', fixed(number(state, 'Current/LedOut'), 0, 'mA'));
    put('cur-inter', fixed(number(state, 'Current/Inter'), 0, 'mA'));
    put('cur-peribore', fixed(number(state, 'Current/LedPeribore'), 0, 'mA'));

    put('version-software', state['Compute/SoftwareVersion'] || '\u2013');
    put('version-mcu', state['MCU/Version'] || '\u2013');
    put('camera-type', state['Camera/Type'] || '\u2013');
    put('model', config['Coiler/Model'] ? 'model ' + config['Coiler/Model'] : '');
    put('state-age', age === null || age === undefined ? 'never' : Math.floor(age) + ' s ago');

    if (age === null || age === undefined) {
      showLink('stale', 'The controller is not answering: it has written no state yet');
    } else if (age > STALE_STATE_S) {
      showLink('stale', 'The controller is not answering: its state is ' + Math.floor(age) + ' s old');
    } else {
      showLink('ok', 'Live');
    }
  }

  function pollState() {
    fetchJson('api/state')
      .then((answer) => {
        if (!answer.ok) throw new Error('status ' + answer.status);
        serviceDownSince = null;
        showState(answer.body);
      })
      .catch(() => {
        if (serviceDownSince === null) serviceDownSince = new Date();
        showLink('down', 'The unit\u2019s web service is not answering (since ' +
          serviceDownSince.toLocaleTimeString() + ')');
      })
      .finally(() => setTimeout(pollState, STATE_PERIOD_MS));
  }

  function pollWarnings() {
    fetchJson('api/log?lines=200')
      .then((answer) => {
        if (!answer.ok || !Array.isArray(answer.body)) return;
        const warnings = answer.body.filter((r) => r.level === 'warning' || r.level === 'critical')
          .slice(-WARNINGS_SHOWN).reverse();
        const list = $('warnings');
        const fresh = document.createDocumentFragment();
        if (!warnings.length) {
          const li = document.createElement('li');
          li.className = 'muted';
          li.textContent = 'No warnings in the recent command log.';
          fresh.appendChild(li);
        }
        for (const record of warnings) {
          const li = document.createElement('li');
          const time = document.createElement('span');
          time.className = 'time';
          time.textContent = record.time;
          const text = document.createElement('span');
          text.className = record.level === 'critical' ? 'critical' : 'warning-level';
          text.textContent = record.message;
          li.append(time, text);
          fresh.appendChild(li);
        }
        list.replaceChildren(fresh);
      })
      .catch(() => {})
      .finally(() => setTimeout(pollWarnings, LOG_PERIOD_MS));
  }

  function drawHistory() {
    const drawn = HxPlot.draw($('plot'), historyRows, historyHours);
    put('plot-note', drawn ? drawn + ' rows of the status log (one every 30 minutes)' : '\u00a0');
  }

  function pollHistory() {
    fetchJson('api/status-log')
      .then((answer) => {
        if (answer.ok && Array.isArray(answer.body)) {
          historyRows = answer.body;
          drawHistory();
        }
      })
      .catch(() => {})
      .finally(() => setTimeout(pollHistory, HISTORY_PERIOD_MS));
  }

  function send(command, argument, button) {
    const body = { command };
    if (argument !== undefined) body.argument = argument;
    if (button) button.disabled = true;
    const result = $('control-result');
    return fetchJson('api/command', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    }).then((answer) => {
      result.classList.toggle('error', !answer.ok);
      result.textContent = answer.ok ? 'Sent ' + answer.body.written + ' at ' + new Date().toLocaleTimeString()
        : 'Not sent: ' + (answer.body.error || 'status ' + answer.status);
    }).catch(() => {
      result.classList.add('error');
      result.textContent = 'Not sent: the unit\u2019s web service is not answering';
    }).finally(() => { if (button) button.disabled = false; });
  }

  document.querySelectorAll('button[data-command]').forEach((button) => {
    button.addEventListener('click', () => {
      if (button.dataset.confirm && !window.confirm(button.dataset.confirm)) return;
      send(button.dataset.command, button.dataset.argument, button);
    });
  });
  $('model-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const input = $('model-input');
    if (!input.checkValidity()) {
      $('control-result').classList.add('error');
      $('control-result').textContent = 'A model name is 1 to 32 letters, digits or dashes';
      return;
    }
    send('MODEL', input.value, event.submitter || null);
  });
  document.querySelectorAll('.range button').forEach((button) => {
    button.addEventListener('click', () => {
      document.querySelectorAll('.range button').forEach((b) => b.classList.toggle('chosen', b === button));
      historyHours = Number(button.dataset.hours);
      drawHistory();
    });
  });
  let resizeTimer = null;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(drawHistory, 150);
  });

  pollState();
  pollWarnings();
  pollHistory();
})();
