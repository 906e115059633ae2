// One timeline row per run: a track from 0 to the run's end, a button per
// marked event (clicking it jumps to the event's time and telemetry frame),
// and a playhead on the current run's row. Clicking the track elsewhere
// seeks to the time under the pointer. Games side by side share the rows;
// the second game's markers sit in the lower half of the track.

import { EVENT_NAMES, markedEvents } from './replay_data.js';

const seconds = (ms) => (ms / 1000).toFixed(2);

export class Timelines {
  // onSeek(runIndex, t, frameIndex or undefined)
  constructor(container, onSeek) {
    this.container = container;
    this.onSeek = onSeek;
    this.rows = [];
  }

  // shared: the shared timeline's runs (sharedRuns); games: gamesOf's.
  build(shared, games) {
    this.container.replaceChildren();
    this.rows = shared.map((run, runIndex) => {
      const end = Math.max(1, run.endMs);
      const row = document.createElement('div');
      row.className = 'timeline';
      row.dataset.run = String(run.run);

      const label = document.createElement('span');
      label.className = 'label';
      label.textContent = `Run ${run.run}`;

      const track = document.createElement('div');
      track.className = 'track';
      track.setAttribute('role', 'slider');
      track.setAttribute('aria-label', `Run ${run.run} time`);
      track.setAttribute('aria-valuemin', '0');
      track.setAttribute('aria-valuemax', String(end));
      track.addEventListener('click', (e) => {
        if (e.target !== track) return;
        const box = track.getBoundingClientRect();
        const fraction = Math.min(1, Math.max(0, (e.clientX - box.left) / box.width));
        this.onSeek(runIndex, fraction * end, undefined);
      });

      for (const game of games) {
        const gameRun = game.runs[runIndex];
        if (!gameRun) continue;
        const who = games.length > 1 ? ` (${game.label})` : '';
        for (const event of markedEvents(gameRun)) {
          const marker = document.createElement('button');
          marker.type = 'button';
          marker.className = `marker ${event.letter}${games.length > 1 ? ` game-${game.index + 1}` : ''}`;
          marker.style.left = `${(100 * event.t) / end}%`;
          marker.dataset.t = String(event.t);
          marker.dataset.letter = event.letter;
          const name = `${EVENT_NAMES[event.letter]} at ${seconds(event.t)} s${who}`;
          marker.title = name;
          marker.setAttribute('aria-label', `Run ${run.run}: ${name}`);
          marker.textContent = event.letter;
          marker.addEventListener('click', () => this.onSeek(runIndex, event.t, game.index === 0 ? event.frame : undefined));
          track.append(marker);
        }
      }

      const playhead = document.createElement('div');
      playhead.className = 'playhead';
      playhead.hidden = true;
      track.append(playhead);

      const endLabel = document.createElement('span');
      endLabel.className = 'end';
      endLabel.textContent = `${seconds(end)} s`;

      row.append(label, track, endLabel);
      this.container.append(row);
      return { row, track, playhead, end };
    });
    this.current = -1;
  }

  show(runIndex, t) {
    if (runIndex !== this.current) {
      this.rows.forEach((r, i) => {
        r.row.classList.toggle('current', i === runIndex);
        r.playhead.hidden = i !== runIndex;
      });
      this.current = runIndex;
    }
    const r = this.rows[runIndex];
    if (!r) return;
    r.playhead.style.left = `${(100 * t) / r.end}%`;
    r.track.setAttribute('aria-valuenow', String(Math.round(t)));
  }
}
