// Two charts of the current run against its time: the vehicle's speed
// (map units per second, as the telemetry gives it) and its distance to
// home's centre (map units), one line per game in the game's colour, with
// a tick at every marked event and the cursor at the current time. The
// lines, ticks and axes go into an offscreen layer, drawn again only when
// the run, the documents or the canvas size change; each draw puts that
// layer down (after the first, only where the cursor was) and the cursor
// on top.

import { homeOf, markedEvents } from './replay_data.js';

const CURSOR_COLOUR = 'rgb(0, 204, 255)';
const EVENT_COLOURS = {
  B: 'rgb(154, 160, 166)', C: 'rgb(160, 82, 26)', K: 'rgb(255, 48, 48)', S: 'rgb(0, 208, 0)', E: 'rgb(59, 130, 246)',
};
const BACKGROUND = 'rgb(17, 20, 23)';
const AXIS = 'rgb(85, 96, 107)';
const TEXT = 'rgb(169, 176, 184)';
const LEFT = 56;    // CSS pixels for the axis labels
const RIGHT = 10;
const GAP = 18;     // between and above the panels, room for their titles
const CURSOR_WIDTH = 2;

export class Charts {
  constructor(canvas) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d', { alpha: false });
    this.layer = document.createElement('canvas');
    this.layerCtx = this.layer.getContext('2d');
    this.key = null;  // what the layer was drawn for
  }

  resize(dpr) {
    const box = this.canvas.getBoundingClientRect();
    const width = Math.max(1, Math.round(box.width * dpr));
    const height = Math.max(1, Math.round(box.height * dpr));
    if (width === this.canvas.width && height === this.canvas.height) return;
    this.canvas.width = this.layer.width = width;
    this.canvas.height = this.layer.height = height;
    this.dpr = dpr;
    this.key = null;
    this.cursorX = undefined;
  }

  // The panels in canvas pixels: [{name, top, bottom}], speed first.
  panels() {
    const dpr = this.dpr || 1;
    const h = this.canvas.height;
    const each = (h - 3 * GAP * dpr) / 2;
    return ['speed', 'distance to home'].map((name, i) => {
      const top = GAP * dpr + i * (each + GAP * dpr);
      return { name, top, bottom: top + each };
    });
  }

  // The canvas x of run time t (ms) in the run shown.
  x(t) {
    const dpr = this.dpr || 1;
    const left = LEFT * dpr;
    const width = this.canvas.width - left - RIGHT * dpr;
    return left + (width * Math.min(Math.max(t, 0), this.endMs)) / this.endMs;
  }

  // runIndex: the run shown; shared: the shared timeline's runs; games:
  // [{runs, colour}]; generation changes whenever a document was loaded.
  show(runIndex, t, shared, games, world, generation) {
    const key = `${runIndex}/${generation}/${this.canvas.width}x${this.canvas.height}`;
    const ctx = this.ctx;
    const dpr = this.dpr || 1;
    const strip = Math.ceil(CURSOR_WIDTH * dpr) + 2;  // canvas pixels either side of a cursor
    if (key !== this.key) {
      this.endMs = Math.max(1, shared[runIndex] ? shared[runIndex].endMs : 1);
      this.drawLayer(runIndex, games, world);
      this.key = key;
      ctx.drawImage(this.layer, 0, 0);
    } else if (this.cursorX !== undefined) {
      // Only the old cursor's strip goes back to the layer underneath.
      const x0 = Math.max(0, this.cursorX - strip);
      const w = Math.min(this.layer.width - x0, 2 * strip);
      ctx.drawImage(this.layer, x0, 0, w, this.layer.height, x0, 0, w, this.layer.height);
    }
    const x = Math.round(this.x(t));
    const panels = this.panels();
    ctx.fillStyle = CURSOR_COLOUR;
    ctx.fillRect(x - (CURSOR_WIDTH * dpr) / 2, panels[0].top, CURSOR_WIDTH * dpr, panels[1].bottom - panels[0].top);
    this.cursorX = x;
  }

  drawLayer(runIndex, games, world) {
    const ctx = this.layerCtx;
    const dpr = this.dpr || 1;
    ctx.fillStyle = BACKGROUND;
    ctx.fillRect(0, 0, this.layer.width, this.layer.height);
    const home = homeOf(world);
    const series = [
      (f) => f.speed,
      (f) => (home ? Math.hypot(f.x - home.x, f.y - home.y) : 0),
    ];
    const panels = this.panels();
    ctx.font = `${11 * dpr}px system-ui, sans-serif`;
    ctx.textBaseline = 'bottom';
    panels.forEach((panel, i) => {
      const values = games.flatMap((g) => (g.runs[runIndex] ? g.runs[runIndex].frames.map(series[i]) : []));
      const top = Math.max(1, ...values.filter(Number.isFinite));
      const y = (v) => panel.bottom - ((panel.bottom - panel.top) * v) / top;
      ctx.strokeStyle = AXIS;
      ctx.lineWidth = 1;
      ctx.strokeRect(this.x(0) + 0.5, panel.top + 0.5, this.x(this.endMs) - this.x(0) - 1, panel.bottom - panel.top - 1);
      ctx.fillStyle = TEXT;
      ctx.textAlign = 'left';
      ctx.fillText(i === 0 ? 'speed (units/s)' : 'distance to home (units)', this.x(0), panel.top - 2 * dpr);
      ctx.textAlign = 'right';
      ctx.fillText(top.toFixed(1), this.x(0) - 4 * dpr, panel.top + 12 * dpr);
      ctx.fillText('0', this.x(0) - 4 * dpr, panel.bottom);
      for (const game of games) {
        const run = game.runs[runIndex];
        if (!run) continue;
        for (const event of markedEvents(run)) {
          ctx.fillStyle = EVENT_COLOURS[event.letter];
          ctx.fillRect(Math.round(this.x(event.t)) - dpr, panel.top, 2 * dpr, panel.bottom - panel.top);
        }
      }
      for (const game of games) {
        const run = game.runs[runIndex];
        if (!run || run.frames.length === 0) continue;
        ctx.strokeStyle = game.colour;
        ctx.lineWidth = 1.5 * dpr;
        ctx.beginPath();
        run.frames.forEach((f, k) => {
          const px = this.x(f.t);
          const py = y(series[i](f));
          if (k === 0) ctx.moveTo(px, py);
          else ctx.lineTo(px, py);
        });
        ctx.stroke();
      }
    });
    ctx.textAlign = 'right';
    ctx.fillStyle = TEXT;
    ctx.fillText(`${(this.endMs / 1000).toFixed(1)} s`, this.layer.width - RIGHT * dpr, this.layer.height);
  }
}
