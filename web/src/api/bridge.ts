// The one way the page reaches the desktop shell.
//
// Contract with the shell (src/shell): a user script injected at document
// start, and only into the app's own origin, defines
//
//   window.__QUORVEL_BRIDGE__ = {
//     invoke(cmd: string, args: object): Promise<any>,
//     listen(channel: string, handler: (payload: any) => void): () => void,
//     __emit(channel: string, payload: any): void,
//   }
//
// invoke: sends a back-end command (the dispatcher's names, e.g.
//   "search_text") or a shell operation (names beginning with "shell:",
//   listed in web/BRIDGE.md) with its argument object; the promise resolves
//   with the JSON answer or rejects with the error text.
// listen: registers a handler for an event channel ("indexing://progress");
//   returns the function that removes it. It may throw, or return a promise
//   of that function, when the registration fails or is asynchronous.
// __emit: called by the shell, on the main thread, to deliver one event
//   payload to every handler listening on the channel.
//
// Without the object (the page opened in an ordinary browser) the page answers
// every command from its sample data.

export type Unlisten = () => void;

export interface QuorvelBridge {
  invoke(cmd: string, args: object): Promise<unknown>;
  listen(channel: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
  __emit?(channel: string, payload: unknown): void;
}

declare global {
  interface Window {
    __QUORVEL_BRIDGE__?: QuorvelBridge;
  }
}

// Looked up at each call: tests and the shell may install or remove it at any time.
export function getBridge(): QuorvelBridge | undefined {
  if (typeof window === 'undefined') return undefined;
  const bridge = window.__QUORVEL_BRIDGE__;
  return bridge && typeof bridge.invoke === 'function' ? bridge : undefined;
}

export function isInsideShell(): boolean {
  return getBridge() !== undefined;
}

export function requireBridge(): QuorvelBridge {
  const bridge = getBridge();
  if (!bridge) throw new Error('The desktop shell is not available.');
  return bridge;
}

// A bridge that lives in the page itself: the same shape the shell injects,
// with __emit delivering to the registered handlers. Tests use it as a fake
// shell; the shell's injected script behaves the same way.
export interface LocalBridge extends QuorvelBridge {
  __emit(channel: string, payload: unknown): void;
  listenerCount(channel: string): number;
}

export function createLocalBridge(
  invoke: (cmd: string, args: object) => Promise<unknown>,
): LocalBridge {
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  return {
    invoke,
    listen(channel, handler) {
      let set = handlers.get(channel);
      if (!set) {
        set = new Set();
        handlers.set(channel, set);
      }
      // A wrapper per registration, so the same handler registered twice is
      // removed once per stop function.
      const entry = (payload: unknown) => handler(payload);
      set.add(entry);
      return () => {
        set!.delete(entry);
      };
    },
    __emit(channel, payload) {
      for (const handler of [...(handlers.get(channel) ?? [])]) handler(payload);
    },
    listenerCount(channel) {
      return handlers.get(channel)?.size ?? 0;
    },
  };
}
