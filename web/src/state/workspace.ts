// The page's whole client state and its behaviour, with no React in it. The
// controller only composes: it owns the store, the outside world (deps), the
// timers that die with it and the watchers, and hands each flow (flows/) the
// same small context. React components only read the store and call `actions`
// (see WorkspaceContext.tsx).
import type { IndexingEvent } from '../api/types';
import { defaultDeps, type TimerId, type WorkspaceDeps } from './deps';
import type { FlowContext, FlowCore } from './flows/context';
import { createEventFlow, type EventFlow } from './flows/eventFlow';
import { createFolderFlow, type FolderActions } from './flows/folderFlow';
import { createModelFlow, type ModelActions } from './flows/modelFlow';
import { createNavigationFlow, type NavigationActions } from './flows/navigationFlow';
import { createRefreshFlow } from './flows/refreshFlow';
import { createSearchFlow, type SearchActions } from './flows/searchFlow';
import { createSharedSteps } from './flows/sharedSteps';
import { createStartupFlow, type StartupActions } from './flows/startupFlow';
import { createUpdateFlow, type UpdateActions } from './flows/updateFlow';
import { createInitialWorkspaceState } from './initialState';
import { loadRecentSearches } from './recentSearches';
import type { EmbeddingSeen } from './reducers';
import { Store, type Patch } from './store';
import type { WorkspaceState } from './types';
import { WatcherSet } from './watchers';

export type WorkspaceActions = StartupActions &
  NavigationActions &
  SearchActions &
  FolderActions &
  ModelActions &
  UpdateActions;

export class WorkspaceController {
  readonly store: Store<WorkspaceState>;
  readonly deps: WorkspaceDeps;
  readonly actions: WorkspaceActions;

  private started = false;
  private disposed = false;
  private readonly seen: EmbeddingSeen = { completed: 0, failed: 0 };
  private readonly watchers: WatcherSet<WorkspaceState>;
  private readonly timers = new Set<TimerId>();
  private readonly events: EventFlow;
  // What the flows started; each stops at dispose.
  private readonly starters: (() => () => void)[];
  private readonly stops: (() => void)[] = [];
  private unsubscribeStore: (() => void) | null = null;

  constructor(overrides: Partial<WorkspaceDeps> = {}) {
    this.deps = { ...defaultDeps(), ...overrides };
    this.store = new Store(createInitialWorkspaceState(loadRecentSearches(this.deps.storage())));
    const ctx = this.flowContext();

    const startup = createStartupFlow(ctx);
    const update = createUpdateFlow(ctx);
    const model = createModelFlow(ctx);
    const refresh = createRefreshFlow(ctx);
    const search = createSearchFlow(ctx);
    const folders = createFolderFlow(ctx);
    const navigation = createNavigationFlow(ctx, folders.actions);
    this.events = createEventFlow(ctx);

    // Watchers run in this order within one pass.
    const flows = [startup, update, model, refresh, search];
    this.watchers = new WatcherSet(
      flows.flatMap((flow) => flow.watchers ?? []),
      this.deps.timers,
      () => this.store.state,
    );
    this.starters = [this.events, search, update, model].flatMap((flow) => (flow.start ? [flow.start] : []));
    this.actions = {
      ...startup.actions,
      ...navigation.actions,
      ...search.actions,
      ...folders.actions,
      ...model.actions,
      ...update.actions,
    };
  }

  get state(): WorkspaceState {
    return this.store.state;
  }

  get isDisposed(): boolean {
    return this.disposed;
  }

  get alive(): boolean {
    return this.started && !this.disposed;
  }

  set(patch: Patch<WorkspaceState>): void {
    if (this.disposed) return;
    this.store.set(patch);
  }

  // Starts the watchers, the event and drag-and-drop subscriptions and the
  // update check. Called once.
  start(): void {
    if (this.started || this.disposed) return;
    this.started = true;
    this.unsubscribeStore = this.store.subscribe(() => this.watchers.evaluate());
    for (const start of this.starters) this.stops.push(start());
    this.watchers.evaluate();
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.watchers.stop();
    this.unsubscribeStore?.();
    for (const id of this.timers) this.deps.timers.clearTimeout(id);
    this.timers.clear();
    for (const stop of this.stops.splice(0)) stop();
  }

  // Folds one back-end event into the state, as the event subscription does.
  handleEvent(event: IndexingEvent): void {
    this.events.handleEvent(event);
  }

  private flowContext(): FlowContext {
    // eslint-disable-next-line @typescript-eslint/no-this-alias
    const controller = this;
    const core: FlowCore = {
      get state() {
        return controller.store.state;
      },
      set: (patch) => this.set(patch),
      api: this.deps.api,
      deps: this.deps,
      get alive() {
        return controller.alive;
      },
      later: (fn, ms) => {
        if (this.disposed) return;
        const id = this.deps.timers.setTimeout(() => {
          this.timers.delete(id);
          if (!this.disposed) fn();
        }, ms);
        this.timers.add(id);
      },
      afterNextDraw: (fn) => this.deps.timers.requestAnimationFrame(() => core.later(fn, 0)),
      seen: this.seen,
    };
    return Object.assign(core, createSharedSteps(core));
  }
}
