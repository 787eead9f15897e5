// Everything the workspace reaches outside itself, injectable so tests drive it
// with fake timers, a fake shell and a fake storage.
import { isInsideShell, type Unlisten } from '../api/bridge';
import { commandApi, openExternalUrl, restartApplication } from '../api/commandApi';
import { subscribeAppEvents } from '../api/events';
import { shellBackendReady, subscribeDragDrop, type DragDropEvent } from '../api/shell';
import type { IndexingEvent } from '../api/types';
import { i18n } from '../i18n';
import { checkForUpdate, installNativeUpdate, type InstallProgress, type UpdateInfo } from '../update/updater';
import { browserStorage, type KeyValueStorage } from './recentSearches';

export type TimerId = unknown;

export interface Timers {
  setTimeout(fn: () => void, ms: number): TimerId;
  clearTimeout(id: TimerId): void;
  setInterval(fn: () => void, ms: number): TimerId;
  clearInterval(id: TimerId): void;
  requestAnimationFrame(fn: () => void): void;
}

export interface Visibility {
  isVisible(): boolean;
  // Calls back each time the document becomes visible again.
  onVisible(callback: () => void): () => void;
}

export interface WorkspaceDeps {
  api: typeof commandApi;
  subscribeEvents(handler: (event: IndexingEvent) => void): Promise<Unlisten>;
  // Only called inside the shell.
  subscribeDragDrop(handler: (event: DragDropEvent) => void): Promise<Unlisten>;
  insideShell(): boolean;
  // Settles once the back end has finished starting (at once outside the
  // shell); never rejects.
  backendReady(): Promise<void>;
  checkForUpdate(currentVersion: string): Promise<UpdateInfo | null>;
  installUpdate(onProgress: (progress: InstallProgress) => void): Promise<void>;
  openExternalUrl(url: string): Promise<void>;
  restartApplication(): Promise<void>;
  timers: Timers;
  visibility: Visibility;
  storage(): KeyValueStorage | null;
  // A blocking message to the user.
  alert(message: string): void;
  reload(): void;
  translate(key: string): string;
}

// Looked up at call time, so fake timers installed by tests take effect.
export const browserTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (id) => globalThis.clearInterval(id as ReturnType<typeof setInterval>),
  requestAnimationFrame: (fn) => {
    if (typeof globalThis.requestAnimationFrame === 'function') globalThis.requestAnimationFrame(() => fn());
    else globalThis.setTimeout(fn, 16);
  },
};

export const documentVisibility: Visibility = {
  isVisible: () => typeof document === 'undefined' || document.visibilityState !== 'hidden',
  onVisible(callback) {
    if (typeof document === 'undefined') return () => undefined;
    const listener = () => {
      if (document.visibilityState !== 'hidden') callback();
    };
    document.addEventListener('visibilitychange', listener);
    return () => document.removeEventListener('visibilitychange', listener);
  },
};

export function defaultDeps(): WorkspaceDeps {
  return {
    api: commandApi,
    subscribeEvents: subscribeAppEvents,
    subscribeDragDrop,
    insideShell: isInsideShell,
    backendReady: () => (isInsideShell() ? shellBackendReady().catch(() => undefined) : Promise.resolve()),
    checkForUpdate: (version) => checkForUpdate(version),
    installUpdate: installNativeUpdate,
    openExternalUrl,
    restartApplication,
    timers: browserTimers,
    visibility: documentVisibility,
    storage: browserStorage,
    alert: (message) => window.alert(message),
    reload: () => window.location.reload(),
    translate: (key) => i18n.t(key),
  };
}
