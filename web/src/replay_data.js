// The replay document (format "velsork-replay 1", see web/README.md) and
// the look-ups playback needs: which telemetry frame and which debug
// record are in force at a run time, and how events are named.

export const FORMAT = 'velsork-replay 1';
export const DATA_ELEMENT_ID = 'velsork-replay-data';

// Event letters as the timeline names them. "E" is a marker of its own only
// when it ends a run by the time limit; after C, K or S it adds nothing.
export const EVENT_NAMES = {
  B: 'bounce',
  C: 'crater',
  K: 'martian',
  S: 'home',
  E: 'time limit',
};

// Reads the document embedded in the page. Returns null when the element
// holds no document (the served page before its first fetch); throws when
// it holds something that is not a replay document.
export function readEmbedded(doc) {
  const element = doc.getElementById(DATA_ELEMENT_ID);
  if (!element) return null;
  const text = element.textContent.trim();
  if (text === '' || text.startsWith('{{')) return null;
  return checkDocument(JSON.parse(text));
}

export function checkDocument(replay) {
  if (!replay || replay.format !== FORMAT) {
    throw new Error(`not a replay document (format ${JSON.stringify(replay && replay.format)})`);
  }
  if (!replay.world || !Array.isArray(replay.world.objects) || !Array.isArray(replay.runs)) {
    throw new Error('replay document without world or runs');
  }
  return replay;
}

// Index of the last frame whose t <= t (frames are in order; a bounce's
// extra frame may share the time of the one before it). -1 before the first.
export function frameIndexAt(run, t) {
  const frames = run.frames;
  let lo = 0;
  let hi = frames.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (frames[mid].t <= t) lo = mid + 1;
    else hi = mid;
  }
  return lo - 1;
}

// The debug record in force at t: the last one whose t <= t, or null.
export function debugAt(run, t) {
  const records = run.debug || [];
  let lo = 0;
  let hi = records.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (records[mid].t <= t) lo = mid + 1;
    else hi = mid;
  }
  return lo > 0 ? records[lo - 1] : null;
}

// The events the timeline marks: every B, C, K and S, and an E only when no
// C, K or S came just before it (the time limit).
export function markedEvents(run) {
  const marked = [];
  const events = run.events || [];
  events.forEach((event, i) => {
    if (event.letter === 'E') {
      const before = i > 0 ? events[i - 1].letter : '';
      if ('CKS'.includes(before) && before !== '') return;
    }
    if (EVENT_NAMES[event.letter]) marked.push(event);
  });
  return marked;
}

// The events at or before t that came after the telemetry frame in force:
// what the server said since that frame (its raw text is not in the frame).
export function eventsSinceFrame(run, frameIndex, t) {
  return (run.events || []).filter((e) => e.frame === frameIndex && e.t <= t &&
    (frameIndex < 0 || e.t >= run.frames[frameIndex].t));
}

// The last moment of a run worth showing: its end, or its last frame.
export function runEndMs(run) {
  const last = run.frames.length ? run.frames[run.frames.length - 1].t : 0;
  return Math.max(typeof run.endMs === 'number' ? run.endMs : 0, last);
}

// "E 5000 5100 ;"-style text of an event, from what the document holds.
export function eventText(run, event) {
  if (event.letter === 'E' && run.score !== null && run.score !== undefined) {
    return `E ${event.t} ${run.score} ;`;
  }
  return `${event.letter} ${event.t} ;`;
}

// The games of a document, in order: the one at its top, then its
// "others" (two recordings side by side). Each is {index, label, mapPath,
// endsEarly, runs, ending, cutMessage}; the world is the document's.
export function gamesOf(replay) {
  const games = [replay].concat(Array.isArray(replay.others) ? replay.others : []);
  return games.map((g, index) => ({
    index,
    label: typeof g.label === 'string' && g.label !== '' ? g.label : `game ${index + 1}`,
    mapPath: g.mapPath,
    endsEarly: !!g.endsEarly,
    runs: Array.isArray(g.runs) ? g.runs : [],
    ending: g.ending || null,
    cutMessage: typeof g.cutMessage === 'string' ? g.cutMessage : null,
  }));
}

// The shared timeline of the games: one entry per run any game reached,
// with the frames of the first game that has the run (stepping follows
// them) and the latest end of that run over the games.
export function sharedRuns(games) {
  const count = Math.max(0, ...games.map((g) => g.runs.length));
  const runs = [];
  for (let i = 0; i < count; i++) {
    const lead = games.find((g) => g.runs[i]).runs[i];
    const endMs = Math.max(...games.filter((g) => g.runs[i]).map((g) => runEndMs(g.runs[i])));
    runs.push({ run: i + 1, frames: lead.frames, endMs });
  }
  return runs;
}

// The controller's answer to frame `index` of a run: the bytes it sent
// after that telemetry and before the next one (or the run's end).
// null before the first frame.
export function answerTo(run, index) {
  if (index < 0) return null;
  if (index + 1 < run.frames.length) return run.frames[index + 1].commands || '';
  return typeof run.endCommands === 'string' ? run.endCommands : '';
}

// The control field as words: "accelerating, turning left hard".
const ACCEL_WORDS = { a: 'accelerating', b: 'braking', '-': 'rolling' };
const TURN_WORDS = { L: 'turning left hard', l: 'turning left', '-': 'straight', r: 'turning right', R: 'turning right hard' };
export function controlWords(control) {
  if (typeof control !== 'string' || control.length !== 2) return String(control);
  return `${ACCEL_WORDS[control[0]] || control[0]}, ${TURN_WORDS[control[1]] || control[1]}`;
}

// The home object of the world, or null.
export function homeOf(world) {
  return world.objects.find((o) => o.kind === 'h') || null;
}
