// The text around the picture: the status line (run, run clock, score),
// the notices (a recording cut short, a game in progress, a game the
// server stopped), the run list, the inspector (per game: the server's
// messages up to the telemetry shown, the controller's answer to it, its
// debug note and the telemetry's fields as a table) and the map line.
// Every text from a recording goes into the page with textContent, never
// as markup.

import {
  answerTo, controlWords, debugAt, eventText, eventsSinceFrame, homeOf, runEndMs,
} from './replay_data.js';

const seconds = (ms) => `${(ms / 1000).toFixed(1)} s`;
const scoreText = (score) => (score === null || score === undefined ? '—' : String(score));
const KIND_NAMES = { h: 'home', c: 'crater', b: 'boulder' };
// While playing, the inspector is brought up to date at most this often
// (ms of real time): nobody reads it faster, and each refresh lays out the
// side panel again. Paused, every change shows at once.
const INSPECTOR_REFRESH_MS = 200;
const fixed = (v, digits) => (typeof v === 'number' ? v.toFixed(digits) : '—');

// What a run of a game came to, in the run list's words.
function runOutcome(game, runIndex, inProgress) {
  const run = game.runs[runIndex];
  if (run && run.outcome) return run.outcome;
  if (game.ending && game.ending.run === runIndex + 1) return 'stopped by the server';
  if (!run) {
    if (game.ending) return 'not played';
    return inProgress ? 'not yet played' : 'not recorded';
  }
  return inProgress && runIndex === game.runs.length - 1 ? 'in progress' : 'recording ends';
}

// Why a game the server stopped ended, in one line.
function endingText(game) {
  const e = game.ending;
  const where = `The game ended in run ${e.run} at ${seconds(e.t)}, before the run's end`;
  const why = e.fault ? `: the server refused the controller's command (${e.fault})`
    : ': the server closed the connection';
  const reason = typeof game.cutMessage === 'string' ? `. The server's last message, cut short: ${JSON.stringify(game.cutMessage)}` : '';
  const last = `. The controller's last commands: ${e.commands === '' ? '(none)' : JSON.stringify(e.commands)}`;
  return `${where}${why}${reason}${last}.`;
}

export class Panels {
  // onRun(runIndex): a run was chosen in the list; onMoment(runIndex, t):
  // a notice's "go there".
  constructor(doc, onRun, onMoment) {
    this.doc = doc;
    this.onRun = onRun;
    this.onMoment = onMoment;
    this.status = doc.getElementById('status');
    this.runList = doc.getElementById('run-list');
    this.total = doc.getElementById('total');
    this.inspector = doc.getElementById('inspector-games');
    this.endings = doc.getElementById('endings');
    this.shown = {};
    this.inspectedAt = -Infinity;  // performance.now() of the last inspector refresh
  }

  // games: gamesOf's, with their colours; mapRuns: the map's run count.
  build(replay, games, mapRuns, inProgress) {
    this.games = games;
    this.mapRuns = mapRuns;
    this.world = replay.world;
    const el = (id) => this.doc.getElementById(id);
    el('map-path').textContent = replay.mapPath ?? '';
    el('ends-early').hidden = inProgress || !games.some((g) => g.endsEarly);
    el('in-progress').hidden = !inProgress;
    this.buildEndings(games);
    this.buildRunList(games, inProgress);
    this.total.textContent = games.map((g) => {
      const scored = g.runs.filter((r) => typeof r.score === 'number');
      const sum = scored.reduce((s, r) => s + r.score, 0);
      const who = games.length > 1 ? `${g.label}: ` : '';
      return `${who}Total score: ${sum} over ${scored.length} of ${mapRuns} runs (lower is better)`;
    }).join('\n');
    this.buildInspector(games);
    this.shown = {};
  }

  buildEndings(games) {
    const items = games.filter((g) => g.ending).map((g) => {
      const p = this.doc.createElement('p');
      p.className = 'notice error ending';
      p.setAttribute('role', 'alert');
      p.dataset.game = String(g.index + 1);
      const text = this.doc.createElement('span');
      text.textContent = games.length > 1 ? `${g.label}: ${endingText(g)}` : endingText(g);
      const go = this.doc.createElement('button');
      go.type = 'button';
      go.className = 'go-there';
      go.textContent = 'Go there';
      go.addEventListener('click', () => this.onMoment(g.ending.run - 1, g.ending.t));
      p.append(text, ' ', go);
      return p;
    });
    this.endings.replaceChildren(...items);
  }

  buildRunList(games, inProgress) {
    const count = Math.max(this.mapRuns, ...games.map((g) => g.runs.length));
    const items = [];
    this.runButtons = [];
    for (let i = 0; i < count; i++) {
      const item = this.doc.createElement('li');
      const played = games.some((g) => g.runs[i]);
      const box = this.doc.createElement(played ? 'button' : 'div');
      box.className = played ? '' : 'pending';
      if (played) {
        box.type = 'button';
        box.addEventListener('click', () => this.onRun(i));
        this.runButtons.push(box);
      }
      const name = this.doc.createElement('span');
      name.textContent = `Run ${i + 1}`;
      box.append(name);
      for (const g of games) {
        const outcome = this.doc.createElement('span');
        outcome.className = 'outcome';
        outcome.textContent = games.length > 1 ? `${g.label}: ${runOutcome(g, i, inProgress)}` : runOutcome(g, i, inProgress);
        if (games.length > 1) outcome.style.color = g.colour;
        const score = this.doc.createElement('span');
        score.className = 'score';
        score.textContent = scoreText(g.runs[i] ? g.runs[i].score : null);
        box.append(outcome, score);
      }
      if (games.length > 1) box.classList.add(`games-${games.length}`);
      item.append(box);
      items.push(item);
    }
    this.runList.replaceChildren(...items);
  }

  buildInspector(games) {
    const suffix = (g) => (g.index === 0 ? '' : `-${g.index + 1}`);
    this.parts = games.map((g) => {
      const section = this.doc.createElement('div');
      section.className = 'inspector-game';
      const make = (tag, id, className, text) => {
        const e = this.doc.createElement(tag);
        if (id) e.id = id + suffix(g);
        if (className) e.className = className;
        if (text) e.textContent = text;
        return e;
      };
      if (games.length > 1) {
        const title = make('h3', null, 'game-title', g.label);
        title.style.color = g.colour;
        section.append(title);
      }
      const messages = make('pre', 'messages', 'raw');
      const answer = make('pre', 'commands', 'raw');
      const debug = make('pre', 'debug-text', 'raw');
      const state = make('table', 'state', 'state');
      section.append(
        make('h3', null, null, 'Server messages up to this telemetry'), messages,
        make('h3', null, null, "The controller's answer to this telemetry (its commands until the next)"), answer,
        make('h3', null, null, "The controller's debug note for this telemetry"), debug,
        make('h3', null, null, 'The telemetry read'), state);
      return { section, messages, answer, debug, state, key: suffix(g) };
    });
    this.inspector.replaceChildren(...this.parts.map((p) => p.section));
  }

  // Refreshes what changed since the last call. frames: per game, the
  // index of its frame in force.
  show(player, runIndexChanged, frames, inProgress) {
    const runIndex = player.run;
    if (!player.currentRun()) return;
    if (runIndexChanged) {
      this.runButtons.forEach((button, i) => button.setAttribute('aria-current', String(i === runIndex)));
    }
    const ended = this.games.map((g) => {
      const run = g.runs[runIndex];
      if (!run) return `${this.games.length > 1 ? `${g.label}: ` : ''}${runOutcome(g, runIndex, inProgress)}`;
      const done = player.t >= runEndMs(run) && run.outcome !== null && run.outcome !== undefined;
      const text = done ? `${run.outcome}; score = ${scoreText(run.score)}` : 'score —';
      return this.games.length > 1 ? `${g.label}: ${text}` : text;
    });
    const live = inProgress ? ' · live game in progress' : '';
    const status = `Run ${runIndex + 1} of ${this.mapRuns} · ${seconds(player.t)} · ${ended.join(' · ')}` +
      ` · ${player.playing ? 'playing' : 'paused'} at ${speedText(player.speed)}${live}`;
    this.set('status', this.status, status);

    const now = performance.now();
    if (player.playing && now - this.inspectedAt < INSPECTOR_REFRESH_MS) return;
    this.inspectedAt = now;
    this.games.forEach((g, k) => {
      const part = this.parts[k];
      const run = g.runs[runIndex];
      const index = frames[k];
      const frame = run && index >= 0 ? run.frames[index] : null;
      const since = run ? eventsSinceFrame(run, index, player.t).map((e) => eventText(run, e)) : [];
      const messages = (frame ? frame.messages : []).concat(since);
      this.set(`messages${part.key}`, part.messages, messages.join('\n') || '(none yet)');
      const answer = run ? answerTo(run, index) : null;
      this.set(`answer${part.key}`, part.answer, answer === null ? '(no telemetry yet)' : answer || '(none)');
      const debug = run ? debugAt(run, frame ? frame.t : -Infinity) : null;
      this.set(`debug${part.key}`, part.debug, debug && typeof debug.text === 'string' && debug.text !== '' ? debug.text : '(none)');
      const stateKey = `${runIndex}/${index}`;
      if (this.shown[`state${part.key}`] !== stateKey) {
        this.shown[`state${part.key}`] = stateKey;
        this.fillState(part.state, frame);
      }
    });
  }

  // The telemetry in force as a table: time, position, heading, speed,
  // control state, distance to home, then each object and martian in view.
  // Rows already there are rewritten where their text changed.
  fillState(table, frame) {
    const rows = [];
    const row = (name, value) => rows.push([name, value]);
    if (!frame) {
      row('telemetry', '(none yet)');
    } else {
      const home = homeOf(this.world);
      row('time', `${frame.t} ms`);
      row('position', `${fixed(frame.x, 3)}, ${fixed(frame.y, 3)}`);
      row('heading', `${fixed(frame.dir, 1)}°`);
      row('speed', fixed(frame.speed, 3));
      row('control', `${frame.control} (${controlWords(frame.control)})`);
      if (home) row('to home', fixed(Math.hypot(frame.x - home.x, frame.y - home.y), 3));
      const seen = frame.seen.map((i) => this.world.objects[i]).filter(Boolean);
      row('in view', `${seen.length} object${seen.length === 1 ? '' : 's'}, ${frame.martians.length} martian${frame.martians.length === 1 ? '' : 's'}`);
      for (const o of seen) {
        row(KIND_NAMES[o.kind] || o.kind, `at ${fixed(o.x, 3)}, ${fixed(o.y, 3)}, r ${fixed(o.r, 3)}`);
      }
      for (const [x, y, dir, speed] of frame.martians) {
        row('martian', `at ${fixed(x, 3)}, ${fixed(y, 3)}, heading ${fixed(dir, 1)}°, speed ${fixed(speed, 3)}`);
      }
    }
    while (table.rows.length > rows.length) table.deleteRow(-1);
    while (table.rows.length < rows.length) {
      const tr = table.insertRow();
      const th = this.doc.createElement('th');
      th.scope = 'row';
      tr.append(th, this.doc.createElement('td'));
    }
    rows.forEach(([name, value], i) => {
      const [th, td] = table.rows[i].cells;
      if (th.textContent !== name) th.textContent = name;
      if (td.textContent !== value) td.textContent = value;
    });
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
