// The playback cursor: which run, which run time t (ms of game time), and
// which telemetry frame is in force. Playing advances t by the real time
// elapsed times the speed; the recorded wall times play no part. At the end
// of a run the picture holds for the game's pause between runs, then the
// next run starts; playback stops at the end of the last run.

import { frameIndexAt, runEndMs } from './replay_data.js';

export const SPEEDS = [1 / 8, 1 / 4, 1 / 2, 1, 2, 4, 8, 16, 32, 64];
const DEFAULT_SPEED = SPEEDS.indexOf(1);
const PAUSE_BETWEEN_RUNS_MS = 1000;

export class Player {
  constructor(replay) {
    this.replay = replay;
    this.run = 0;        // index into replay.runs
    this.t = 0;          // run time, ms
    this.frame = -1;     // index into the run's frames; -1 before the first
    this.playing = false;
    this.speedIndex = DEFAULT_SPEED;
    this.heldMs = 0;  // game time spent at the end of the current run
    this.inProgress = false;  // the game is still being recorded: its end is not the end
    this.seek(0, 0);
  }

  get speed() { return SPEEDS[this.speedIndex]; }
  currentRun() { return this.replay.runs[this.run]; }
  currentFrame() {
    const run = this.currentRun();
    return run && this.frame >= 0 ? run.frames[this.frame] : null;
  }

  // Puts the cursor on run index `runIndex` at time t; the frame in force
  // is the last one at or before t unless `frameIndex` names one.
  seek(runIndex, t, frameIndex) {
    const runs = this.replay.runs;
    if (runs.length === 0) return;
    this.run = Math.min(Math.max(0, runIndex), runs.length - 1);
    const run = runs[this.run];
    this.t = Math.min(Math.max(0, t), runEndMs(run));
    this.frame = frameIndex === undefined ? frameIndexAt(run, this.t)
      : Math.min(Math.max(-1, frameIndex), run.frames.length - 1);
  }

  // One telemetry frame forward or back (direction +1 or -1), across the
  // end of a run into the next or previous one. Past the last frame a run
  // still has its end (its final event) to step to.
  step(direction) {
    this.playing = false;
    const run = this.currentRun();
    if (!run) return;
    const end = runEndMs(run);
    if (direction > 0) {
      if (this.frame + 1 < run.frames.length) {
        this.seek(this.run, run.frames[this.frame + 1].t, this.frame + 1);
      } else if (this.t < end) {
        this.seek(this.run, end, this.frame);
      } else if (this.run + 1 < this.replay.runs.length) {
        this.seek(this.run + 1, 0, 0);
      }
    } else {
      const here = this.frame >= 0 ? run.frames[this.frame].t : 0;
      if (this.t > here) {
        this.seek(this.run, here, this.frame);
      } else if (this.frame > 0) {
        this.seek(this.run, run.frames[this.frame - 1].t, this.frame - 1);
      } else if (this.run > 0) {
        this.seek(this.run - 1, Infinity);
      }
    }
  }

  // Advances playback by `realMs` of real time. Returns true when the
  // picture may have changed.
  advance(realMs) {
    if (!this.playing) return false;
    const end = runEndMs(this.currentRun());
    let gameMs = realMs * this.speed;
    if (this.t < end) {
      const used = Math.min(gameMs, end - this.t);
      this.seek(this.run, this.t + used);
      gameMs -= used;
      this.heldMs = 0;
    }
    const last = this.run === this.replay.runs.length - 1;
    if (gameMs > 0 && last && this.inProgress) {
      // A game in progress: wait at its newest telemetry for the next.
      this.heldMs += gameMs;
    } else if (gameMs > 0) {
      // The end of the run holds for the pause between runs.
      this.heldMs += gameMs;
      if (this.heldMs >= PAUSE_BETWEEN_RUNS_MS) {
        this.heldMs = 0;
        if (this.run + 1 < this.replay.runs.length) this.seek(this.run + 1, 0);
        else this.playing = false;
      }
    }
    return true;
  }

  togglePlay() {
    if (!this.playing) {
      const run = this.currentRun();
      // Play from the end of the last run starts the game again, unless
      // the game goes on.
      if (run && !this.inProgress && this.run === this.replay.runs.length - 1 && this.t >= runEndMs(run)) {
        this.seek(0, 0);
      }
      this.heldMs = 0;
    }
    this.playing = !this.playing;
  }

  changeSpeed(delta) {
    this.speedIndex = Math.min(SPEEDS.length - 1, Math.max(0, this.speedIndex + delta));
  }

  setSpeed(speed) {
    const i = SPEEDS.findIndex((s) => Math.abs(s - speed) < 1e-9);
    if (i < 0) throw new Error(`speed ${speed} is not one of ${SPEEDS.join(', ')}`);
    this.speedIndex = i;
  }

  // A new document (the served page reloaded it): same run and time where
  // they still exist.
  replace(replay) {
    this.replay = replay;
    this.seek(this.run, this.t);
  }
}
