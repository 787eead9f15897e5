// A minimal observable store: one state object, replaced (never mutated) by
// partial updates. A patch whose values are all identical to the current ones
// changes nothing and notifies nobody, so "skip when unchanged" is a matter of
// handing back the old object.
export type Patch<S> = Partial<S> | ((state: S) => Partial<S>);

export class Store<S extends object> {
  private current: S;
  private readonly listeners = new Set<(state: S) => void>();

  constructor(initial: S) {
    this.current = initial;
  }

  get state(): S {
    return this.current;
  }

  set(patch: Patch<S>): void {
    const changes = typeof patch === 'function' ? patch(this.current) : patch;
    let changed = false;
    for (const key of Object.keys(changes) as (keyof S)[]) {
      if (!Object.is(this.current[key], changes[key])) {
        changed = true;
        break;
      }
    }
    if (!changed) return;
    this.current = { ...this.current, ...changes };
    for (const listener of [...this.listeners]) listener(this.current);
  }

  subscribe(listener: (state: S) => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }
}
