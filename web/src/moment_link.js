// A link to a moment of a replay: "#run=2&t=12.3" (run from 1, t in
// seconds of run time). Reading is lenient about order and extra keys,
// strict about the values.

// {run (1-based), t (ms)} from a location hash, or null when it names no moment.
export function parseMomentHash(hash) {
  const params = new URLSearchParams(String(hash || '').replace(/^#/, ''));
  const runText = params.get('run');
  const tText = params.get('t');
  if (runText === null || !/^[1-9][0-9]*$/.test(runText)) return null;
  const seconds = tText === null || tText === '' ? 0 : Number(tText);
  if (!Number.isFinite(seconds) || seconds < 0) return null;
  return { run: Number(runText), t: Math.round(seconds * 1000) };
}

// The hash of a moment: t to the millisecond, without trailing zeros.
export function momentHash(run, tMs) {
  const seconds = (Math.round(tMs) / 1000).toFixed(3).replace(/\.?0+$/, '');
  return `#run=${run}&t=${seconds}`;
}
