import { createLocalBridge, type LocalBridge } from '../../src/api/bridge';

export interface RecordedCall {
  cmd: string;
  args: object;
}

export interface FakeShell {
  bridge: LocalBridge;
  calls: RecordedCall[];
  // Answers by command name; a function gets the arguments. A thrown error or
  // rejected promise becomes the rejection of the call.
  answers: Map<string, unknown>;
  install(): void;
}

// A stand-in for the shell: records every invoke with a deep copy of its
// arguments (so later mutation by the caller cannot hide what was sent) and
// answers from a table; unknown commands reject like the dispatcher does.
export function createFakeShell(): FakeShell {
  const calls: RecordedCall[] = [];
  const answers = new Map<string, unknown>();
  const bridge = createLocalBridge(async (cmd, args) => {
    calls.push({ cmd, args: structuredClone(args) });
    if (!answers.has(cmd)) throw new Error(`Command ${cmd} not found`);
    const answer = answers.get(cmd);
    return typeof answer === 'function' ? await (answer as (a: object) => unknown)(args) : answer;
  });
  return {
    bridge,
    calls,
    answers,
    install() {
      window.__QUORVEL_BRIDGE__ = bridge;
    },
  };
}

export function removeBridge(): void {
  delete window.__QUORVEL_BRIDGE__;
}
