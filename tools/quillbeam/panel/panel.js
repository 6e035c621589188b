// The panel's page: loads the board's state once, then follows the tool's
// stream of live updates. Every change goes to the tool as a POST; the tool
// makes it through the library and answers with the library's result.
'use strict';

const $ = (id) => document.getElementById(id);
const IRQ_NAMES = ['any', 'dma0', 'dma1', 'local', 'unident', 'unclaimed'];
let state = null;
let latest = null;

function hex(v, digits) {
  return '0x' + (v >>> 0).toString(16).padStart(digits || 1, '0');
}

function fmtUs(us) {
  if (us >= 1e6) return +(us / 1e6).toPrecision(3) + ' s';
  if (us >= 1e3) return +(us / 1e3).toPrecision(3) + ' ms';
  return +us.toPrecision(3) + ' µs';
}

function el(tag, attrs, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

async function call(path, body) {
  const init = body === undefined ? { cache: 'no-store' }
    : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
  const res = await fetch(path, init);
  if (!res.ok) return { ok: false, message: (await res.text()).trim() };
  return res.json();
}

// The library's result beside what was asked, or the tool's own refusal.
function showResult(target, j, okText) {
  target.className = 'result ' + (j.ok ? 'ok' : 'bad');
  target.textContent = '';
  if (j.ok) {
    target.textContent = okText || 'ok';
    return;
  }
  target.textContent = j.text || j.message || 'refused';
  if (j.hint) target.appendChild(el('span', { class: 'hint' }, ' (' + j.hint + ')'));
}

// ---- boards and the title -------------------------------------------------
function drawBoards() {
  const body = $('boards').tBodies[0];
  body.textContent = '';
  for (const b of state.boards) {
    const tr = el('tr', b.board === state.board ? { class: 'shown' } : {});
    tr.append(el('td', {}, String(b.board)), el('td', {}, b.model), el('td', {}, b.location || '?'));
    tr.append(el('td', {}, b.board === state.board ? 'shown' : ''));
    if (b.board === state.board) tr.lastChild.className = 'tag';
    body.appendChild(tr);
  }
  const me = state.boards.find((b) => b.board === state.board) || {};
  $('title').textContent = 'board ' + state.board + ' · ' + (me.model || '?') + ' · ' +
    (state.location || 'location unknown') + (state.shared ? ' · opened shared' : ' · held alone');
  $('bus').textContent = state.bus;
  $('bus').className = 'badge' + (state.simulated ? ' sim' : '');
}

// ---- input lamps ----------------------------------------------------------
function drawLamps() {
  const box = $('lamps');
  for (let bit = 15; bit >= 0; --bit) {
    if (bit === 7) box.appendChild(el('div', { class: 'spacer' }));
    const lamp = el('div', { class: 'lamp', id: 'lamp-' + bit, title: 'input line ' + bit });
    lamp.append(el('div', { class: 'bulb' }), el('div', {}, String(bit)));
    if (state.simulated) {
      lamp.addEventListener('click', () => {
        const word = (latest ? latest.input : 0) ^ (1 << bit);
        call('api/sim', { action: 'input', value: word }).then((j) => showResult($('sim-result'), j, 'input ' + hex(word, 4)));
      });
    }
    box.appendChild(lamp);
  }
  if (state.simulated) {
    box.classList.add('clickable');
    $('input-note').textContent = 'the 16 input lines, read 20 times a second; click a lamp to flip its line on the simulated bus';
  }
}

function renderInput(live) {
  $('input-hex').textContent = live.input_result === 0 ? hex(live.input, 4) : 'read failed: ' + live.input_result;
  for (let bit = 0; bit < 16; ++bit) $('lamp-' + bit).classList.toggle('on', ((live.input >> bit) & 1) === 1);
}

// ---- settings -------------------------------------------------------------
function settingText(s, v) {
  if (v === null || v === undefined) return '?';
  return s.hex ? hex(v, s.digits) : String(v);
}

function drawSettings() {
  const body = $('settings').tBodies[0];
  for (const s of state.settings) {
    if (s.read_only) continue;
    const tr = el('tr', { title: s.what });
    const edit = el('input', { class: 'edit', id: 'edit-' + s.name, spellcheck: 'false' });
    const apply = el('button', { id: 'apply-' + s.name }, 'Set');
    const result = el('span', { class: 'result', id: 'result-' + s.name });
    const range = s.hex ? hex(s.max) : String(s.max);
    const tdEdit = el('td');
    tdEdit.append(edit, ' ', apply);
    const tdName = el('td', { class: 'name' }, s.name);
    tdName.appendChild(el('div', { class: 'range' }, '0..' + range));
    tr.append(tdName, el('td', { class: 'value', id: 'value-' + s.name }, '?'), tdEdit);
    tdEdit.appendChild(result);
    body.appendChild(tr);
    const go = async () => {
      const j = await call('api/set', { setting: s.name, value: edit.value.trim() });
      showResult(result, j, j.ok ? settingText(s, j.old) + ' → ' + settingText(s, j.value) : '');
      if (j.ok) edit.value = '';
    };
    apply.addEventListener('click', go);
    edit.addEventListener('keydown', (e) => { if (e.key === 'Enter') go(); });
  }
}

function renderSettings(live) {
  for (const s of state.settings) {
    const cell = $('value-' + s.name);
    const got = live.settings[s.name];
    if (!cell || !got) continue;
    cell.textContent = got.result === 0 ? settingText(s, got.value) : 'error ' + got.result;
    if (got.decoded !== undefined) cell.appendChild(el('div', { class: 'decoded' }, got.decoded));
    $('edit-' + s.name).placeholder = settingText(s, got.value);
  }
}

// ---- monitor --------------------------------------------------------------
function chip(box, id, label, checked) {
  const c = el('label', { class: 'chip' + (checked ? ' checked' : '') });
  const input = el('input', { type: 'checkbox', id: id });
  input.checked = checked;
  input.addEventListener('change', () => c.classList.toggle('checked', input.checked));
  c.append(input, label);
  box.appendChild(c);
}

function drawMonitor() {
  for (let b = 0; b < 17; ++b) chip($('ev-chips'), 'ev-' + b, b === 16 ? 'ctrl' : String(b), true);
  IRQ_NAMES.forEach((n, b) => chip($('irq-chips'), 'irq-' + b, n, b === 1 || b === 2));
  const counts = $('counts');
  const tile = (id, label) => {
    const t = el('div', { class: 'count', id: id });
    t.append(el('div', { class: 's' }, label), el('div', { class: 'c' }, '0'));
    counts.appendChild(t);
  };
  for (let b = 0; b < 16; ++b) tile('count-board-' + b, 'status ' + b);
  tile('count-board-16', 'ctrl');
  IRQ_NAMES.forEach((n, b) => tile('count-irq-' + b, n));
  $('mon-start').addEventListener('click', async () => {
    let events = 0;
    let irq = 0;
    for (let b = 0; b < 17; ++b) if ($('ev-' + b).checked) events |= 1 << b;
    for (let b = 0; b < 6; ++b) if ($('irq-' + b).checked) irq |= 1 << b;
    const j = await call('api/monitor', { action: 'start', events: events >>> 0, irq: irq });
    showResult($('mon-result'), j, j.ok ? 'irq-enable ' + hex(j.irq_enable.before, 5) + ' → ' + hex(j.irq_enable.now, 5) : '');
  });
  $('mon-stop').addEventListener('click', async () => {
    showResult($('mon-result'), await call('api/monitor', { action: 'stop' }), 'stopped');
  });
  $('latency-kind').textContent = state.latency;
}

let hist = null;
let rate = null;

function chartWidth(id) {
  return Math.max(240, $(id).parentElement.clientWidth - 4);
}

function makeCharts() {
  const axis = { stroke: '#6b7686', grid: { stroke: '#eceff4' }, ticks: { stroke: '#dde2ea' } };
  hist = new uPlot({
    width: chartWidth('hist'),
    height: 165,
    legend: { show: false },
    cursor: { show: false },
    scales: { x: { time: false, range: (u, lo, hi) => [lo - 0.6, hi + 0.6] }, y: { range: (u, lo, hi) => [0, Math.max(1, hi * 1.1)] } },
    // Bins are tenths of a decade; the axis names the decades and halves.
    axes: [Object.assign({
      splits: (u, i, lo, hi) => {
        const step = hi - lo > 24 ? 10 : 5;
        const out = [];
        for (let k = Math.ceil(lo / step) * step; k <= hi; k += step) out.push(k);
        return out;
      },
      values: (u, splits) => splits.map((k) => fmtUs(Math.pow(10, k / 10))),
    }, axis), Object.assign({ size: 44 }, axis)],
    series: [{}, { fill: 'rgba(35, 99, 209, 0.45)', stroke: '#2363d1', paths: uPlot.paths.bars({ size: [0.92, 40] }) }],
  }, [[10, 40], [0, 0]], $('hist'));
  rate = new uPlot({
    width: chartWidth('ratechart'),
    height: 165,
    legend: { show: false },
    cursor: { show: false },
    scales: { x: { time: false }, y: { range: (u, lo, hi) => [0, Math.max(1, hi * 1.15)] } },
    axes: [Object.assign({ values: (u, vals) => vals.map((v) => v + ' s') }, axis), Object.assign({ size: 50 }, axis)],
    series: [{}, { stroke: '#e08a00', width: 2, fill: 'rgba(255, 176, 32, 0.18)' }],
  }, [[0, 1], [0, 0]], $('ratechart'));
  window.addEventListener('resize', () => {
    hist.setSize({ width: chartWidth('hist'), height: 165 });
    rate.setSize({ width: chartWidth('ratechart'), height: 165 });
  });
}

function renderMonitor(m) {
  $('mon-state').textContent = m.running ? 'running' : (m.total ? 'stopped' : 'stopped, press Start');
  $('mon-state').className = 'sub' + (m.running ? ' running' : '');
  $('mon-total').textContent = String(m.total);
  $('mon-rate').textContent = String(Math.round(m.per_second));
  $('mon-seconds').textContent = m.seconds.toFixed(1);
  $('mon-median').textContent = m.latencies ? fmtUs(m.median_us) : '-';
  $('mon-p99').textContent = m.latencies ? fmtUs(m.p99_us) : '-';
  const setCount = (id, n) => {
    const t = $(id);
    t.lastChild.textContent = String(n);
    t.classList.toggle('hit', n > 0);
  };
  m.board_counts.forEach((n, b) => setCount('count-board-' + b, n));
  m.irq_counts.forEach((n, b) => setCount('count-irq-' + b, n));
  if (m.error) showResult($('mon-result'), { ok: false, text: 'the wait failed: ' + m.error });
  // The histogram over the bins that hold something, with a margin.
  let lo = m.bins.findIndex((n) => n > 0);
  let hi = m.bins.length - 1 - [...m.bins].reverse().findIndex((n) => n > 0);
  if (lo < 0) { lo = 10; hi = 40; }
  lo = Math.max(0, lo - 3);
  hi = Math.min(m.bins.length - 1, Math.max(hi + 3, lo + 12));
  const xs = [];
  const ys = [];
  for (let i = lo; i <= hi; ++i) { xs.push(i); ys.push(m.bins[i]); }
  hist.setData([xs, ys]);
  const rx = m.rate.map((p) => p[0]);
  const ry = m.rate.map((p) => p[1]);
  if (rx.length < 2) { rx.unshift(0); ry.unshift(0); }
  if (rx.length < 2) { rx.push(1); ry.push(0); }
  rate.setData([rx, ry]);
}

// ---- simulated hardware ---------------------------------------------------
function drawSim() {
  if (!state.simulated) {
    document.querySelector('main').classList.add('real');
    return;
  }
  $('sim-card').hidden = false;
  const grid = $('raise-status');
  for (let b = 0; b < 16; ++b) {
    const btn = el('button', { id: 'raise-status-' + b, title: 'raise irq_status bit ' + b }, String(b));
    btn.addEventListener('click', () => sim({ action: 'status', value: 1 << b }, 'status ' + b + ' raised'));
    grid.appendChild(btn);
  }
  $('raise-ctrl').addEventListener('click', () => sim({ action: 'ctrl' }, 'ctrl interrupt raised'));
  $('raise-dma0').addEventListener('click', () => sim({ action: 'dma', value: 0 }, 'DMA 0 done raised'));
  $('raise-dma1').addEventListener('click', () => sim({ action: 'dma', value: 1 }, 'DMA 1 done raised'));
  $('raise-abort').addEventListener('click', () => sim({ action: 'abort' }, 'PCI abort raised'));
  const setInput = () => sim({ action: 'input', value: $('sim-input-edit').value.trim() }, 'input set');
  $('sim-input-apply').addEventListener('click', setInput);
  $('sim-input-edit').addEventListener('keydown', (e) => { if (e.key === 'Enter') setInput(); });
  $('stim-start').addEventListener('click', () => {
    const hz = Number($('stim-hz').value);
    sim({ action: 'stimulus', value: Number.isFinite(hz) ? hz : -1 }, 'stimulus at ' + hz + ' per second');
  });
  $('stim-stop').addEventListener('click', () => sim({ action: 'stimulus', value: 0 }, 'stimulus stopped'));
  $('walk-start').addEventListener('click', () => {
    const hz = Number($('walk-hz').value);
    sim({ action: 'walk', value: Number.isFinite(hz) ? hz : -1 }, 'input walk at ' + hz + ' steps a second');
  });
  $('walk-stop').addEventListener('click', () => sim({ action: 'walk', value: 0 }, 'input walk stopped'));
}

function renderSim(live) {
  if (!state.simulated) return;
  const parts = [];
  parts.push(live.monitor.stimulus ? 'stimulus ' + live.monitor.stimulus + ' per second' : 'no stimulus');
  parts.push(live.walk ? 'input walk ' + live.walk + ' steps a second' : 'input lines still');
  $('sim-state').textContent = parts.join(' · ');
}

async function sim(body, okText) {
  showResult($('sim-result'), await call('api/sim', body), okText);
}

// ---- registers ------------------------------------------------------------
async function refreshRegs() {
  const j = await call('api/regs');
  $('regs-view').textContent = j.ok ? j.view : (j.text || j.message);
}

// ---- live -----------------------------------------------------------------
function render(live) {
  latest = live;
  renderInput(live);
  renderSettings(live);
  renderMonitor(live.monitor);
  renderSim(live);
}

function follow() {
  const source = new EventSource('events');
  source.onopen = () => { $('conn').textContent = 'live'; $('conn').className = 'conn on'; };
  source.onmessage = (e) => render(JSON.parse(e.data));
  source.onerror = () => { $('conn').textContent = 'offline'; $('conn').className = 'conn off'; };
}

async function start() {
  state = await call('api/state');
  if (!state.boards) {
    $('title').textContent = state.message || 'the panel did not answer';
    return;
  }
  drawBoards();
  drawLamps();
  drawSettings();
  drawMonitor();
  drawSim();
  makeCharts();
  $('regs-refresh').addEventListener('click', refreshRegs);
  render(state.live);
  refreshRegs();
  follow();
}

start();
