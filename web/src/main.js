// The replay page's entry point: reads the embedded replay document (or,
// served, fetches replay.json and polls it for changes), wires the canvas,
// the controls, the keyboard and the timelines to one Player, and draws
// with requestAnimationFrame only while something changes or plays.
// window.velsorkReplay is a small hook for tests and benchmarks.

import { Camera } from './camera.js';
import { Panels, speedText } from './panels.js';
import { SPEEDS, Player } from './player.js';
import { checkDocument, debugAt, readEmbedded } from './replay_data.js';
import { drawFixedLayer, drawMoment, placed, viewEllipse } from './scene.js';
import { Timelines } from './timeline.js';

const POLL_MS = 1000;
const WHEEL_ZOOM_STEP = 1.0015;  // per wheel delta unit
const FRAME_LOG_LIMIT = 100000;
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
    this.debugVisible = $('debug-toggle').checked;
    this.fixedDirty = true;
    this.fixedCamera = null;     // the camera the fixed layer was drawn for
    this.fixedDrawnAt = -Infinity;
    this.fixedRefresh = null;    // timer of the next exact redraw
    this.drawPending = false;
    this.exactNext = false;      // the next draw brings the fixed layer up to date
    this.lastTick = null;
    this.shownRun = -1;
    this.frameIntervals = [];  // ms between consecutive animation frames while playing
    this.drawTimes = [];       // ms spent drawing each frame
    this.timelines = new Timelines($('timelines'), (run, t, frame) => {
      this.player.playing = false;
      this.player.seek(run, t, frame);
      this.changed();
    });
    this.panels = new Panels(document, (run) => this.selectRun(run));
    this.fillSpeeds();
    this.wireControls();
    this.wireCanvas();
    this.wireKeyboard();
  }

  load(replay) {
    const first = !this.player;
    this.replay = replay;
    this.view = viewEllipse(replay.world.vehicle);
    if (first) this.player = new Player(replay);
    else this.player.replace(replay);
    this.timelines.build(replay);
    this.panels.build(replay);
    this.shownRun = -1;
    this.resize();
    if (first) this.camera.reset();
    this.fixedDirty = true;
    this.changed();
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
    $('debug-toggle').addEventListener('change', (e) => this.setDebugVisible(e.target.checked));
  }

  wireCanvas() {
    new ResizeObserver(() => {
      if (this.replay) this.resize();
    }).observe($('canvas-box'));
    this.canvas.addEventListener('wheel', (e) => {
      e.preventDefault();
      const dpr = window.devicePixelRatio || 1;
      this.camera.zoomAt(e.offsetX * dpr, e.offsetY * dpr, WHEEL_ZOOM_STEP ** -e.deltaY);
      this.cameraMoved();
    }, { passive: false });
    let drag = null;
    this.canvas.addEventListener('pointerdown', (e) => {
      drag = { x: e.clientX, y: e.clientY };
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
        d: () => this.setDebugVisible(!this.debugVisible),
        D: () => this.setDebugVisible(!this.debugVisible),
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
    this.player.togglePlay();
    this.lastTick = null;
    this.changed();
  }

  step(direction) {
    this.player.step(direction);
    this.changed();
  }

  seek(run, t, frame) {
    this.player.playing = false;
    this.player.seek(run, t, frame);
    this.changed();
  }

  selectRun(run) {
    if (run < 0 || run >= this.replay.runs.length) return;
    this.seek(run, 0);
  }

  changeSpeed(delta) {
    this.player.changeSpeed(delta);
    this.changed();
  }

  setDebugVisible(visible) {
    this.debugVisible = visible;
    $('debug-toggle').checked = visible;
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
    const box = $('canvas-box');
    const dpr = window.devicePixelRatio || 1;
    const width = Math.max(1, Math.round(box.clientWidth * dpr));
    const height = Math.max(1, Math.round(box.clientHeight * dpr));
    if (width === this.canvas.width && height === this.canvas.height && this.camera.terrainSize === this.replay.world.size) return;
    this.canvas.width = width;
    this.canvas.height = height;
    this.fixed.width = width;
    this.fixed.height = height;
    this.fixedCamera = null;  // resizing cleared the layer
    this.camera.resize(width, height, this.replay.world.size);
    this.cameraMoved();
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

  // Brings the fixed layer up to date, or, when it was redrawn moments ago,
  // returns how to move and scale it into place until the next redraw.
  fixedPlacement(exact) {
    const now = performance.now();
    if (this.fixedDirty && (exact || !this.fixedCamera || now - this.fixedDrawnAt >= FIXED_REFRESH_MS)) {
      drawFixedLayer(this.fixedCtx, this.camera, this.replay.world.objects);
      this.fixedCamera = { scale: this.camera.scale, cx: this.camera.cx, cy: this.camera.cy };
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
    const to = this.camera;
    const k = to.scale / from.scale;
    return {
      x: (to.width / 2) * (1 - k) + (from.cx - to.cx) * to.scale,
      y: (to.height / 2) * (1 - k) - (from.cy - to.cy) * to.scale,
      width: to.width * k,
      height: to.height * k,
    };
  }

  draw(exact = false) {
    const player = this.player;
    const run = player.currentRun();
    const frame = player.currentFrame();
    const start = this.replay.world.runs[player.run] || this.replay.world.runs[0] || { x: 0, y: 0, dir: 0 };
    const moment = {
      vehicle: frame || start,
      seen: frame ? frame.seen : [],
      martians: frame ? frame.martians : [],
      debug: this.debugVisible && run ? debugAt(run, player.t) : null,
    };
    const placement = this.fixedPlacement(exact);
    drawMoment(this.ctx, this.camera, this.replay.world, this.view, this.fixed, placement, moment);
    const v = moment.vehicle;
    const martiansPlaced = moment.martians.every(([mx, my, mdir]) => placed(mx, my, mdir));
    $('unplaced').hidden = placed(v.x, v.y, v.dir) && martiansPlaced;
    this.timelines.show(player.run, player.t);
    this.panels.show(player, player.run !== this.shownRun);
    this.shownRun = player.run;
    $('play').textContent = player.playing ? 'Pause' : 'Play';
    $('speed').value = String(player.speedIndex);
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
    debugVisible: () => page.debugVisible,
    setDebugVisible: (visible) => page.setDebugVisible(visible),
    document: () => page.replay,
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
  const served = location.protocol === 'http:' || location.protocol === 'https:';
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
