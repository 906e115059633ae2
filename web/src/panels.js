// The text around the picture: the status line (run, run clock, score),
// the run list, the inspector and the map line. Every text from a
// recording goes into the page with textContent, never as markup.

import { debugAt, eventText, eventsSinceFrame, runEndMs } from './replay_data.js';

const seconds = (ms) => `${(ms / 1000).toFixed(1)} s`;
const scoreText = (score) => (score === null || score === undefined ? '—' : String(score));

export class Panels {
  // onRun(runIndex): a run was chosen in the list.
  constructor(doc, onRun) {
    this.doc = doc;
    this.onRun = onRun;
    this.status = doc.getElementById('status');
    this.runList = doc.getElementById('run-list');
    this.total = doc.getElementById('total');
    this.messages = doc.getElementById('messages');
    this.commands = doc.getElementById('commands');
    this.debugText = doc.getElementById('debug-text');
    this.shown = {};
  }

  build(replay) {
    this.doc.getElementById('map-path').textContent = replay.mapPath ?? '';
    this.doc.getElementById('ends-early').hidden = !replay.endsEarly;
    this.runButtons = replay.runs.map((run, i) => {
      const item = this.doc.createElement('li');
      const button = this.doc.createElement('button');
      button.type = 'button';
      const name = this.doc.createElement('span');
      name.textContent = `Run ${run.run}`;
      const outcome = this.doc.createElement('span');
      outcome.className = 'outcome';
      outcome.textContent = run.outcome ?? 'recording ends';
      const score = this.doc.createElement('span');
      score.className = 'score';
      score.textContent = scoreText(run.score);
      button.append(name, outcome, score);
      button.addEventListener('click', () => this.onRun(i));
      item.append(button);
      return item;
    });
    this.runList.replaceChildren(...this.runButtons);
    const scored = replay.runs.filter((r) => typeof r.score === 'number');
    const sum = scored.reduce((s, r) => s + r.score, 0);
    this.total.textContent = `Total score: ${sum} over ${scored.length} of ${replay.runs.length} runs (lower is better)`;
    this.shown = {};
  }

  // Refreshes what changed since the last call.
  show(player, runIndexChanged) {
    const run = player.currentRun();
    if (!run) return;
    if (runIndexChanged) {
      this.runButtons.forEach((item, i) => {
        item.firstChild.setAttribute('aria-current', String(i === player.run));
      });
    }
    const ended = player.t >= runEndMs(run) && run.outcome !== null && run.outcome !== undefined;
    const status = `Run ${run.run} of ${player.replay.runs.length} · ${seconds(player.t)} · ` +
      (ended ? `${run.outcome}; score = ${scoreText(run.score)}` : 'score —') +
      ` · ${player.playing ? 'playing' : 'paused'} at ${speedText(player.speed)}`;
    this.set('status', this.status, status);

    const frame = player.currentFrame();
    const since = eventsSinceFrame(run, player.frame, player.t).map((e) => eventText(run, e));
    const messages = (frame ? frame.messages : []).concat(since);
    this.set('messages', this.messages, messages.join('\n') || '(none yet)');
    this.set('commands', this.commands, frame ? frame.commands || '(none)' : '(none yet)');
    const debug = debugAt(run, player.t);
    this.set('debug', this.debugText, debug && typeof debug.text === 'string' ? debug.text : '(none)');
  }

  set(key, element, text) {
    if (this.shown[key] === text) return;
    this.shown[key] = text;
    element.textContent = text;
  }
}

export function speedText(speed) {
  return speed >= 1 ? `${speed}x` : `1/${Math.round(1 / speed)}x`;
}
