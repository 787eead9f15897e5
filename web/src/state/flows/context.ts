// What a flow may touch of the workspace: the state, its one way to change it,
// the back end and the outside world, whether the workspace still lives, timers
// that die with it, and the few steps several flows share. Flows never see the
// controller, so none of them imports it back.
import type { LibraryState } from '../../api/types';
import type { WorkspaceDeps } from '../deps';
import type { EmbeddingSeen } from '../reducers';
import type { Patch } from '../store';
import type { WorkspaceState } from '../types';
import type { Watcher } from '../watchers';

export interface FlowCore {
  readonly state: WorkspaceState;
  // A no-op once the workspace is disposed.
  set(patch: Patch<WorkspaceState>): void;
  readonly api: WorkspaceDeps['api'];
  readonly deps: WorkspaceDeps;
  // Started and not yet disposed: a late answer checks this before it lands.
  readonly alive: boolean;
  // A one-off timer that dies with the workspace.
  later(fn: () => void, ms: number): void;
  // After the screen set now has been drawn: the next animation frame, then a
  // zero-delay timer.
  afterNextDraw(fn: () => void): void;
  // The embedding completions and failures of the current run already counted
  // into the summary (events report running totals, in any order).
  readonly seen: EmbeddingSeen;
}

export interface SharedSteps {
  applyLibrary(library: LibraryState): void;
  // Starts counting a new embedding run from zero.
  resetEmbeddingSeen(): void;
  // Lists recent searches, recent views and open errors; a failure changes
  // nothing. `isCurrent` lets the caller drop a late answer.
  refreshRecents(isCurrent?: () => boolean): Promise<void>;
  // One error-list fetch shortly after a burst of failures.
  scheduleErrorRefresh(): void;
  reloadLibraryAndErrors(): Promise<void>;
}

export type FlowContext = FlowCore & SharedSteps;

// Every flow file exports one `create<Name>Flow(ctx)` returning this: the
// actions it adds, the watchers it runs (in the order given), and what it
// starts with the workspace (the returned function stops it at dispose).
export interface Flow<A extends object = object> {
  actions: A;
  watchers?: Watcher<WorkspaceState>[];
  start?(): () => void;
}

// Unsubscribes a channel that may be gone already.
export function stopQuietly(stop: (() => void) | null | undefined): void {
  try {
    stop?.();
  } catch {
    // The channel is gone already.
  }
}
