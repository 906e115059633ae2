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
