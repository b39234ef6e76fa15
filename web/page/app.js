// The unit's page: the state every second, the controls, the status log's plot and the command log's
// warnings, all from the service that serves this page (relative addresses: it works under any host name).
// What the unit's parts are doing (controller, MCU link, tethering, app, video) is judged by the service, with
// the same code as hx4471-status; the page only shows it. Every time is shown in the unit's own clock and zone.
'use strict';

(() => {
  const STATE_PERIOD_MS = 1000;
  const LOG_PERIOD_MS = 5000;
  const HISTORY_PERIOD_MS = 60000;
  const REQUEST_TIMEOUT_MS = 3000;
  const METRES_TO_FEET = 3.28084;
  const WARNINGS_SHOWN = 8;
  // The unit has no clock that survives power-off: beyond this, its times and the phone's part.
  const CLOCK_WARN_MS = 60000;
  // Live points are kept one every few seconds, for some hours: a trend for a fresh unit, not a second log.
  const LIVE_EVERY_MS = 5000;
  const LIVE_KEPT = 4 * 720;
  // A lamp level is reached by steps, each waited for until the state shows it (or this long).
  const LAMP_STEP_WAIT_MS = 4000;
  const LAMP_MAX_STEPS = 12;

  const $ = (id) => document.getElementById(id);
  const store = (() => { try { return window.localStorage; } catch (error) { return null; } })();
  const remember = (key, value) => { try { if (store) store.setItem(key, value); } catch (error) { /* private */ } };
  const recall = (key) => { try { return store ? store.getItem(key) : null; } catch (error) { return null; } };

  let logRows = [];
  let liveRows = [];
  let lastLiveAt = 0;
  let historyHours = 72;
  let serviceDownSince = null;
  let lastAnswer = null;
  // The unit's clock against this browser's: unit time = Date.now() + clockOffsetMs.
  let clockOffsetMs = 0;
  let unitZone = { offsetMin: -new Date().getTimezoneOffset(), name: '' };
  let feet = recall('hx4471-length') === 'ft';
  let lampTarget = null; // the level asked for by the page's last lamp control
  let lampNote = '';
  let lampNoteAt = 0; // when the page last asked for a lamp level: its note is shown for a while after
  const LAMP_NOTE_MS = 20000;
  let busy = false; // a control is under way

  // --- time: one form everywhere, the unit's clock and zone -------------------------------------------------
  const two = (n) => String(n).padStart(2, '0');
  const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  function unitNow() { return Date.now() + clockOffsetMs; }
  // The wall-clock fields of a moment in the unit's zone.
  function wall(ms) { return new Date(ms + unitZone.offsetMin * 60000); }
  function zoneText() {
    if (unitZone.name) return unitZone.name;
    const m = unitZone.offsetMin;
    return 'UTC' + (m < 0 ? '\u2212' : '+') + two(Math.floor(Math.abs(m) / 60)) + ':' + two(Math.abs(m) % 60);
  }
  function dayText(d) { return two(d.getUTCDate()) + ' ' + MONTHS[d.getUTCMonth()]; }
  // "14:03:22 CET" today, "17 Dec 14:03:22 CET" another day.
  function timeText(ms) {
    if (ms === null || ms === undefined || !Number.isFinite(ms)) return '\u2013';
    const d = wall(ms);
    const today = wall(unitNow());
    const clock = two(d.getUTCHours()) + ':' + two(d.getUTCMinutes()) + ':' + two(d.getUTCSeconds());
    const sameDay = d.getUTCFullYear() === today.getUTCFullYear() && d.getUTCMonth() === today.getUTCMonth() &&
      d.getUTCDate() === today.getUTCDate();
    return (sameDay ? '' : dayText(d) + (d.getUTCFullYear() !== today.getUTCFullYear() ? ' ' + d.getUTCFullYear() : '') +
      ' ') + clock + '\u00a0' + zoneText();
  }
  // The logs' "dd-MM-yyyy HH:mm:ss", the unit's local time, as a moment.
  function logTime(text) {
    const m = /^(\d\d)-(\d\d)-(\d{4}) (\d\d):(\d\d):(\d\d)$/.exec(text || '');
    if (!m) return null;
    return Date.UTC(+m[3], +m[2] - 1, +m[1], +m[4], +m[5], +m[6]) - unitZone.offsetMin * 60000;
  }
  // A moment as the logs write it, for a request's argument.
  function logText(ms) {
    const d = wall(ms);
    return two(d.getUTCDate()) + '-' + two(d.getUTCMonth() + 1) + '-' + d.getUTCFullYear() + ' ' +
      two(d.getUTCHours()) + ':' + two(d.getUTCMinutes()) + ':' + two(d.getUTCSeconds());
  }
  function ageText(seconds) {
    if (seconds === null || seconds === undefined) return 'never';
    if (seconds < 90) return Math.floor(seconds) + ' s ago';
    if (seconds < 5400) return Math.round(seconds / 60) + ' min ago';
    return (seconds / 3600).toFixed(1) + ' h ago';
  }

  // --- requests -----------------------------------------------------------------------------------------------
  function fetchJson(url, options) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
    return fetch(url, Object.assign({ cache: 'no-store', signal: abort.signal }, options || {}))
      .then((response) => response.json().catch(() => ({})).then((body) => ({ ok: response.ok, status: response.status, body })))
      .finally(() => clearTimeout(timer));
  }

  // --- small helpers ------------------------------------------------------------------------------------------
  function number(state, key) {
    const text = state[key];
    if (text === undefined || text === null || text === '') return null;
    const n = Number(text);
    return Number.isFinite(n) ? n : null;
  }
  function put(id, text) {
    const element = $(id);
    if (element.textContent !== text) element.textContent = text;
  }
  function fixed(n, digits, unit) {
    return n === null || n === undefined ? '\u2013' : n.toFixed(digits) + (unit ? '\u00a0' + unit : '');
  }
  function band(config, key) { return ((config || {}).limits || {})[key] || null; }
  function outside(value, limits) {
    if (value === null || !limits) return '';
    if (limits.over_above !== undefined && value > limits.over_above) return 'over';
    if (limits.under_below !== undefined && value < limits.under_below) return 'under';
    return '';
  }
  function length(metres, digits) {
    if (metres === null) return '\u2013';
    return feet ? (metres * METRES_TO_FEET).toFixed(digits === undefined ? 1 : digits) + '\u00a0ft'
      : metres.toFixed(digits === undefined ? 2 : digits) + '\u00a0m';
  }
  function signed16(raw) { return raw === null ? null : ((raw & 0xffff) ^ 0x8000) - 0x8000; }

  // --- the unit's parts ---------------------------------------------------------------------------------------
  function strip(id, kind, text) {
    const item = $(id);
    item.className = kind;
    const span = item.querySelector('span');
    if (span.textContent !== text) span.textContent = text;
  }

  // Whether the controls can work now, and if not why: a command needs the controller to read it, a lamp or
  // sonde step the MCU to carry it out.
  let controlsBlocked = '';
  function setControls(reason) {
    controlsBlocked = reason;
    const note = $('controls-note');
    note.hidden = !reason;
    put('controls-note', reason || '');
    document.querySelectorAll('#controls-panel button, #controls-panel input').forEach((element) => {
      element.disabled = Boolean(reason) || busy;
    });
  }

  function showUnit(answer) {
    const unit = answer.unit || {};
    const controller = unit.controller || {};
    const mcu = unit.mcu || {};
    const state = answer.state || {};
    let link = 'ok';
    let linkText = 'Live';
    let todo = '';
    let blocked = '';

    if (!answer.unit || !answer.unit.mcu) {
      showLink('waiting', 'Reading the unit\u2026');
      setControls('');
      return state;
    }
    // No lock, or a lock naming a process that is gone (a controller that died without removing it).
    if (controller.running === false || (controller.running === null && controller.pid)) {
      strip('strip-controller', 'bad', 'not running');
      link = 'bad';
      linkText = 'The controller is not running: values as of ' + timeText(mcu.last_alive_ms || answer.state_written_ms);
      todo = 'Switch the unit off and on again. If the controller stays stopped, run hx4471-status on the unit ' +
        'and send the support archive below.';
      blocked = 'The controls need the controller, which is not running.';
    } else if (controller.running === true) {
      strip('strip-controller', 'good', controller.last_start_ms ? 'running since ' + timeText(controller.last_start_ms)
        : 'running');
    } else {
      strip('strip-controller', 'unknown', controller.pid ? 'pid ' + controller.pid + ' not seen' : 'unknown');
    }

    if (answer.age_seconds === null || answer.age_seconds === undefined) {
      strip('strip-mcu', 'unknown', 'no state yet');
      if (link === 'ok') {
        link = 'waiting';
        linkText = 'The controller has written no state yet';
        blocked = blocked || 'The controls wait for the controller\u2019s first state.';
      }
    } else if (mcu.alive) {
      strip('strip-mcu', 'good', 'answering');
    } else {
      const since = mcu.last_alive_ms ? timeText(mcu.last_alive_ms) : timeText(answer.state_written_ms);
      strip('strip-mcu', 'bad', 'not answering since ' + since);
      if (link === 'ok') {
        link = 'bad';
        linkText = 'MCU not answering: values as of ' + since;
        todo = 'Check the cable between the reel and the camera. If the MCU stays silent, switch the unit off and on.';
        blocked = 'The lamp, sonde and counter need the MCU, which is not answering.';
      }
    }

    const tethering = unit.tethering || {};
    if (tethering.tethered === true) {
      strip('strip-phone', 'good', 'tethered' + (tethering.interface ? ' over ' + tethering.interface : '') +
        (tethering.phone ? ' (' + tethering.phone + ')' : ''));
    } else if (tethering.tethered === false) {
      strip('strip-phone', 'idle', 'not tethered');
    } else {
      strip('strip-phone', 'unknown', '\u2013');
    }
    const app = unit.app || {};
    strip('strip-app', app.connected === true ? 'good' : app.connected === false ? 'idle' : 'unknown',
      app.connected === true ? 'connected' : app.connected === false ? 'not connected' : '\u2013');
    const video = unit.video || {};
    const parts = [];
    if (video.local_output) parts.push('local ' + video.local_output);
    if (video.network_stream === true) parts.push('stream to ' + (video.stream_address || '?') + ':' + (video.stream_port || '?'));
    else if (video.network_stream === false) parts.push('no stream');
    strip('strip-video', video.local_output === 'failed' ? 'bad' : parts.length ? 'good' : 'unknown',
      parts.length ? parts.join(', ') : '\u2013');

    const shutdown = unit.shutdown || null;
    $('shutdown').hidden = !shutdown;
    if (shutdown) {
      put('shutdown', 'The unit is shutting down (' + (shutdown.reason || 'asked') + ' at ' + timeText(shutdown.at_ms) +
        '): it switches off by itself. Wait until it is off before you unplug it.');
      blocked = blocked || 'The unit is shutting down.';
    }

    $('what-to-do').hidden = !todo;
    put('what-to-do', todo);
    showLink(link, linkText);
    setControls(blocked);
    document.body.classList.toggle('stale-values', link !== 'ok');
    return state;
  }

  function showLink(kind, text) {
    const link = $('link');
    link.className = 'link ' + kind;
    put('link', text);
  }

  // --- values -------------------------------------------------------------------------------------------------
  function showState(answer) {
    const state = answer.state || {};
    const config = answer.config || {};

    const mv = number(state, 'Battery/Voltage');
    put('battery-voltage', mv === null ? '\u2013' : (mv / 1000).toFixed(2) + '\u00a0V');
    const code = number(state, 'Battery/State');
    const current = number(state, 'Battery/Current');
    // The MCU's state code has no published meaning: it is shown as the code it is. What the voltage tells
    // is shown against the controller's own band.
    const voltageBand = band(config, 'Battery/Voltage');
    const margin = mv !== null && voltageBand && mv >= voltageBand.under_below
      ? ((mv - voltageBand.under_below) / 1000).toFixed(2) + ' V above the low limit (' +
        (voltageBand.under_below / 1000).toFixed(2) + ' V) \u00b7 ' : '';
    put('battery-detail', margin + 'drawing ' + fixed(current, 0, 'mA') +
      (code === null ? '' : ' \u00b7 MCU state code ' + code));
    const voltageAlarm = outside(mv, band(config, 'Battery/Voltage'));
    const currentAlarm = outside(current, band(config, 'Battery/Current'));
    const warnings = [];
    if (voltageAlarm === 'under') warnings.push('Low battery: charge or change it');
    if (voltageAlarm === 'over') warnings.push('Battery voltage too high: check the charger');
    if (currentAlarm === 'over') warnings.push('Battery current too high (over ' +
      band(config, 'Battery/Current').over_above + ' mA): switch the lamp down, check the cable');
    $('battery-warning').hidden = !warnings.length;
    put('battery-warning', warnings.join('. '));
    $('card-battery').classList.toggle('alarm', warnings.length > 0);

    const probe = number(state, 'Peribore/Detected') === 1;
    const lamp = number(state, 'Camera/Lamp');
    const lampLimits = answer.lamp || {};
    put('lamp', lamp === null ? '\u2013' : lamp < 0 ? 'off' : lamp + '\u00a0%');
    let lampDetail = probe ? 'the accessory probe\u2019s lamp is in use' :
      'highest ' + (lampLimits.max_percent !== undefined ? lampLimits.max_percent + ' %' : '\u2013') + ' (LED limit ' +
      (config['Lamp/MaxCurrent'] || '\u2013') + '\u00a0mA)';
    if (lampTarget !== null && !busy && Date.now() - lampNoteAt > LAMP_NOTE_MS) { lampTarget = null; lampNote = ''; }
    if (lampTarget !== null) lampDetail = 'asked ' + (lampTarget < 0 ? 'off' : lampTarget + ' %') + ', reported ' +
      (lamp === null ? '\u2013' : lamp < 0 ? 'off' : lamp + ' %') + (lampNote ? ': ' + lampNote : '');
    put('lamp-detail', lampDetail);
    showLampLevels(lampLimits, lamp, probe);

    // The counter is a signed 16-bit count, as the controller keeps it.
    const count = signed16(number(state, 'Camera/Coiler'));
    const offset = number(state, 'Camera/CoilerOffset') || 0;
    const scale = Number(config['Coiler/EncoderScalar']);
    if (count === null || !Number.isFinite(scale)) {
      put('cable', '\u2013');
      put('cable-detail', '\u00a0');
    } else {
      const metres = offset + count * scale;
      put('cable', length(metres));
      put('cable-detail', 'count ' + count + ' \u00d7 ' + scale + ' m' + (offset ? ' + ' + offset + ' m' : ''));
    }

    const sonde = number(state, 'Sonde/Enabled');
    put('sonde', sonde === null ? 'off' : sonde === 1 ? 'on' : 'off');
    put('sonde-detail', (sonde === null ? 'never switched since the state began \u00b7 ' : '') + 'transmits at ' + (state['Sonde/Frequency'] || '512') +
      (/[a-z]/i.test(state['Sonde/Frequency'] || '') ? '' : '\u00a0Hz') + ' \u00b7 supply ' +
      fixed(volts(state, 'Voltage/Sonde'), 2, 'V'));

    put('probe', probe ? 'plugged' : 'none');
    put('probe-detail', 'its LED draws ' + fixed(number(state, 'Current/LedPeribore'), 0, 'mA'));

    const hundredths = (key) => { const n = number(state, key); return n === null ? null : n / 100; };
    const boost = hundredths('Temperature/Boost');
    const cm3 = number(state, 'Temperature/CM3');
    const cm3Alarm = outside(cm3, band(config, 'Temperature/CM3'));
    put('temp-cm3', fixed(cm3, 1, '\u00b0C') + (cm3Alarm === 'over' ? ' \u2013 too hot' : cm3Alarm === 'under' ? ' \u2013 too cold' : ''));
    $('temp-cm3').classList.toggle('alarm-text', Boolean(cm3Alarm));
    $('card-temperatures').classList.toggle('alarm', Boolean(cm3Alarm));
    put('temp-internal', fixed(number(state, 'Temperature/Internal'), 1, '\u00b0C'));
    put('temp-boost', boost !== null && boost <= -99 ? 'no reading' : fixed(boost, 1, '\u00b0C'));
    put('temp-led', fixed(hundredths('Temperature/LED'), 1, '\u00b0C'));
    put('volt-inter', fixed(volts(state, 'Voltage/Inter'), 2, 'V'));
    put('volt-encoder', fixed(volts(state, 'Voltage/Encoder'), 2, 'V'));
    put('volt-camera', fixed(volts(state, 'Voltage/Camera'), 2, 'V'));
    put('volt-sonde', fixed(volts(state, 'Voltage/Sonde'), 2, 'V'));
    put('cur-led', fixed(number(state, 'Current/LedOut'), 0, 'mA'));
    put('cur-inter', fixed(number(state, 'Current/Inter'), 0, 'mA'));
    put('cur-peribore', fixed(number(state, 'Current/LedPeribore'), 0, 'mA'));

    put('version-software', state['Compute/SoftwareVersion'] || '\u2013');
    put('version-mcu', state['MCU/Version'] || '\u2013');
    put('camera-type', state['Camera/Type'] || '\u2013');
    put('model', config['Coiler/Model'] ? 'model ' + config['Coiler/Model'] : '');
    put('state-age', ageText(answer.age_seconds));
    put('unit-clock', timeText(unitNow()));
  }
  function volts(state, key) { const n = number(state, key); return n === null ? null : n / 1000; }

  function showClock(answer, sentAt, receivedAt) {
    const clock = answer.clock;
    if (!clock || !Number.isFinite(clock.now_ms)) return;
    unitZone = { offsetMin: Number(clock.offset_min) || 0, name: clock.zone || '' };
    // The unit read its clock about halfway between the request and the answer.
    clockOffsetMs = clock.now_ms - (sentAt + receivedAt) / 2;
    const apart = Math.abs(clockOffsetMs);
    const warning = $('clock-warning');
    warning.hidden = apart <= CLOCK_WARN_MS;
    if (apart > CLOCK_WARN_MS) {
      const minutes = Math.round(apart / 60000);
      put('clock-warning', 'The unit\u2019s clock is ' + (minutes < 120 ? minutes + ' min' : Math.round(minutes / 60) + ' h') +
        (clockOffsetMs < 0 ? ' behind' : ' ahead of') + (clockOffsetMs < 0 ? ' this phone\u2019s' : ' this phone\u2019s') +
        ' (it keeps no time while switched off). Times on this page are the unit\u2019s.');
    }
  }

  // --- live points on top of the status log -------------------------------------------------------------------
  function addLive(answer) {
    const row = answer.live_row;
    if (!row || !answer.unit || !(answer.unit.mcu || {}).alive) return;
    const now = answer.clock && Number.isFinite(answer.clock.now_ms) ? answer.clock.now_ms : unitNow();
    if (now - lastLiveAt < LIVE_EVERY_MS) return;
    lastLiveAt = now;
    liveRows.push(Object.assign({}, row, { timestamp: logText(now) }));
    if (liveRows.length > LIVE_KEPT) liveRows.splice(0, liveRows.length - LIVE_KEPT);
    if (liveRows.length % 2 === 1) drawHistory();
  }

  function pollState() {
    const sentAt = Date.now();
    fetchJson('api/state')
      .then((answer) => {
        if (!answer.ok) throw new Error('status ' + answer.status);
        serviceDownSince = null;
        lastAnswer = answer.body;
        showClock(answer.body, sentAt, Date.now());
        strip('strip-web', 'good', 'answering');
        showUnit(answer.body);
        showState(answer.body);
        addLive(answer.body);
      })
      .catch(() => {
        if (serviceDownSince === null) serviceDownSince = unitNow();
        strip('strip-web', 'bad', 'not answering');
        showLink('bad', 'The unit\u2019s web service is not answering (since ' + timeText(serviceDownSince) + ')');
        $('what-to-do').hidden = false;
        put('what-to-do', 'Check that this phone is still joined to the unit\u2019s network; the page retries by itself.');
        setControls('The unit\u2019s web service is not answering.');
        document.body.classList.add('stale-values');
      })
      .finally(() => setTimeout(pollState, STATE_PERIOD_MS));
  }

  // --- warnings in plain words --------------------------------------------------------------------------------
  const MEANINGS = [
    [/^Battery Voltage Under Threshold/, 'Battery low.', 'Charge or change the battery soon.'],
    [/^Battery Voltage Over Threshold/, 'Battery voltage too high.', 'Check the charger and the battery type.'],
    [/^Battery Current Over Threshold/, 'The unit draws too much current.', 'Switch the lamp down; check the cable for damage.'],
    [/^Compute Module Temperature Over Threshold/, 'The unit is too hot.', 'Let it cool in the shade; switch the lamp down.'],
    [/^Compute Module Temperature Under Threshold/, 'The unit is too cold.', 'Let it warm up before use.'],
    [/^USB Fault Detected/, 'A USB fault (the phone\u2019s cable or port).', 'Replug the phone\u2019s cable; try another cable.'],
    [/^MCU Serial Port/, 'The link to the MCU failed.', 'Switch the unit off and on; if it stays so, send the support archive.'],
    [/^MCU line longer than/, 'The MCU sent a garbled line.', 'Nothing to do if it is rare; often: send the support archive.'],
    [/^TCP Connected Timed Out/, 'The app on the phone stopped answering.', 'Reopen the app; check the tethering.'],
    [/^TCP received unknown command/, 'The app sent something the unit does not know.', 'Update the app.'],
    [/^Invalid LED current limit/, 'The lamp\u2019s current limit in the configuration is wrong.', 'Set Lamp/MaxCurrent to 1\u201330 mA.'],
    [/^Video Stream not started|^PAL Video not started/, 'The video could not start.', 'Check the camera\u2019s plug; switch the unit off and on.'],
    [/^Frame capture failed|^Capture module not loaded/, 'A picture could not be taken.', 'Try again; if it stays so, send the support archive.'],
    [/^Model could not be written/, 'The model name could not be saved.', 'The unit\u2019s card may be full: send the support archive.'],
    [/^Web command/, 'A control from this page was not taken.', 'Try again; reload the page.'],
    [/^Shutdown Event Triggered|^Running shutdown/, 'The unit is shutting down.', 'Wait until it is off.'],
    [/^Failed to write command/, 'A command to the MCU failed.', 'Switch the unit off and on if it repeats.'],
  ];

  function pollWarnings() {
    fetchJson('api/log?lines=200')
      .then((answer) => {
        if (!answer.ok || !Array.isArray(answer.body)) return;
        const warnings = answer.body.filter((r) => r.level === 'warning' || r.level === 'critical')
          .slice(-WARNINGS_SHOWN).reverse();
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
          time.textContent = timeText(logTime(record.time));
          const meaning = MEANINGS.find((m) => m[0].test(record.message));
          const plain = document.createElement('span');
          plain.className = record.level === 'critical' ? 'critical' : 'warning-level';
          plain.textContent = meaning ? meaning[1] : record.message;
          li.append(time, plain);
          if (meaning) {
            const todo = document.createElement('span');
            todo.className = 'todo-text';
            todo.textContent = meaning[2];
            const raw = document.createElement('code');
            raw.className = 'raw';
            raw.textContent = record.message;
            li.append(todo, raw);
          }
          fresh.appendChild(li);
        }
        $('warnings').replaceChildren(fresh);
      })
      .catch(() => {})
      .finally(() => setTimeout(pollWarnings, LOG_PERIOD_MS));
  }

  // --- the plot -----------------------------------------------------------------------------------------------
  function drawHistory() {
    const scale = Number(((lastAnswer || {}).config || {})['Coiler/EncoderScalar']);
    const drawn = HxPlot.draw($('plot'), {
      rows: logRows, live: liveRows, hours: historyHours, now: unitNow(), timeOf: logTime,
      metresPerCount: Number.isFinite(scale) ? scale : null, feet, zone: zoneText(), wall,
      limits: ((lastAnswer || {}).config || {}).limits || {},
    });
    HxPlot.legend($('plot-legend'));
    const from = drawn.from, to = drawn.to;
    put('plot-range', from === null ? '\u00a0' : 'From ' + timeText(from) + ' to ' + timeText(to));
    put('plot-note', drawn.rows || drawn.live ? drawn.rows + ' rows of the status log (one every 30 minutes)' +
      (drawn.live ? ', ' + drawn.live + ' live points since this page was opened (drawn lighter)' : '') : '\u00a0');
    const csv = $('download-csv');
    const query = from === null || historyHours === 0 ? '' : '?from=' + encodeURIComponent(logText(from)) +
      '&to=' + encodeURIComponent(logText(to));
    csv.href = 'api/status-log.csv' + query;
  }

  // The whole log once, then only the rows since the last one held.
  function pollHistory() {
    const last = logRows.length ? logRows[logRows.length - 1].timestamp : null;
    fetchJson('api/status-log' + (last ? '?since=' + encodeURIComponent(last) : ''))
      .then((answer) => {
        if (!answer.ok || !Array.isArray(answer.body)) return;
        const fresh = last ? answer.body.filter((row) => row.timestamp !== last) : answer.body;
        if (!last || fresh.length) {
          logRows = logRows.concat(fresh);
          drawHistory();
        }
      })
      .catch(() => {})
      .finally(() => setTimeout(pollHistory, HISTORY_PERIOD_MS));
  }

  // --- controls -----------------------------------------------------------------------------------------------
  function say(text, kind) {
    const result = $('control-result');
    result.className = kind || 'muted';
    result.textContent = text;
  }

  // One command; resolves to 'taken', 'not-taken' or 'failed', and says which.
  function send(command, argument) {
    const body = { command };
    if (argument !== undefined) body.argument = argument;
    const shown = command + (argument !== undefined ? ' ' + argument : '');
    return fetchJson('api/command', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    }).then((answer) => {
      const at = timeText(unitNow());
      if (answer.ok && answer.body.taken) {
        say(shown + ' taken by the controller at ' + at, 'good-text');
        return 'taken';
      }
      if (answer.ok) {
        say(shown + ' written at ' + at + ', but the controller did not take it within ' +
          Math.round((answer.body.waited_ms || 1000) / 100) / 10 + ' s: is it running?', 'error');
        return 'not-taken';
      }
      say('Not sent: ' + (answer.body.error || 'status ' + answer.status), 'error');
      return 'failed';
    }).catch(() => {
      say('Not sent: the unit\u2019s web service is not answering', 'error');
      return 'failed';
    });
  }

  function withBusy(work) {
    if (busy) return Promise.resolve();
    busy = true;
    setControls(controlsBlocked);
    return work().finally(() => { busy = false; setControls(controlsBlocked); });
  }

  function reportedLamp() {
    const n = number((lastAnswer || {}).state || {}, 'Camera/Lamp');
    return n === null ? null : n;
  }
  function lampWhy(stepUp) {
    const state = (lastAnswer || {}).state || {};
    const lamp = (lastAnswer || {}).lamp || {};
    if (number(state, 'Peribore/Detected') === 1) return 'ignored: the accessory probe\u2019s lamp is in use';
    if (stepUp && lamp.max_reported_percent !== undefined && reportedLamp() >= lamp.max_reported_percent) {
      return 'ignored: the highest level the LED limit allows (' + lamp.max_percent + ' %, which the MCU runs at ' +
        lamp.max_reported_percent + ' %) is reached';
    }
    if (!stepUp && reportedLamp() === 0) return 'ignored: the lamp is at 0 %';
    return 'ignored by the controller';
  }
  // Waits until the state shows the lamp otherwise than `before`, or the bound passes.
  function lampChange(before) {
    const deadline = Date.now() + LAMP_STEP_WAIT_MS;
    return new Promise((resolve) => {
      const look = () => {
        const now = reportedLamp();
        if (now !== before) return resolve(true);
        if (Date.now() > deadline) return resolve(false);
        setTimeout(look, 150);
      };
      look();
    });
  }

  // A single lamp step from its button. Not held back while another is under way: two taps are two steps.
  function lampStep(command) {
    return (async () => {
      const before = reportedLamp();
      const step = ((lastAnswer || {}).lamp || {}).step_percent || 15;
      const max = ((lastAnswer || {}).lamp || {}).max_percent;
      if (command === 'LAMPOFF') lampTarget = -1;
      else {
        const from = before === null || before < 0 ? 0 : before;
        lampTarget = command === 'LAMPUP' ? Math.min(max === undefined ? 100 : max, from + step) : Math.max(0, from - step);
      }
      lampNote = '';
      lampNoteAt = Date.now();
      const outcome = await send(command);
      if (outcome !== 'taken') { lampNote = outcome === 'not-taken' ? 'not taken' : 'not sent'; return; }
      if (!(await lampChange(before)) && command !== 'LAMPOFF') lampNote = lampWhy(command === 'LAMPUP');
    })();
  }

  // A level from the level buttons: as many steps as it takes, each waited for, with the progress shown. The
  // MCU runs the lamp at 90 % of what it is set to and reports that, so a level is reached as near as the
  // steps allow, not exactly.
  function lampTo(level) {
    return withBusy(async () => {
      lampTarget = level;
      lampNote = '';
      lampNoteAt = Date.now();
      const step = ((lastAnswer || {}).lamp || {}).step_percent || 15;
      for (let i = 0; i < LAMP_MAX_STEPS; ++i) {
        const now = reportedLamp();
        if (now !== null && now >= 0 && Math.abs(now - level) < step / 2) {
          lampNote = i ? 'done in ' + i + (i === 1 ? ' step' : ' steps') : '';
          return;
        }
        const up = now === null || now < level;
        lampNote = 'step ' + (i + 1) + '\u2026';
        showState(lastAnswer);
        const outcome = await send(up ? 'LAMPUP' : 'LAMPDOWN');
        if (outcome !== 'taken') { lampNote = outcome === 'not-taken' ? 'a step was not taken' : 'a step was not sent'; return; }
        if (!(await lampChange(now))) { lampNote = lampWhy(up); return; }
        lampNoteAt = Date.now();
        const after = reportedLamp();
        // Past the level asked for (it lies between two steps): as near as the steps allow.
        if (now !== null && after !== null && now >= 0 && (up ? after > level : after < level)) {
          lampNote = 'the nearest step';
          return;
        }
      }
      lampNote = 'stopped after ' + LAMP_MAX_STEPS + ' steps';
    }).then(() => { if (lastAnswer) showState(lastAnswer); });
  }

  let levelsShown = '';
  function showLampLevels(limits, lamp, probe) {
    const step = limits.step_percent;
    const max = limits.max_percent;
    if (!step || max === undefined) return;
    const levels = [];
    for (let l = 0; l < max; l += step) levels.push(l);
    levels.push(max);
    const key = levels.join(',');
    const box = $('lamp-levels');
    if (key !== levelsShown) {
      levelsShown = key;
      const label = document.createElement('span');
      label.className = 'label';
      label.textContent = 'Level';
      const buttons = levels.map((level) => {
        const button = document.createElement('button');
        button.type = 'button';
        button.dataset.level = String(level);
        button.setAttribute('aria-label', 'lamp to ' + level);
        button.textContent = level + ' %';
        button.addEventListener('click', () => lampTo(level));
        return button;
      });
      box.replaceChildren(label, ...buttons);
      setControls(controlsBlocked);
    }
    box.querySelectorAll('button').forEach((button) => {
      button.classList.toggle('chosen', Number(button.dataset.level) === (lampTarget !== null ? lampTarget : lamp));
      button.title = probe ? 'the accessory probe\u2019s lamp is in use' : '';
    });
  }

  document.querySelectorAll('button[data-command]').forEach((button) => {
    button.addEventListener('click', () => {
      if (button.dataset.confirm && !window.confirm(button.dataset.confirm)) return;
      if (/^LAMP/.test(button.dataset.command)) {
        lampStep(button.dataset.command).then(() => { if (lastAnswer) showState(lastAnswer); });
        return;
      }
      withBusy(() => send(button.dataset.command, button.dataset.argument));
    });
  });
  $('model-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const input = $('model-input');
    if (!input.checkValidity()) {
      say('A model name is 1 to 32 letters, digits or dashes', 'error');
      return;
    }
    withBusy(() => send('MODEL', input.value));
  });
  $('model-input').addEventListener('input', () => {
    const input = $('model-input');
    input.classList.toggle('invalid', input.value !== '' && !input.checkValidity());
  });

  document.querySelectorAll('.range button').forEach((button) => {
    button.addEventListener('click', () => {
      document.querySelectorAll('.range button').forEach((b) => b.classList.toggle('chosen', b === button));
      historyHours = Number(button.dataset.hours);
      drawHistory();
    });
  });

  // --- display choices, kept in the browser ------------------------------------------------------------------
  const THEMES = ['auto', 'light', 'dark', 'contrast'];
  const THEME_NAMES = { auto: 'Auto', light: 'Light', dark: 'Dark', contrast: 'High contrast' };
  function applyTheme(theme) {
    document.documentElement.dataset.theme = theme;
    $('theme-toggle').textContent = THEME_NAMES[theme];
    drawHistory();
  }
  let theme = THEMES.includes(recall('hx4471-theme')) ? recall('hx4471-theme') : 'auto';
  $('theme-toggle').addEventListener('click', () => {
    theme = THEMES[(THEMES.indexOf(theme) + 1) % THEMES.length];
    remember('hx4471-theme', theme);
    applyTheme(theme);
  });
  function applyLength() {
    $('units-toggle').textContent = feet ? 'ft' : 'm';
    if (lastAnswer) showState(lastAnswer);
    drawHistory();
  }
  $('units-toggle').addEventListener('click', () => {
    feet = !feet;
    remember('hx4471-length', feet ? 'ft' : 'm');
    applyLength();
  });
  if (window.matchMedia) {
    window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => drawHistory());
  }

  let resizeTimer = null;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(drawHistory, 150);
  });
  HxPlot.attachHover($('plot'), $('plot-tip'), timeText);
  // The range ends now: drawn again now and then, live points or not.
  setInterval(drawHistory, 30000);

  applyTheme(theme);
  applyLength();
  pollState();
  pollWarnings();
  pollHistory();
})();
