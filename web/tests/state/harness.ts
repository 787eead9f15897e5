// A workspace wired to the fake shell, fake timers, a memory storage and a
// controllable document visibility.
import { afterEach, beforeEach, vi } from 'vitest';
import { commandApi } from '../../src/api/commandApi';
import { subscribeAppEvents } from '../../src/api/events';
import { sampleAssets, sampleDownloadStatus, sampleInitialState, sampleRuntimeStatus } from '../../src/api/sampleData';
import type { AssetResult, IndexingEvent, InitialState } from '../../src/api/types';
import type { Timers, WorkspaceDeps } from '../../src/state/deps';
import type { KeyValueStorage } from '../../src/state/recentSearches';
import { WorkspaceController } from '../../src/state/workspace';
import { createFakeShell, removeBridge, type FakeShell } from '../support/fakeBridge';

export class MemoryStorage implements KeyValueStorage {
  readonly items = new Map<string, string>();
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
  clear() {
    this.items.clear();
  }
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Animation frames come from the fake clock as 16 ms timers.
export const fakeClockTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (id) => clearInterval(id as ReturnType<typeof setInterval>),
  requestAnimationFrame: (fn) => {
    setTimeout(fn, 16);
  },
};

export function asset(id: string, extra: Partial<AssetResult> = {}): AssetResult {
  return {
    id,
    fileName: `${id}.jpg`,
    kind: 'image',
    tags: [],
    matchScore: null,
    path: `/lib/${id}.jpg`,
    modelProfileId: 'siglip2_base',
    thumbnailPath: null,
    ...extra,
  };
}

export function assets(prefix: string, count: number, start = 0): AssetResult[] {
  return Array.from({ length: count }, (_, i) => asset(`${prefix}${start + i}`));
}

export function loadedInitialState(overrides: Partial<InitialState> = {}): InitialState {
  return { ...sampleInitialState(), ...overrides };
}

export interface Harness {
  shell: FakeShell;
  ws: WorkspaceController;
  storage: MemoryStorage;
  visible: { value: boolean; fire(): void };
  alert: ReturnType<typeof vi.fn>;
  reload: ReturnType<typeof vi.fn>;
  emit(event: IndexingEvent): void;
  calls(cmd: string): object[];
  settle(ms?: number): Promise<void>;
}

// The default answers make a loaded library whose model is ready and whose
// work is done, so no watcher acts until a test changes an answer.
export function defaultAnswers(shell: FakeShell): void {
  const initial = sampleInitialState();
  initial.indexingSummary = { ...initial.indexingSummary, pending: 0, errors: 0 };
  initial.sourceFolders = initial.sourceFolders.map((f) => ({ ...f, status: 'ready' }));
  shell.answers.set('app_get_initial_state', initial);
  shell.answers.set('models_probe_runtime', { ...sampleRuntimeStatus(), available: true, status: 'ready', missingFiles: [] });
  shell.answers.set('models_get_download_status', sampleDownloadStatus());
  shell.answers.set('models_start_download', { ...sampleDownloadStatus(), status: 'queued' });
  shell.answers.set('library_list_assets', sampleAssets());
  shell.answers.set('history_list_recent_searches', []);
  shell.answers.set('history_list_recent_asset_views', []);
  shell.answers.set('errors_list', []);
  shell.answers.set('history_record_recent_search', {});
  shell.answers.set('history_record_asset_view', null);
}

// The harnesses made by the running test, torn down after it.
const live: Harness[] = [];

export function createHarness(options: { storage?: MemoryStorage; deps?: Partial<WorkspaceDeps>; answers?: (shell: FakeShell) => void } = {}): Harness {
  const shell = createFakeShell();
  shell.install();
  defaultAnswers(shell);
  options.answers?.(shell);
  const storage = options.storage ?? new MemoryStorage();
  const visibleListeners = new Set<() => void>();
  const visible = {
    value: true,
    fire() {
      for (const listener of [...visibleListeners]) listener();
    },
  };
  const alert = vi.fn();
  const reload = vi.fn();
  const ws = new WorkspaceController({
    api: commandApi,
    subscribeEvents: subscribeAppEvents,
    subscribeDragDrop: async () => () => undefined,
    insideShell: () => true,
    backendReady: () => Promise.resolve(),
    checkForUpdate: async () => null,
    timers: fakeClockTimers,
    visibility: {
      isVisible: () => visible.value,
      onVisible(callback) {
        visibleListeners.add(callback);
        return () => visibleListeners.delete(callback);
      },
    },
    storage: () => storage,
    alert,
    reload,
    translate: (key) => key,
    ...options.deps,
  });
  const harness: Harness = {
    shell,
    ws,
    storage,
    visible,
    alert,
    reload,
    emit(event) {
      const channel = event.type === 'job_error' ? 'indexing://error' : event.type === 'model_download_progress' ? 'models://download' : 'indexing://progress';
      shell.bridge.__emit(channel, event);
    },
    calls(cmd) {
      return shell.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
    },
    async settle(ms = 0) {
      await vi.advanceTimersByTimeAsync(ms);
    },
  };
  live.push(harness);
  return harness;
}

export function teardown(harness: Harness | null): void {
  harness?.ws.dispose();
  removeBridge();
}

// Called once at the top of a test file: each test runs on the fake clock, and
// every harness it made is disposed (and the fake shell removed) after it.
export function useHarnesses(): void {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    for (const harness of live.splice(0)) teardown(harness);
    removeBridge();
    vi.useRealTimers();
  });
}
