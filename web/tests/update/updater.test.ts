import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import {
  checkForUpdate,
  hasPendingNativeUpdate,
  installNativeUpdate,
  progressReport,
  resetUpdateStateForTests,
  type InstallProgress,
  type UpdateCheckDeps,
} from '../../src/update/updater';
import { createFakeShell, removeBridge, type FakeShell } from '../support/fakeBridge';
import { allArtifacts, manifest, platforms } from './fixtures';

interface FetchCall {
  url: string;
  init: RequestInit;
}

// A fetch that answers from a script and records what it was asked; timers
// are recorded rather than run, so a test fires the abort itself.
function harness(respond: (call: FetchCall) => Promise<Response>) {
  const fetches: FetchCall[] = [];
  const timers = new Map<number, { fn: () => void; ms: number }>();
  let next = 1;
  const deps: Partial<UpdateCheckDeps> = {
    platform: platforms.linux,
    fetch: (async (url: string, init: RequestInit) => {
      const call = { url, init };
      fetches.push(call);
      return respond(call);
    }) as unknown as typeof fetch,
    setTimeout: (fn, ms) => {
      const id = next++;
      timers.set(id, { fn, ms });
      return id;
    },
    clearTimeout: (id) => {
      timers.delete(id as number);
    },
  };
  return { deps, fetches, timers };
}

const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

beforeEach(() => {
  resetUpdateStateForTests();
  removeBridge();
});
afterEach(removeBridge);

describe('the page’s own read (outside the shell)', () => {
  test('a newer release offers the artifact for this machine, read without the cache', async () => {
    const body = manifest('0.2.0', [...allArtifacts]);
    const h = harness(async () => json(body));
    const info = await checkForUpdate('0.1.11', h.deps);
    expect(info).toEqual({ source: 'manual', currentVersion: '0.1.11', latestVersion: '0.2.0', artifact: body.artifacts[3], manifest: body });
    expect(h.fetches).toHaveLength(1);
    expect(h.fetches[0].url).toMatch(/^https:\/\/[^/]+\/desktop\/latest\.json$/);
    expect(h.fetches[0].init).toMatchObject({ cache: 'no-store', headers: { Accept: 'application/json' } });
    expect(h.timers.size).toBe(0);
  });

  test.each([
    ['the same version', async () => json(manifest('0.1.11', [...allArtifacts]))],
    ['an older version', async () => json(manifest('0.1.9', [...allArtifacts]))],
    ['a server error', async () => json(manifest('0.2.0', [...allArtifacts]), 503)],
    ['a body that is not JSON', async () => new Response('<html>', { status: 200 })],
    ['an invalid manifest', async () => json({ version: '9.9.9' })],
    ['an artifact without sha256', async () => json({ ...manifest('0.2.0', []), artifacts: [{ ...allArtifacts[3], sha256: undefined }] })],
    ['no artifact for this machine', async () => json(manifest('0.2.0', [allArtifacts[0]]))],
    ['a network failure', async () => Promise.reject(new TypeError('Failed to fetch'))],
  ])('%s gives no offer and clears its timer', async (_name, respond) => {
    const h = harness(respond);
    expect(await checkForUpdate('0.1.11', h.deps)).toBeNull();
    expect(h.timers.size).toBe(0);
  });

  test('the read is aborted at 5,000 ms and gives no offer', async () => {
    let signal: AbortSignal | undefined;
    const h = harness(
      (call) =>
        new Promise((_, reject) => {
          signal = call.init.signal ?? undefined;
          signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
        }),
    );
    const pending = checkForUpdate('0.1.11', h.deps);
    await Promise.resolve();
    const [timer] = [...h.timers.values()];
    expect(timer.ms).toBe(5000);
    timer.fn();
    expect(await pending).toBeNull();
    expect(signal?.aborted).toBe(true);
  });
});

describe('inside the shell', () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = createFakeShell();
    shell.install();
  });

  const handle = { rid: 7, currentVersion: '0.1.11', version: '0.2.0', date: '2026-12-01', body: 'Faster search', rawJson: {} };

  test('an updater release becomes the native offer and is kept for install', async () => {
    shell.answers.set('shell:update_check', handle);
    const h = harness(async () => json(manifest('9.0.0', [...allArtifacts])));
    expect(await checkForUpdate('0.1.11', h.deps)).toEqual({ source: 'native', currentVersion: '0.1.11', latestVersion: '0.2.0', notes: 'Faster search', releasedAt: '2026-12-01' });
    expect(shell.calls).toEqual([{ cmd: 'shell:update_check', args: { timeoutMs: 10000 } }]);
    expect(h.fetches).toHaveLength(0);
    expect(hasPendingNativeUpdate()).toBe(true);
  });

  test('an empty current version from the updater falls back to the caller’s', async () => {
    shell.answers.set('shell:update_check', { ...handle, currentVersion: '', body: null, date: null });
    expect(await checkForUpdate('0.1.11', harness(async () => json({})).deps)).toMatchObject({ currentVersion: '0.1.11', notes: '', releasedAt: '' });
  });

  test('no newer release: no offer, even when the description lists newer artifacts', async () => {
    shell.answers.set('shell:update_check', handle);
    await checkForUpdate('0.1.11', harness(async () => json({})).deps);
    shell.answers.set('shell:update_check', null);
    const h = harness(async () => json(manifest('9.0.0', [...allArtifacts])));
    expect(await checkForUpdate('0.1.11', h.deps)).toBeNull();
    expect(h.fetches).toHaveLength(0);
    expect(hasPendingNativeUpdate()).toBe(false);
  });

  test('a failed updater check falls back to the page’s own read', async () => {
    shell.answers.set('shell:update_check', () => {
      throw new Error('network unreachable');
    });
    const h = harness(async () => json(manifest('0.2.0', [...allArtifacts])));
    expect(await checkForUpdate('0.1.11', h.deps)).toMatchObject({ source: 'manual', latestVersion: '0.2.0' });
    expect(hasPendingNativeUpdate()).toBe(false);
  });

  test('release service unreachable for both: no offer and no error', async () => {
    shell.answers.set('shell:update_check', () => Promise.reject(new Error('timed out')));
    const h = harness(async () => Promise.reject(new TypeError('Failed to fetch')));
    await expect(checkForUpdate('0.1.11', h.deps)).resolves.toBeNull();
  });

  test('an updater that never answers is given up on and the page reads itself', async () => {
    shell.answers.set('shell:update_check', () => new Promise(() => undefined));
    const h = harness(async () => json(manifest('0.2.0', [...allArtifacts])));
    const pending = checkForUpdate('0.1.11', h.deps);
    await Promise.resolve();
    const [[id, timer]] = [...h.timers.entries()];
    expect(timer.ms).toBeGreaterThan(10000);
    h.timers.delete(id);
    timer.fn();
    expect(await pending).toMatchObject({ source: 'manual' });
  });

  describe('install', () => {
    async function checkThenInstall(events: unknown[], fail?: string) {
      shell.answers.set('shell:update_check', handle);
      await checkForUpdate('0.1.11', harness(async () => json({})).deps);
      shell.answers.set('shell:update_install', async (args: { progressChannel: string }) => {
        for (const event of events) shell.bridge.__emit(args.progressChannel, event);
        if (fail) throw new Error(fail);
        return null;
      });
      shell.answers.set('shell:update_close', null);
      const reports: InstallProgress[] = [];
      const result = installNativeUpdate((p) => reports.push(p));
      return { result, reports };
    }

    test('progress with a known size, then the handle is released', async () => {
      const { result, reports } = await checkThenInstall([
        { event: 'Started', data: { contentLength: 1000 } },
        { event: 'Progress', data: { chunkLength: 333 } },
        { event: 'Progress', data: { chunkLength: 334 } },
        { event: 'Progress', data: { chunkLength: 400 } },
        { event: 'Finished' },
      ]);
      await result;
      expect(reports).toEqual([
        { downloadedBytes: 0, totalBytes: 1000, percent: 0 },
        { downloadedBytes: 333, totalBytes: 1000, percent: 33 },
        { downloadedBytes: 667, totalBytes: 1000, percent: 67 },
        { downloadedBytes: 1067, totalBytes: 1000, percent: 100 },
        { downloadedBytes: 1000, totalBytes: 1000, percent: 100 },
      ]);
      const install = shell.calls.find((c) => c.cmd === 'shell:update_install')!;
      expect(install.args).toMatchObject({ rid: 7 });
      expect(shell.calls.at(-1)).toEqual({ cmd: 'shell:update_close', args: { rid: 7 } });
      expect(hasPendingNativeUpdate()).toBe(false);
      // The progress channel is released with the install.
      expect(shell.bridge.listenerCount((install.args as { progressChannel: string }).progressChannel)).toBe(0);
      await expect(installNativeUpdate(() => undefined)).rejects.toThrow('No in-app update is available.');
    });

    test('an unknown size reports no percent and no total, the last report carries the downloaded count', async () => {
      const { result, reports } = await checkThenInstall([
        { event: 'Started', data: { contentLength: null } },
        { event: 'Progress', data: { chunkLength: 10 } },
        { event: 'Progress', data: { chunkLength: 5 } },
        { event: 'Finished' },
      ]);
      await result;
      expect(reports).toEqual([{ downloadedBytes: 0 }, { downloadedBytes: 10 }, { downloadedBytes: 15 }, { downloadedBytes: 15 }]);
    });

    test('an updater failure passes its text on and keeps the release for another try', async () => {
      const { result } = await checkThenInstall([{ event: 'Started', data: { contentLength: 10 } }], 'signature verification failed');
      await expect(result).rejects.toThrow('signature verification failed');
      expect(hasPendingNativeUpdate()).toBe(true);
      expect(shell.calls.some((c) => c.cmd === 'shell:update_close')).toBe(false);
    });

    test('a handle that cannot be released does not fail the install', async () => {
      const { result } = await checkThenInstall([{ event: 'Finished' }]);
      shell.answers.set('shell:update_close', () => {
        throw new Error('unknown resource');
      });
      await expect(result).resolves.toBeUndefined();
      expect(hasPendingNativeUpdate()).toBe(false);
    });
  });
});

test('without a check there is nothing to install', async () => {
  await expect(installNativeUpdate(() => undefined)).rejects.toThrow('No in-app update is available.');
});

test.each([
  [0, undefined, { downloadedBytes: 0 }],
  [5, 0, { downloadedBytes: 5, totalBytes: 0 }],
  [1, 3, { downloadedBytes: 1, totalBytes: 3, percent: 33 }],
  [2, 3, { downloadedBytes: 2, totalBytes: 3, percent: 67 }],
  [50, 10, { downloadedBytes: 50, totalBytes: 10, percent: 100 }],
])('progressReport(%i, %j)', (downloaded, total, expected) => {
  expect(progressReport(downloaded, total)).toEqual(expected);
});
