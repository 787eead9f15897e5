import { describe, expect, it, vi } from 'vitest';
import { sampleDownloadStatus, sampleRuntimeStatus } from '../../src/api/sampleData';
import type { InitialState, ModelDownloadStatus } from '../../src/api/types';
import { commandApi } from '../../src/api/commandApi';
import { WorkspaceController } from '../../src/state/workspace';
import { removeBridge } from '../support/fakeBridge';
import { createHarness, deferred, fakeClockTimers, loadedInitialState, MemoryStorage, teardown, type Harness, useHarnesses } from './harness';

let h: Harness | null = null;

useHarnesses();

const missing = { ...sampleRuntimeStatus(), available: false, status: 'model_files_missing' };
const loadFailed = { ...sampleRuntimeStatus(), available: false, status: 'runtime_load_failed', missingFiles: [] };
const ready = { ...sampleRuntimeStatus(), available: true, status: 'ready', missingFiles: [] };
const download = (status: string): ModelDownloadStatus => ({ ...sampleDownloadStatus(), status });

function quietLibrary() {
  const initial = loadedInitialState();
  initial.indexingSummary = { ...initial.indexingSummary, pending: 0, errors: 0 };
  initial.sourceFolders = initial.sourceFolders.map((f) => ({ ...f, status: 'ready' }));
  return initial;
}

describe('model download watchers', () => {
  it('starts the download once when the files are missing, then polls every 2 s until the status is final', async () => {
    let word = 'idle';
    h = createHarness({
      answers: (shell) => {
        shell.answers.set('models_probe_runtime', () => (word === 'ready' ? ready : missing));
        shell.answers.set('models_get_download_status', () => download(word));
        shell.answers.set('models_start_download', () => {
          if (word !== 'ready') word = 'downloading';
          return download(word === 'ready' ? 'ready' : 'queued');
        });
      },
    });
    h.ws.start();
    await h.settle();
    expect(h.calls('models_start_download')).toHaveLength(1);
    expect(h.ws.state.modelDownloadStatus?.status).toBe('downloading');
    const polls = h.calls('models_get_download_status').length;
    await h.settle(2000);
    expect(h.calls('models_get_download_status').length).toBe(polls + 1);
    await h.settle(4000);
    expect(h.calls('models_get_download_status').length).toBe(polls + 3);

    word = 'ready';
    await h.settle(2000);
    expect(h.ws.state.modelRuntimeStatus?.available).toBe(true);
    const after = h.calls('models_get_download_status').length;
    const starts = h.calls('models_start_download').length;
    await h.settle(20_000);
    expect(h.calls('models_get_download_status').length).toBe(after);
    expect(h.calls('models_start_download').length).toBe(starts);
  });

  it('stops polling when the files are in place but the runtime cannot load', async () => {
    h = createHarness({
      answers: (shell) => {
        shell.answers.set('models_probe_runtime', loadFailed);
        shell.answers.set('models_get_download_status', download('ready'));
      },
    });
    h.ws.start();
    await h.settle();
    const polls = h.calls('models_get_download_status').length;
    expect(polls).toBeGreaterThanOrEqual(1);
    await h.settle(60_000);
    expect(h.calls('models_get_download_status').length).toBe(polls);
    expect(h.calls('models_start_download')).toHaveLength(0);
  });

  it('does not restart a failed download by itself; the user retry does', async () => {
    h = createHarness({
      answers: (shell) => {
        shell.answers.set('models_probe_runtime', missing);
        shell.answers.set('models_get_download_status', download('failed'));
      },
    });
    h.ws.start();
    await h.settle(10_000);
    // The page load's own start, as on every load with the files missing; the
    // watcher adds none while the status reads failed.
    expect(h.calls('models_start_download')).toHaveLength(1);
    expect(h.ws.state.modelDownloadStatus?.status).toBe('failed');
    await h.ws.actions.onRetryModelDownload();
    expect(h.calls('models_start_download')).toHaveLength(2);
    expect(h.ws.state.modelDownloadStatus?.status).toBe('queued');
  });

  it('records a failed automatic start as a failed download status and does not try again by itself', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    h = createHarness({
      answers: (shell) => {
        shell.answers.set('models_probe_runtime', missing);
        shell.answers.set('models_get_download_status', download('idle'));
        shell.answers.set('models_start_download', () => {
          throw new Error('no network');
        });
      },
    });
    const seen: (ModelDownloadStatus | null)[] = [];
    h.ws.store.subscribe((state) => seen.push(state.modelDownloadStatus));
    try {
      h.ws.start();
      await h.settle();
      expect(seen.find((status) => status?.status === 'failed')).toMatchObject({
        status: 'failed',
        reason: 'no network',
        profileId: missing.selectedProfileId,
        modelAssetsDir: missing.modelAssetsDir,
        currentFile: null,
      });
      await h.settle(10_000);
      // The page load's start (its failure only logged) and the watcher's
      // (recorded), then none.
      expect(h.calls('models_start_download')).toHaveLength(2);
      expect(warn).toHaveBeenCalledWith('Silent model preload failed', expect.objectContaining({ message: 'no network' }));
    } finally {
      warn.mockRestore();
    }
  });

  it('in sample mode (no shell) the poll stops once the sample status is final', async () => {
    removeBridge();
    const probe = vi.spyOn(commandApi, 'getModelDownloadStatus');
    const ws = new WorkspaceController({
      timers: fakeClockTimers,
      storage: () => new MemoryStorage(),
      checkForUpdate: async () => null,
      insideShell: () => false,
      visibility: { isVisible: () => true, onVisible: () => () => undefined },
    });
    try {
      ws.start();
      await vi.advanceTimersByTimeAsync(100);
      const polls = probe.mock.calls.length;
      expect(polls).toBeGreaterThanOrEqual(1);
      await vi.advanceTimersByTimeAsync(30_000);
      expect(probe.mock.calls.length).toBe(polls);
    } finally {
      ws.dispose();
      probe.mockRestore();
    }
  });

  it('a download event with status "ready" probes the runtime at once', async () => {
    h = createHarness({
      answers: (shell) => {
        shell.answers.set('models_probe_runtime', missing);
        shell.answers.set('models_get_download_status', download('downloading'));
      },
    });
    h.ws.start();
    await h.settle();
    const probes = h.calls('models_probe_runtime').length;
    h.shell.answers.set('models_probe_runtime', ready);
    h.emit({ type: 'model_download_progress', status: download('ready') });
    expect(h.ws.state.modelDownloadStatus?.status).toBe('ready');
    await h.settle();
    expect(h.calls('models_probe_runtime').length).toBeGreaterThan(probes);
    expect(h.ws.state.modelRuntimeStatus?.available).toBe(true);
  });
});

describe('model download on page load', () => {
  it('a reload after a failed download starts it again', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    let backEnd = 'idle';
    const answers = (shell: Harness['shell']) => {
      shell.answers.set('models_probe_runtime', missing);
      shell.answers.set('models_get_download_status', () => download(backEnd));
    };
    try {
      const first = createHarness({
        answers: (shell) => {
          answers(shell);
          shell.answers.set('models_start_download', () => {
            backEnd = 'failed';
            throw new Error('connection reset');
          });
        },
      });
      first.ws.start();
      await first.settle(10_000);
      expect(first.ws.state.modelDownloadStatus?.status).toBe('failed');
      teardown(first);

      // The page is loaded again; the back end still reads failed.
      h = createHarness({
        answers: (shell) => {
          answers(shell);
          shell.answers.set('models_start_download', () => {
            backEnd = 'queued';
            return download('queued');
          });
        },
      });
      h.ws.start();
      await h.settle();
      expect(h.calls('models_start_download')).toHaveLength(1);
      expect(h.ws.state.modelDownloadStatus?.status).toBe('queued');
    } finally {
      warn.mockRestore();
    }
  });

  it('starts without waiting for the initial state, probing once', async () => {
    const never = deferred<InitialState>();
    h = createHarness({
      answers: (shell) => {
        shell.answers.set('app_get_initial_state', () => never.promise);
        shell.answers.set('models_probe_runtime', missing);
        shell.answers.set('models_get_download_status', download('idle'));
      },
    });
    h.ws.start();
    await h.settle();
    expect(h.ws.state.initialStateLoaded).toBe(false);
    expect(h.calls('models_probe_runtime')).toHaveLength(1);
    expect(h.calls('models_start_download')).toHaveLength(1);
    expect(h.ws.state.modelDownloadStatus?.status).toBe('queued');
  });

  it.each([
    ['outside the shell', { insideShell: () => false }, false],
    ['by a workspace dropped before the probe answered (strict mode mounts a second)', {}, true],
  ])('starts nothing %s', async (_name, deps, dispose) => {
    const never = deferred<InitialState>();
    h = createHarness({
      deps,
      answers: (shell) => {
        shell.answers.set('app_get_initial_state', () => never.promise);
        shell.answers.set('models_probe_runtime', missing);
      },
    });
    h.ws.start();
    if (dispose) h.ws.dispose();
    await h.settle(10_000);
    expect(h.calls('models_start_download')).toHaveLength(0);
  });

  it('is not a second start while the first is under way', async () => {
    // The back end answers a start once it has the manifest, and reads idle
    // until then.
    const answer = deferred<void>();
    let backEnd = 'idle';
    h = createHarness({
      answers: (shell) => {
        shell.answers.set('models_probe_runtime', missing);
        shell.answers.set('models_get_download_status', () => download(backEnd));
        shell.answers.set('models_start_download', async () => {
          await answer.promise;
          backEnd = 'downloading';
          return download('queued');
        });
      },
    });
    h.ws.start();
    await h.settle(5_000);
    expect(h.ws.state.initialStateLoaded).toBe(true);
    expect(h.ws.state.modelDownloadStatus?.status).toBe('idle');
    expect(h.calls('models_start_download')).toHaveLength(1);
    answer.resolve();
    await h.settle(5_000);
    expect(h.ws.state.modelDownloadStatus?.status).toBe('downloading');
    expect(h.calls('models_start_download')).toHaveLength(1);
  });
});

describe('embedding auto-start', () => {
  function withPending(pending: number) {
    const initial = quietLibrary();
    initial.indexingSummary = { ...initial.indexingSummary, pending };
    return initial;
  }

  it('starts the run 300 ms after the conditions hold', async () => {
    h = createHarness({
      answers: (shell) => {
        shell.answers.set('app_get_initial_state', withPending(5));
        shell.answers.set('indexing_embed_missing', { attempted: 0, completed: 0, failed: 0, skipped: 0, modelProfileId: 'siglip2_base', status: 'running', reason: null });
      },
    });
    h.ws.start();
    await h.settle(299);
    expect(h.calls('indexing_embed_missing')).toHaveLength(0);
    await h.settle(1);
    expect(h.calls('indexing_embed_missing')).toHaveLength(1);
    expect(h.ws.state.embeddingBusy).toBe(true);
    expect(h.ws.state.embeddingRun?.status).toBe('running');
    await h.settle(5000);
    expect(h.calls('indexing_embed_missing')).toHaveLength(1);
  });

  it('an input change within 300 ms cancels the timer; the wizard being open holds it back', async () => {
    h = createHarness({ answers: (shell) => shell.answers.set('app_get_initial_state', withPending(5)) });
    h.ws.start();
    await h.settle(200);
    h.ws.actions.onAddFolders();
    await h.settle(1000);
    expect(h.calls('indexing_embed_missing')).toHaveLength(0);
  });

  it('a failed start is recorded as an "error" run and one more error', async () => {
    h = createHarness({
      answers: (shell) => {
        shell.answers.set('app_get_initial_state', withPending(5));
        shell.answers.set('indexing_embed_missing', () => {
          throw new Error('model busy');
        });
      },
    });
    h.ws.start();
    await h.settle();
    // Hold back the background refresh, which would replace the summary.
    h.shell.answers.set('app_get_initial_state', () => new Promise(() => undefined));
    const errorsBefore = h.ws.state.indexingSummary.errors;
    await h.settle(300);
    expect(h.ws.state.embeddingRun).toMatchObject({ status: 'error', reason: 'model busy', failed: 1, modelProfileId: 'siglip2_base' });
    expect(h.ws.state.embeddingBusy).toBe(false);
    expect(h.ws.state.indexingSummary.errors).toBe(errorsBefore + 1);
  });

  it('a second run counts from its own first progress report, not from where the first run ended', async () => {
    const running = { attempted: 0, completed: 0, failed: 0, skipped: 0, modelProfileId: 'siglip2_base', status: 'running', reason: null };
    h = createHarness({
      answers: (shell) => {
        shell.answers.set('app_get_initial_state', withPending(10));
        shell.answers.set('indexing_embed_missing', running);
      },
    });
    h.ws.start();
    await h.settle();
    // Only the runs' own reports move the counts from here on.
    h.shell.answers.set('app_get_initial_state', () => new Promise(() => undefined));
    const indexedBefore = h.ws.state.indexingSummary.indexed;
    const progress = (completed: number) =>
      h!.emit({ type: 'embedding_progress', attempted: completed, completed, failed: 0, skipped: 0, searchable: completed, modelProfileId: 'siglip2_base' });

    await h.settle(300);
    expect(h.calls('indexing_embed_missing')).toHaveLength(1);
    progress(6);
    await h.settle(250);
    expect(h.ws.state.indexingSummary).toMatchObject({ indexed: indexedBefore + 6, pending: 4 });
    h.emit({ type: 'embedding_completed', summary: { ...running, attempted: 6, completed: 6, status: 'completed' } });
    expect(h.ws.state.embeddingBusy).toBe(false);

    // Work is left, so the next run starts by itself; its reports start again from 0.
    await h.settle(300);
    expect(h.calls('indexing_embed_missing')).toHaveLength(2);
    progress(2);
    await h.settle(250);
    expect(h.ws.state.indexingSummary).toMatchObject({ indexed: indexedBefore + 8, pending: 2 });
  });
});

describe('background refresh', () => {
  it('refreshes at once and every 8 s while work is pending, never while hidden, and again on becoming visible', async () => {
    const initial = quietLibrary();
    initial.indexingSummary = { ...initial.indexingSummary, errors: 2 };
    h = createHarness({ answers: (shell) => shell.answers.set('app_get_initial_state', initial) });
    h.ws.start();
    await h.settle();
    const count = () => h!.calls('app_get_initial_state').length;
    expect(count()).toBe(2);
    await h.settle(8000);
    expect(count()).toBe(3);
    h.visible.value = false;
    await h.settle(16_000);
    expect(count()).toBe(3);
    h.visible.value = true;
    h.visible.fire();
    await h.settle();
    expect(count()).toBe(4);
  });

  // The back end stores a run's results 8 at a time; until the first batch is
  // stored (a few seconds while the workers load the model) the library says
  // 0 indexed. Each report changes the pending count, and a refresh on each
  // such change put that 0 back over the reports: "0 processed" on Home while
  // the run reported images done, and a library summary per report.
  it('a run\'s reports are not replaced by a fetch of the library each time the pending count moves', async () => {
    const before = quietLibrary();
    before.indexingSummary = { ...before.indexingSummary, discovered: 20_000, indexed: 0, pending: 20_000, errors: 0 };
    h = createHarness({
      answers: (shell) => {
        shell.answers.set('app_get_initial_state', before);
        shell.answers.set('indexing_embed_missing', { attempted: 0, completed: 0, failed: 0, skipped: 0, modelProfileId: 'siglip2_base', status: 'running', reason: null });
      },
    });
    h.ws.start();
    await h.settle(300);
    expect(h.ws.state.embeddingBusy).toBe(true);
    const fetched = h.calls('app_get_initial_state').length;
    for (let completed = 1; completed <= 5; completed++) {
      h.emit({ type: 'embedding_progress', attempted: completed, completed, failed: 0, skipped: 0, searchable: completed, modelProfileId: 'siglip2_base' });
      await h.settle(300);
    }
    expect(h.ws.state.indexingSummary).toMatchObject({ indexed: 5, pending: 19_995 });
    expect(h.calls('app_get_initial_state').length).toBe(fetched);
    // The periodic refresh still brings the library's own figures.
    await h.settle(8000);
    expect(h.calls('app_get_initial_state').length).toBe(fetched + 1);
  });

  it('stops once there is no work left to watch', async () => {
    const busy = quietLibrary();
    busy.indexingSummary = { ...busy.indexingSummary, errors: 1 };
    h = createHarness({ answers: (shell) => shell.answers.set('app_get_initial_state', busy) });
    h.ws.start();
    await h.settle();
    h.shell.answers.set('app_get_initial_state', quietLibrary());
    await h.settle(8000);
    const count = h.calls('app_get_initial_state').length;
    expect(h.ws.state.indexingSummary.errors).toBe(0);
    await h.settle(40_000);
    expect(h.calls('app_get_initial_state').length).toBe(count);
  });

  // Pending work with nothing else to watch: no error, no run (the model
  // cannot load, so no run starts by itself), no folder being scanned. Each
  // change comes from the back end's own announcement of the library.
  it('starts and stops on the pending count alone', async () => {
    const quiet = quietLibrary();
    const withPending = (pending: number) => ({ ...quiet.indexingSummary, pending });
    h = createHarness({ answers: (shell) => shell.answers.set('models_probe_runtime', loadFailed) });
    h.ws.start();
    await h.settle(40_000);
    const count = () => h!.calls('app_get_initial_state').length;
    expect(count()).toBe(1);

    h.shell.answers.set('app_get_initial_state', { ...quiet, indexingSummary: withPending(7) });
    h.emit({ type: 'scan_completed', sourceFolders: quiet.sourceFolders, indexingSummary: withPending(7) });
    await h.settle();
    expect(h.ws.state.indexingSummary.pending).toBe(7);
    expect(h.ws.state).toMatchObject({ embeddingBusy: false, errorItems: [] });
    expect(h.ws.state.indexingSummary.errors).toBe(0);
    expect(count()).toBe(2);
    await h.settle(8000);
    expect(count()).toBe(3);

    h.shell.answers.set('app_get_initial_state', quiet);
    h.emit({ type: 'scan_completed', sourceFolders: quiet.sourceFolders, indexingSummary: withPending(0) });
    await h.settle();
    expect(h.ws.state.indexingSummary.pending).toBe(0);
    await h.settle(40_000);
    expect(count()).toBe(3);
    expect(h.calls('indexing_embed_missing')).toHaveLength(0);
  });

  it('does not run for a quiet library', async () => {
    h = createHarness();
    h.ws.start();
    await h.settle(40_000);
    expect(h.calls('app_get_initial_state')).toHaveLength(1);
  });
});
