// The shell's own operations, reached through the bridge's invoke with names
// beginning "shell:". Their argument and answer shapes are listed in
// web/BRIDGE.md; the shell matches this module.
import { requireBridge, type Unlisten } from './bridge';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title: string;
  directory: boolean;
  multiple: boolean;
  canCreateDirectories: boolean;
  filters?: DialogFilter[];
}

// Cancel answers null; a chooser for several items may answer a list.
export type OpenDialogAnswer = string | string[] | null;

export interface NativeUpdateHandle {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: Record<string, unknown>;
}

export type UpdaterProgressEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export const shellCommands = {
  openDialog: 'shell:open_dialog',
  openUrl: 'shell:open_url',
  appName: 'shell:app_name',
  appVersion: 'shell:app_version',
  backendReady: 'shell:backend_ready',
  restart: 'shell:restart',
  updateCheck: 'shell:update_check',
  updateInstall: 'shell:update_install',
  updateClose: 'shell:update_close',
} as const;

// The window's file drag-and-drop notifications, pushed as events.
export const dragDropChannels = {
  enter: 'window://drag-enter',
  over: 'window://drag-over',
  drop: 'window://drag-drop',
  leave: 'window://drag-leave',
} as const;

export interface DragPosition {
  x: number;
  y: number;
}

export type DragDropEvent =
  | { type: 'enter'; paths: string[]; position: DragPosition }
  | { type: 'over'; position: DragPosition }
  | { type: 'drop'; paths: string[]; position: DragPosition }
  | { type: 'leave' };

export function shellOpenDialog(options: OpenDialogOptions): Promise<OpenDialogAnswer> {
  return requireBridge().invoke(shellCommands.openDialog, options) as Promise<OpenDialogAnswer>;
}

export async function shellOpenUrl(url: string): Promise<void> {
  await requireBridge().invoke(shellCommands.openUrl, { url });
}

export function shellAppName(): Promise<string> {
  return requireBridge().invoke(shellCommands.appName, {}) as Promise<string>;
}

export function shellAppVersion(): Promise<string> {
  return requireBridge().invoke(shellCommands.appVersion, {}) as Promise<string>;
}

// Resolves once the back end's start-up set-up has finished (at once after
// that). The window shows the page while the set-up still runs, and the
// back end answers no command before it ends.
export async function shellBackendReady(): Promise<void> {
  await requireBridge().invoke(shellCommands.backendReady, {});
}

export async function shellRestart(): Promise<void> {
  await requireBridge().invoke(shellCommands.restart, {});
}

export function shellUpdateCheck(timeoutMs: number): Promise<NativeUpdateHandle | null> {
  return requireBridge().invoke(shellCommands.updateCheck, { timeoutMs }) as Promise<NativeUpdateHandle | null>;
}

// Resolves once the update is installed; progress arrives on `progressChannel`
// while it runs.
export async function shellUpdateInstall(rid: number, progressChannel: string): Promise<void> {
  await requireBridge().invoke(shellCommands.updateInstall, { rid, progressChannel });
}

export async function shellUpdateClose(rid: number): Promise<void> {
  await requireBridge().invoke(shellCommands.updateClose, { rid });
}

export async function shellListen(channel: string, handler: (payload: unknown) => void): Promise<Unlisten> {
  return await requireBridge().listen(channel, handler);
}

// Subscribes to the four drag-and-drop channels; the returned function stops all of them.
export async function subscribeDragDrop(handler: (event: DragDropEvent) => void): Promise<Unlisten> {
  const stops = await Promise.all([
    shellListen(dragDropChannels.enter, (p) => {
      const payload = p as { paths: string[]; position: DragPosition };
      handler({ type: 'enter', paths: payload.paths, position: payload.position });
    }),
    shellListen(dragDropChannels.over, (p) => {
      handler({ type: 'over', position: (p as { position: DragPosition }).position });
    }),
    shellListen(dragDropChannels.drop, (p) => {
      const payload = p as { paths: string[]; position: DragPosition };
      handler({ type: 'drop', paths: payload.paths, position: payload.position });
    }),
    shellListen(dragDropChannels.leave, () => handler({ type: 'leave' })),
  ]);
  return () => {
    for (const stop of stops) {
      try {
        stop();
      } catch {
        // Stopping a listener the shell has already dropped is harmless.
      }
    }
  };
}
