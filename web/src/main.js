// The replay page's entry point: reads the embedded replay document (or,
// served, fetches replay.json and polls it for changes), wires the canvas,
// the controls, the keyboard, the timelines and the charts to one Player
// on the shared timeline of the document's games (one, or two side by
// side), and draws with requestAnimationFrame only while something changes
// or plays. Served, a recording without its end is a game in progress: the
// "Live" control follows its newest telemetry until the viewer moves the
// cursor. The location's hash names the moment shown (moment_link.js).
// window.velsorkReplay is a small hook for tests and benchmarks.

import { Camera } from './camera.js';
import { Charts } from './charts.js';
import { momentHash, parseMomentHash } from './moment_link.js';
import { Panels, speedText } from './panels.js';
import { SPEEDS, Player } from './player.js';
import { checkDocument, debugAt, frameIndexAt, gamesOf, readEmbedded, sharedRuns } from './replay_data.js';
import { COLOURS, SECOND_GAME, drawFixedLayer, drawMoment, placed, viewEllipse } from './scene.js';
import { Timelines } from './timeline.js';

const POLL_MS = 1000;
const WHEEL_ZOOM_STEP = 1.0015;  // per wheel delta unit
const FRAME_LOG_LIMIT = 100000;
// The fixed layer reaches this share of the canvas's longer side beyond
// each edge, so that a camera that only slides (the follow camera) moves
// the layer without drawing it again until it has slid that far.
const FIXED_MARGIN = 0.25;
// While the camera moves, the fixed layer is redrawn at most this often;
// between redraws the last one is moved and scaled into place.
const FIXED_REFRESH_MS = 150;

const $ = (id) => document.getElementById(id);

class ReplayPage {
  constructor() {
    this.canvas = $('scene');
    this.ctx = this.canvas.getContext('2d', { alpha: false });
    this.fixed = document.createElement('canvas');
    this.fixedCtx = this.fixed.getContext('2d');
    this.camera = new Camera();
    this.charts = new Charts($('charts'));
    this.debugVisible = [$('debug-toggle').checked, true];  // per game
    this.follow = false;
    this.live = false;
    this.served = location.protocol === 'http:' || location.protocol === 'https:';
    this.generation = 0;     // counts the documents loaded
    this.fixedDirty = true;
    this.fixedCamera = null;     // the camera the fixed layer was drawn for
    this.fixedMargin = 0;        // canvas pixels the layer reaches beyond each edge
    this.fixedDraws = 0;         // times the fixed layer was drawn
    this.fixedDrawnAt = -Infinity;
    this.fixedRefresh = null;    // timer of the next exact redraw
    this.drawPending = false;
    this.exactNext = false;      // the next draw brings the fixed layer up to date
    this.lastTick = null;
    this.shownRun = -1;
    this.frameIntervals = [];  // ms between consecutive animation frames while playing
    this.drawTimes = [];       // ms spent drawing each frame
    this.timelines = new Timelines($('timelines'), (run, t, frame) => this.seek(run, t, frame));
    this.panels = new Panels(document, (run) => this.selectRun(run), (run, t) => this.seek(run, t));
    this.fillSpeeds();
    this.wireControls();
    this.wireCanvas();
    this.wireKeyboard();
  }

  load(replay) {
    const first = !this.player;
    this.replay = replay;
    this.view = viewEllipse(replay.world.vehicle);
    this.games = gamesOf(replay);
    this.games.forEach((g, k) => {
      g.colour = k === 0 ? COLOURS.vehicle : SECOND_GAME.vehicle;
      g.debugColour = k === 0 ? COLOURS.debug : SECOND_GAME.debug;
    });
    this.shared = sharedRuns(this.games);
    this.timeline = { runs: this.shared };
    this.inProgress = this.served && this.games.some((g) => g.endsEarly);
    if (first) this.player = new Player(this.timeline);
    else this.player.replace(this.timeline);
    this.player.inProgress = this.inProgress;
    this.timelines.build(this.shared, this.games);
    this.panels.build(replay, this.games, replay.world.runs.length, this.inProgress);
    this.buildDebugToggles();
    this.generation += 1;
    this.shownRun = -1;
    $('live').hidden = !this.inProgress;
    if (first) {
      const moment = parseMomentHash(location.hash);
      if (moment) this.player.seek(moment.run - 1, moment.t);
      else if (this.inProgress) this.live = true;
    }
    if (!this.inProgress) this.live = false;
    if (this.live) this.seekNewest();
    this.resize();
    if (first) this.camera.reset();
    this.fixedDirty = true;
    this.changed();
  }

  // The second game's debug layer has a box of its own.
  buildDebugToggles() {
    const box = $('debug-toggles');
    const extra = this.games.slice(1).map((g) => {
      const label = document.createElement('label');
      label.className = 'toggle';
      const input = document.createElement('input');
      input.type = 'checkbox';
      input.id = `debug-toggle-${g.index + 1}`;
      input.checked = this.debugVisible[g.index] !== false;
      input.addEventListener('change', () => this.setDebugVisible(input.checked, g.index));
      label.append(input, ` Debug: ${g.label}`);
      label.style.color = g.colour;
      return label;
    });
    box.replaceChildren(...extra);
    const first = $('debug-toggle').parentElement.lastChild;
    first.textContent = this.games.length > 1 ? ` Debug: ${this.games[0].label} (D)` : ' Debug layer (D)';
  }

  // The newest telemetry of the game: the end of the last run recorded.
  seekNewest() {
    const last = this.shared.length - 1;
    if (last >= 0) this.player.seek(last, this.shared[last].endMs);
  }

  setLive(on) {
    this.live = on && this.inProgress;
    if (this.live) {
      this.player.playing = false;
      this.seekNewest();
    }
    this.changed();
  }

  setFollow(on) {
    this.follow = on;
    $('follow-toggle').checked = on;
    this.cameraMoved();
  }

  fillSpeeds() {
    const select = $('speed');
    SPEEDS.forEach((speed, i) => {
      const option = document.createElement('option');
      option.value = String(i);
      option.textContent = speedText(speed);
      select.append(option);
    });
    select.addEventListener('change', () => {
      this.player.speedIndex = Number(select.value);
      this.changed();
    });
  }

  wireControls() {
    $('play').addEventListener('click', () => this.togglePlay());
    $('step-back').addEventListener('click', () => this.step(-1));
    $('step-forward').addEventListener('click', () => this.step(1));
    $('reset-zoom').addEventListener('click', () => this.resetZoom());
    $('debug-toggle').addEventListener('change', (e) => this.setDebugVisible(e.target.checked, 0));
    $('follow-toggle').addEventListener('change', (e) => this.setFollow(e.target.checked));
    $('live').addEventListener('click', () => this.setLive(!this.live));
    $('copy-link').addEventListener('click', () => this.copyLink());
    window.addEventListener('hashchange', () => {
      const moment = parseMomentHash(location.hash);
      if (moment && this.player) this.seek(moment.run - 1, moment.t);
    });
  }

  // The link to the moment shown, in the box beside the button and, where
  // the browser lets the page write it, on the clipboard.
  momentLink() {
    return `${location.href.split('#')[0]}${momentHash(this.player.run + 1, this.player.t)}`;
  }

  copyLink() {
    const link = this.momentLink();
    const box = $('moment-link');
    box.value = link;
    box.hidden = false;
    box.select();
    if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(link).catch(() => {});
  }

  wireCanvas() {
    const observer = new ResizeObserver(() => {
      if (this.replay) this.resize();
    });
    observer.observe($('canvas-box'));
    observer.observe($('charts'));
    this.canvas.addEventListener('wheel', (e) => {
      e.preventDefault();
      const dpr = window.devicePixelRatio || 1;
      this.camera.zoomAt(e.offsetX * dpr, e.offsetY * dpr, WHEEL_ZOOM_STEP ** -e.deltaY);
      this.cameraMoved();
    }, { passive: false });
    let drag = null;
    this.canvas.addEventListener('pointerdown', (e) => {
      drag = { x: e.clientX, y: e.clientY };
      if (this.follow) this.setFollow(false);
      this.canvas.setPointerCapture(e.pointerId);
      this.canvas.classList.add('dragging');
    });
    this.canvas.addEventListener('pointermove', (e) => {
      if (!drag) return;
      const dpr = window.devicePixelRatio || 1;
      this.camera.panBy((e.clientX - drag.x) * dpr, (e.clientY - drag.y) * dpr);
      drag = { x: e.clientX, y: e.clientY };
      this.cameraMoved();
    });
    const endDrag = () => {
      drag = null;
      this.canvas.classList.remove('dragging');
    };
    this.canvas.addEventListener('pointerup', endDrag);
    this.canvas.addEventListener('pointercancel', endDrag);
  }

  wireKeyboard() {
    document.addEventListener('keydown', (e) => {
      if (!this.player || e.ctrlKey || e.metaKey || e.altKey) return;
      if (e.target instanceof HTMLSelectElement) return;
      const run = this.player.run;
      const actions = {
        ' ': () => this.togglePlay(),
        ArrowRight: () => this.step(1),
        ArrowLeft: () => this.step(-1),
        '+': () => this.changeSpeed(1),
        '=': () => this.changeSpeed(1),
        '-': () => this.changeSpeed(-1),
        '[': () => this.selectRun(run - 1),
        ']': () => this.selectRun(run + 1),
        Home: () => this.seek(run, 0),
        End: () => this.seek(run, Infinity),
        d: () => this.setDebugVisible(!this.debugVisible[0], 0),
        D: () => this.setDebugVisible(!this.debugVisible[0], 0),
        f: () => this.setFollow(!this.follow),
        F: () => this.setFollow(!this.follow),
        l: () => this.setLive(!this.live),
        L: () => this.setLive(!this.live),
        0: () => this.resetZoom(),
      };
      let action = actions[e.key];
      if (!action && /^[1-9]$/.test(e.key)) action = () => this.selectRun(Number(e.key) - 1);
      if (!action) return;
      e.preventDefault();
      action();
    });
  }

  togglePlay() {
    this.live = false;
    this.player.togglePlay();
    this.lastTick = null;
    this.changed();
  }

  step(direction) {
    this.live = false;
    this.player.step(direction);
    this.changed();
  }

  seek(run, t, frame) {
    this.live = false;
    this.player.playing = false;
    this.player.seek(run, t, frame);
    this.changed();
  }

  selectRun(run) {
    if (run < 0 || run >= this.shared.length) return;
    this.seek(run, 0);
  }

  changeSpeed(delta) {
    this.player.changeSpeed(delta);
    this.changed();
  }

  setDebugVisible(visible, game = 0) {
    this.debugVisible[game] = visible;
    const box = $(game === 0 ? 'debug-toggle' : `debug-toggle-${game + 1}`);
    if (box) box.checked = visible;
    this.changed();
  }

  resetZoom() {
    this.camera.reset();
    this.cameraMoved();
  }

  cameraMoved() {
    this.fixedDirty = true;
    this.changed();
  }

  resize() {
    this.resizeCharts();
    const box = $('canvas-box');
    const dpr = window.devicePixelRatio || 1;
    const width = Math.max(1, Math.round(box.clientWidth * dpr));
    const height = Math.max(1, Math.round(box.clientHeight * dpr));
    if (width === this.canvas.width && height === this.canvas.height && this.camera.terrainSize === this.replay.world.size) return;
    this.canvas.width = width;
    this.canvas.height = height;
    this.fixedMargin = Math.round(FIXED_MARGIN * Math.max(width, height));
    this.fixed.width = width + 2 * this.fixedMargin;
    this.fixed.height = height + 2 * this.fixedMargin;
    this.fixedCamera = null;  // resizing cleared the layer
    this.camera.resize(width, height, this.replay.world.size);
    this.cameraMoved();
  }

  resizeCharts() {
    this.charts.resize(window.devicePixelRatio || 1);
  }

  // Something shown changed: draw at the next animation frame.
  changed() {
    if (this.drawPending || !this.player) return;
    this.drawPending = true;
    requestAnimationFrame((now) => this.tick(now));
  }

  tick(now) {
    this.drawPending = false;
    if (this.player.playing) {
      if (this.lastTick !== null) {
        this.player.advance(now - this.lastTick);
        this.log(this.frameIntervals, now - this.lastTick);
      }
      this.lastTick = now;
    } else {
      this.lastTick = null;
    }
    const started = performance.now();
    this.draw(this.exactNext);
    this.exactNext = false;
    this.log(this.drawTimes, performance.now() - started);
    if (this.player.playing) this.changed();
  }

  log(list, value) {
    if (list.length < FRAME_LOG_LIMIT) list.push(value);
  }

  // Brings the fixed layer up to date, or, when it was redrawn moments ago
  // or the camera has only slid within the layer's margin, returns how to
  // move and scale it into place.
  fixedPlacement(exact) {
    const now = performance.now();
    const margin = this.fixedMargin;
    const to = this.camera;
    const slid = (from) => from && from.scale === to.scale &&
      Math.abs((from.cx - to.cx) * to.scale) <= margin && Math.abs((from.cy - to.cy) * to.scale) <= margin;
    if (this.fixedDirty && !exact && slid(this.fixedCamera)) this.fixedDirty = false;
    if (this.fixedDirty && (exact || !this.fixedCamera || now - this.fixedDrawnAt >= FIXED_REFRESH_MS)) {
      const layerCamera = new Camera();
      layerCamera.width = to.width + 2 * margin;
      layerCamera.height = to.height + 2 * margin;
      layerCamera.set(to.scale, to.cx, to.cy);
      drawFixedLayer(this.fixedCtx, layerCamera, this.replay.world.objects);
      this.fixedDraws += 1;
      this.fixedCamera = { scale: to.scale, cx: to.cx, cy: to.cy };
      this.fixedDrawnAt = now;
      this.fixedDirty = false;
    }
    if (this.fixedDirty && this.fixedRefresh === null) {
      this.fixedRefresh = setTimeout(() => {
        this.fixedRefresh = null;
        this.changed();
      }, FIXED_REFRESH_MS - (now - this.fixedDrawnAt));
    }
    const from = this.fixedCamera;
    const k = to.scale / from.scale;
    const x = to.width / 2 - (margin + to.width / 2) * k + (from.cx - to.cx) * to.scale;
    const y = to.height / 2 - (margin + to.height / 2) * k - (from.cy - to.cy) * to.scale;
    // A slid layer goes to whole pixels (a plain copy, half a pixel off at most).
    if (k === 1) return { x: Math.round(x), y: Math.round(y), width: this.fixed.width, height: this.fixed.height };
    return { x, y, width: this.fixed.width * k, height: this.fixed.height * k };
  }

  // Per game, the index of its frame in force (-1 before the first, or
  // when the game has no such run): the player's own for the game whose
  // frames the shared timeline follows, the last at or before t for the
  // others.
  frameIndexes() {
    const player = this.player;
    const lead = this.games.findIndex((g) => g.runs[player.run]);
    return this.games.map((g, k) => {
      const run = g.runs[player.run];
      if (!run) return -1;
      return k === lead ? player.frame : frameIndexAt(run, player.t);
    });
  }

  draw(exact = false) {
    const player = this.player;
    const indexes = this.frameIndexes();
    const start = this.replay.world.runs[player.run] || this.replay.world.runs[0] || { x: 0, y: 0, dir: 0 };
    const several = this.games.length > 1;
    const moments = [];
    this.games.forEach((g, k) => {
      const run = g.runs[player.run];
      if (!run) return;
      const frame = indexes[k] >= 0 ? run.frames[indexes[k]] : null;
      moments.push({
        vehicle: frame || start,
        seen: frame ? frame.seen : [],
        martians: frame ? frame.martians : [],
        debug: this.debugVisible[k] !== false ? debugAt(run, player.t) : null,
        colour: g.colour,
        debugColour: g.debugColour,
        label: several ? g.label : null,
        outline: k > 0 ? g.colour : null,
      });
    });
    if (this.follow && moments.length > 0 && placed(moments[0].vehicle.x, moments[0].vehicle.y, moments[0].vehicle.dir)) {
      const v = moments[0].vehicle;
      if (v.x !== this.camera.cx || v.y !== this.camera.cy) {
        this.camera.set(this.camera.scale, v.x, v.y);
        this.fixedDirty = true;
      }
    }
    const placement = this.fixedPlacement(exact);
    drawMoment(this.ctx, this.camera, this.replay.world, this.view, this.fixed, placement, moments);
    this.setShown('unplaced', !moments.every((m) => placed(m.vehicle.x, m.vehicle.y, m.vehicle.dir) &&
      m.martians.every(([mx, my, mdir]) => placed(mx, my, mdir))));
    this.timelines.show(player.run, player.t);
    this.charts.show(player.run, player.t, this.shared, this.games, this.replay.world, this.generation);
    this.panels.show(player, player.run !== this.shownRun, indexes, this.inProgress);
    this.shownRun = player.run;
    this.showControls();
    if (!player.playing && !this.live) this.showMomentInLocation();
  }

  // The controls' state; each element is written only when it changes, so
  // that playing lays out nothing but what moves.
  showControls() {
    const shown = this.controlsShown || (this.controlsShown = {});
    const write = (key, value, apply) => {
      if (shown[key] === value) return;
      shown[key] = value;
      apply(value);
    };
    write('play', this.player.playing ? 'Pause' : 'Play', (v) => { $('play').textContent = v; });
    write('speed', String(this.player.speedIndex), (v) => { $('speed').value = v; });
    write('live', this.live, (v) => {
      $('live').setAttribute('aria-pressed', String(v));
      $('live').textContent = v ? 'Live ●' : 'Live';
    });
  }

  setShown(id, visible) {
    const element = $(id);
    if (element.hidden === visible) element.hidden = !visible;
  }

  // The hash names the moment shown, without adding to the history.
  showMomentInLocation() {
    const hash = momentHash(this.player.run + 1, this.player.t);
    if (location.hash === hash) return;
    try {
      history.replaceState(null, '', hash);
    } catch (error) {
      // A page the browser will not let rewrite its location keeps its hash.
    }
  }
}

function showError(message) {
  const element = $('load-error');
  element.textContent = message;
  element.hidden = false;
}

// Served: fetch replay.json now and then, load it when it changed.
function pollServed(page) {
  let etag = null;
  let lastText = null;
  const poll = async () => {
    try {
      const response = await fetch('replay.json', {
        cache: 'no-store',
        headers: etag ? { 'If-None-Match': etag } : {},
      });
      if (response.status === 200) {
        const text = await response.text();
        etag = response.headers.get('ETag');
        if (text !== lastText) {
          lastText = text;
          page.load(checkDocument(JSON.parse(text)));
          $('load-error').hidden = true;
        }
      } else if (response.status !== 304) {
        showError(`replay.json: HTTP ${response.status}`);
      }
    } catch (error) {
      showError(`replay.json: ${error.message}`);
    }
    setTimeout(poll, POLL_MS);
  };
  return poll();
}

function exposeHook(page) {
  window.velsorkReplay = {
    // Canvas backing-store pixel of a world point, [x, y].
    worldToScreen: (x, y) => page.camera.toScreen(x, y),
    screenToWorld: (x, y) => page.camera.toWorld(x, y),
    // {run (1-based), index (frame index, -1 before the first), t, frame}.
    currentFrame: () => ({
      run: page.player.currentRun().run,
      index: page.player.frame,
      t: page.player.t,
      frame: page.player.currentFrame(),
    }),
    // Run number (1-based), time in ms; optionally a frame index.
    seek: (run, t, frame) => page.seek(run - 1, t, frame),
    step: (direction) => page.step(direction),
    play: () => { if (!page.player.playing) page.togglePlay(); },
    pause: () => { if (page.player.playing) page.togglePlay(); },
    playing: () => page.player.playing,
    setSpeed: (speed) => { page.player.setSpeed(speed); page.changed(); },
    speed: () => page.player.speed,
    setZoom: (scale, cx, cy) => { page.camera.set(scale, cx, cy); page.cameraMoved(); },
    panBy: (dx, dy) => { page.camera.panBy(dx, dy); page.cameraMoved(); },
    resetZoom: () => page.resetZoom(),
    debugVisible: (game = 1) => page.debugVisible[game - 1] !== false,
    setDebugVisible: (visible, game = 1) => page.setDebugVisible(visible, game - 1),
    document: () => page.replay,
    // Games side by side: their count, and game k's (1-based) frame in
    // force: {run, index, frame} (index -1 and frame null before its first).
    games: () => page.games.length,
    frameOf: (game) => {
      const index = page.frameIndexes()[game - 1];
      const run = page.games[game - 1].runs[page.player.run];
      return { run: page.player.run + 1, index, frame: run && index >= 0 ? run.frames[index] : null };
    },
    setFollow: (on) => page.setFollow(on),
    following: () => page.follow,
    setLive: (on) => page.setLive(on),
    live: () => page.live,
    inProgress: () => page.inProgress,
    camera: () => ({ scale: page.camera.scale, cx: page.camera.cx, cy: page.camera.cy }),
    momentLink: () => page.momentLink(),
    // The charts: canvas x of a run time, the panels' rows, a pixel.
    chartX: (t) => page.charts.x(t),
    chartPanels: () => page.charts.panels(),
    chartPixel: (x, y) => Array.from(page.charts.ctx.getImageData(Math.floor(x), Math.floor(y), 1, 1).data),
    // Resolves after the next picture has been drawn, with the fixed layer
    // exactly in place.
    drawn: () => new Promise((resolve) => {
      page.exactNext = true;
      page.changed();
      requestAnimationFrame(() => requestAnimationFrame(resolve));
    }),
    pixel: (x, y) => Array.from(page.ctx.getImageData(Math.floor(x), Math.floor(y), 1, 1).data),
    frameIntervals: () => page.frameIntervals.slice(),
    drawTimes: () => page.drawTimes.slice(),
    fixedLayerDraws: () => page.fixedDraws,
    resetFrameTimes: () => { page.frameIntervals.length = 0; page.drawTimes.length = 0; },
    ready: true,
  };
}

function start() {
  const page = new ReplayPage();
  let replay = null;
  try {
    replay = readEmbedded(document);
  } catch (error) {
    showError(`The replay data cannot be read: ${error.message}`);
    return;
  }
  const served = page.served;
  if (replay) {
    page.load(replay);
    exposeHook(page);
  }
  if (served) {
    pollServed(page).then(() => {
      if (!window.velsorkReplay && page.replay) exposeHook(page);
    });
  } else if (!replay) {
    showError('This page holds no replay data.');
  }
}

start();
