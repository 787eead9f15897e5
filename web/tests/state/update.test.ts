import { describe, expect, it, vi } from 'vitest';
import type { InstallProgress, UpdateInfo } from '../../src/update/updater';
import versionFile from '../../../VERSION?raw';
import { createHarness, deferred, type Harness, useHarnesses } from './harness';

let h: Harness | null = null;

useHarnesses();

const native: UpdateInfo = { source: 'native', currentVersion: '0.1.11', latestVersion: '0.2.0', notes: '', releasedAt: '' };

function manual(url: string): UpdateInfo {
  return {
    source: 'manual',
    currentVersion: '0.1.11',
    latestVersion: '0.2.0',
    artifact: { id: 'linux-x64', platform: 'linux', arch: 'x64', url } as never,
    manifest: {} as never,
  };
}

describe('update button', () => {
  it('checks once with the built-in version and keeps the result', async () => {
    const check = vi.fn(async () => native);
    h = createHarness({ deps: { checkForUpdate: check } });
    h.ws.start();
    await h.settle();
    // The repository's VERSION file is the one source of the release version.
    expect(check).toHaveBeenCalledWith(versionFile.trim());
    expect(h.ws.state.updateInfo).toEqual(native);
  });

  it('installs with progress, without a percent until the total is known, then offers the restart', async () => {
    const done = deferred<void>();
    let report: (p: InstallProgress) => void = () => undefined;
    const restart = vi.fn(async () => undefined);
    h = createHarness({
      deps: {
        checkForUpdate: async () => native,
        installUpdate: (onProgress) => {
          report = onProgress;
          return done.promise;
        },
        restartApplication: restart,
      },
    });
    h.ws.start();
    await h.settle();
    const click = h.ws.actions.onOpenUpdate();
    expect(h.ws.state.updateAction).toEqual({ phase: 'downloading', progressPercent: 0 });
    report({ downloadedBytes: 100 });
    expect(h.ws.state.updateAction).toEqual({ phase: 'downloading', downloadedBytes: 100 });
    report({ downloadedBytes: 50, totalBytes: 200, percent: 25 });
    expect(h.ws.state.updateAction).toMatchObject({ progressPercent: 25, totalBytes: 200 });
    await h.ws.actions.onOpenUpdate(); // ignored while downloading
    done.resolve();
    await click;
    expect(h.ws.state.updateAction).toEqual({ phase: 'readyToRestart' });
    await h.ws.actions.onOpenUpdate();
    expect(restart).toHaveBeenCalledTimes(1);
  });

  it('a failed install shows the error and a click tries again', async () => {
    let attempts = 0;
    h = createHarness({
      deps: {
        checkForUpdate: async () => native,
        installUpdate: async () => {
          attempts += 1;
          if (attempts === 1) throw new Error('signature mismatch');
        },
      },
    });
    h.ws.start();
    await h.settle();
    await h.ws.actions.onOpenUpdate();
    expect(h.ws.state.updateAction).toEqual({ phase: 'failed', errorMessage: 'signature mismatch' });
    await h.ws.actions.onOpenUpdate();
    expect(h.ws.state.updateAction.phase).toBe('readyToRestart');
  });

  it('a manual release opens its download address, and does nothing without one', async () => {
    const open = vi.fn(async () => undefined);
    h = createHarness({ deps: { checkForUpdate: async () => manual(''), openExternalUrl: open } });
    h.ws.start();
    await h.settle();
    await h.ws.actions.onOpenUpdate();
    expect(open).not.toHaveBeenCalled();
    h.ws.set({ updateInfo: manual('https://releases.example/q.deb') });
    await h.ws.actions.onOpenUpdate();
    expect(open).toHaveBeenCalledWith('https://releases.example/q.deb');
    expect(h.ws.state.updateAction.phase).toBe('idle');
  });

  it('a different release reported returns the button to idle', async () => {
    h = createHarness({
      deps: {
        checkForUpdate: async () => native,
        installUpdate: async () => {
          throw new Error('x');
        },
      },
    });
    h.ws.start();
    await h.settle();
    await h.ws.actions.onOpenUpdate();
    expect(h.ws.state.updateAction.phase).toBe('failed');
    h.ws.set({ updateInfo: { ...native, latestVersion: '0.3.0' } });
    expect(h.ws.state.updateAction).toEqual({ phase: 'idle' });
  });
});
