// Runs side effects keyed on parts of the state, the way a component's effects
// run: whenever a watcher's inputs change (compared one by one), the previous
// evaluation is cancelled (its timers stop, its clean-ups run, and it reports
// itself no longer current so its late answers are dropped) and a new one runs.
import type { Timers, TimerId } from './deps';

export interface WatchRun {
  isCurrent(): boolean;
  setTimeout(fn: () => void, ms: number): () => void;
  setInterval(fn: () => void, ms: number): () => void;
  onCleanup(fn: () => void): void;
}

export interface Watcher<S> {
  name: string;
  inputs(state: S): readonly unknown[];
  run(run: WatchRun, state: S): void;
}

class Evaluation implements WatchRun {
  private current = true;
  private readonly cleanups: (() => void)[] = [];

  constructor(private readonly timers: Timers) {}

  isCurrent(): boolean {
    return this.current;
  }

  setTimeout(fn: () => void, ms: number): () => void {
    let id: TimerId = undefined;
    const cancel = () => this.timers.clearTimeout(id);
    id = this.timers.setTimeout(() => {
      if (this.current) fn();
    }, ms);
    this.cleanups.push(cancel);
    return cancel;
  }

  setInterval(fn: () => void, ms: number): () => void {
    const id = this.timers.setInterval(() => {
      if (this.current) fn();
    }, ms);
    const cancel = () => this.timers.clearInterval(id);
    this.cleanups.push(cancel);
    return cancel;
  }

  onCleanup(fn: () => void): void {
    if (!this.current) fn();
    else this.cleanups.push(fn);
  }

  cancel(): void {
    if (!this.current) return;
    this.current = false;
    for (const fn of this.cleanups.splice(0)) fn();
  }
}

function sameInputs(a: readonly unknown[] | null, b: readonly unknown[]): boolean {
  if (a === null || a.length !== b.length) return false;
  return a.every((value, i) => Object.is(value, b[i]));
}

interface Slot<S> {
  watcher: Watcher<S>;
  inputs: readonly unknown[] | null;
  evaluation: Evaluation | null;
}

export class WatcherSet<S> {
  private readonly slots: Slot<S>[];
  private evaluating = false;
  private dirty = false;
  private stopped = false;

  constructor(
    watchers: readonly Watcher<S>[],
    private readonly timers: Timers,
    private readonly getState: () => S,
  ) {
    this.slots = watchers.map((watcher) => ({ watcher, inputs: null, evaluation: null }));
  }

  // Safe to call from inside a watcher's run: the pass is repeated until no
  // watcher's inputs move.
  evaluate(): void {
    if (this.stopped) return;
    if (this.evaluating) {
      this.dirty = true;
      return;
    }
    this.evaluating = true;
    try {
      do {
        this.dirty = false;
        for (const slot of this.slots) {
          if (this.stopped) return;
          const state = this.getState();
          const inputs = slot.watcher.inputs(state);
          if (sameInputs(slot.inputs, inputs)) continue;
          slot.inputs = inputs;
          slot.evaluation?.cancel();
          const evaluation = new Evaluation(this.timers);
          slot.evaluation = evaluation;
          slot.watcher.run(evaluation, state);
        }
      } while (this.dirty);
    } finally {
      this.evaluating = false;
    }
  }

  stop(): void {
    this.stopped = true;
    for (const slot of this.slots) slot.evaluation?.cancel();
  }
}
