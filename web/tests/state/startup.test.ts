import { describe, expect, it } from 'vitest';
import type { InitialState } from '../../src/api/types';
import { startupTimeoutMs } from '../../src/state/constants';
import { defaultDeps } from '../../src/state/deps';
import { createHarness, deferred, loadedInitialState, teardown, type Harness, useHarnesses } from './harness';

let h: Harness | null = null;

useHarnesses();

describe('start-up sequence', () => {
  it('times out after 8 s, and a late answer still replaces the time-out with the loaded workspace', async () => {
    const answer = deferred<InitialState>();
    h = createHarness({ answers: (shell) => shell.answers.set('app_get_initial_state', () => answer.promise) });
    h.ws.start();
    await h.settle(startupTimeoutMs - 1);
    expect(h.ws.state.initialStateLoaded).toBe(false);
    await h.settle(1);
    expect(h.ws.state).toMatchObject({ initialStateLoaded: true, initialStateError: 'timeout' });
    // Only the page load's own probe of the model (the model flow's), none of
    // the start-up sequence yet.
    expect(h.calls('models_probe_runtime')).toHaveLength(1);

    answer.resolve(loadedInitialState({ selectedRuntimeProviderId: 'directml' }));
    await h.settle();
    expect(h.ws.state).toMatchObject({ initialStateLoaded: true, initialStateError: null, selectedRuntimeProviderId: 'directml' });
    expect(h.ws.state.folders).toHaveLength(4);
    expect(h.calls('models_probe_runtime')).toHaveLength(2);
    expect(h.calls('models_get_download_status').length).toBeGreaterThanOrEqual(1);
    expect(h.calls('history_list_recent_searches')).toEqual([{ limit: 6 }]);
    expect(h.calls('history_list_recent_asset_views')).toEqual([{ limit: 8 }]);
  });

  it('an answer before the time-out stops the timer', async () => {
    h = createHarness();
    h.ws.start();
    await h.settle();
    expect(h.ws.state.initialStateError).toBeNull();
    await h.settle(startupTimeoutMs * 2);
    expect(h.ws.state.initialStateError).toBeNull();
  });

  it('a failure shows the error text and falls back to the built-in catalogue and empty library', async () => {
    h = createHarness({
      answers: (shell) =>
        shell.answers.set('app_get_initial_state', () => {
          throw new Error('database is locked');
        }),
    });
    h.ws.start();
    await h.settle();
    expect(h.ws.state).toMatchObject({
      initialStateLoaded: true,
      initialStateError: 'database is locked',
      folders: [],
      databaseStatus: null,
      selectedDefaultProfileId: 'siglip2_base',
      selectedRuntimeProviderId: 'cpu',
    });
    expect(h.ws.state.indexingSummary.discovered).toBe(0);
    expect(h.ws.state.modelProfiles.length).toBeGreaterThan(0);
  });

  it('a retry while the first request is pending applies only the new attempt', async () => {
    const first = deferred<InitialState>();
    const second = deferred<InitialState>();
    const queue = [first, second];
    h = createHarness({ answers: (shell) => shell.answers.set('app_get_initial_state', () => queue.shift()!.promise) });
    h.ws.start();
    await h.settle(startupTimeoutMs);
    expect(h.ws.state.initialStateError).toBe('timeout');
    h.ws.actions.onRetryInitialState();
    expect(h.ws.state).toMatchObject({ initialStateLoaded: false, initialStateError: null, startupAttempt: 1 });
    await h.settle();

    first.resolve(loadedInitialState({ selectedDefaultProfileId: 'from-first' }));
    await h.settle();
    expect(h.ws.state.initialStateLoaded).toBe(false);
    expect(h.ws.state.selectedDefaultProfileId).toBe('siglip2_base');

    // The abandoned attempt's timer is gone too: only the new one can time out.
    second.resolve(loadedInitialState({ selectedDefaultProfileId: 'nomic_v15' }));
    await h.settle();
    expect(h.ws.state).toMatchObject({ initialStateLoaded: true, initialStateError: null, selectedDefaultProfileId: 'nomic_v15' });
    await h.settle(startupTimeoutMs);
    expect(h.ws.state.initialStateError).toBeNull();
  });

  it('while the back end is still starting, keeps the opening state without a time-out, then loads', async () => {
    const ready = deferred<void>();
    h = createHarness({ deps: { backendReady: () => ready.promise } });
    h.ws.start();
    await h.settle(startupTimeoutMs * 3);
    expect(h.ws.state).toMatchObject({ initialStateLoaded: false, initialStateError: null });
    expect(h.calls('app_get_initial_state')).toHaveLength(0);

    ready.resolve();
    await h.settle();
    expect(h.ws.state).toMatchObject({ initialStateLoaded: true, initialStateError: null });
    expect(h.calls('app_get_initial_state')).toHaveLength(1);
    expect(h.ws.state.folders).toHaveLength(4);
  });

  it('the time-out counts from the moment the back end is ready', async () => {
    const ready = deferred<void>();
    const answer = deferred<InitialState>();
    h = createHarness({
      deps: { backendReady: () => ready.promise },
      answers: (shell) => shell.answers.set('app_get_initial_state', () => answer.promise),
    });
    h.ws.start();
    await h.settle(startupTimeoutMs * 2);
    ready.resolve();
    await h.settle(startupTimeoutMs - 1);
    expect(h.ws.state.initialStateLoaded).toBe(false);
    await h.settle(1);
    expect(h.ws.state).toMatchObject({ initialStateLoaded: true, initialStateError: 'timeout' });
  });

  it('asks the shell whether the back end is ready; a shell that does not know the question starts at once', async () => {
    const ready = deferred<null>();
    h = createHarness({
      deps: { backendReady: defaultDeps().backendReady },
      answers: (shell) => shell.answers.set('shell:backend_ready', () => ready.promise),
    });
    h.ws.start();
    await h.settle(startupTimeoutMs * 2);
    expect(h.calls('shell:backend_ready')).toHaveLength(1);
    expect(h.ws.state).toMatchObject({ initialStateLoaded: false, initialStateError: null });
    ready.resolve(null);
    await h.settle();
    expect(h.ws.state).toMatchObject({ initialStateLoaded: true, initialStateError: null });
    teardown(h);

    h = createHarness({ deps: { backendReady: defaultDeps().backendReady } });
    h.ws.start();
    await h.settle();
    expect(h.calls('shell:backend_ready')).toHaveLength(1);
    expect(h.ws.state).toMatchObject({ initialStateLoaded: true, initialStateError: null });
  });

  it('requests no asset page for a library that has discovered nothing', async () => {
    h = createHarness({
      answers: (shell) =>
        shell.answers.set(
          'app_get_initial_state',
          loadedInitialState({
            indexingSummary: { discovered: 0, thumbnails: 0, indexed: 0, pending: 0, errors: 0, priorityStrategy: 'x', isPaused: false, errorAssets: 0 },
          }),
        ),
    });
    h.ws.start();
    await h.settle(1000);
    expect(h.calls('library_list_assets')).toHaveLength(0);
    expect(h.calls('search_text')).toHaveLength(0);
    expect(h.ws.state.assets).toEqual([]);
  });

  it('loads the first asset page when the library has assets', async () => {
    h = createHarness();
    h.ws.start();
    await h.settle();
    expect(h.calls('library_list_assets')[0]).toEqual({ limit: 120, offset: 0 });
    expect(h.ws.state.assets.length).toBe(6);
    expect(h.ws.state.hasMoreAssets).toBe(false);
  });
});

describe('first-run wizard', () => {
  it('opens once for an empty library and stays closed after the user closes it', async () => {
    h = createHarness({ answers: (shell) => shell.answers.set('app_get_initial_state', loadedInitialState({ sourceFolders: [] })) });
    h.ws.start();
    await h.settle();
    expect(h.ws.state).toMatchObject({ onboardingOpen: true, onboardingStep: 1 });
    h.ws.actions.onClose();
    h.ws.actions.onRetryInitialState();
    await h.settle();
    expect(h.ws.state.initialStateLoaded).toBe(true);
    expect(h.ws.state.onboardingOpen).toBe(false);
  });

  it('does not open when start-up failed or the library has folders', async () => {
    h = createHarness();
    h.ws.start();
    await h.settle();
    expect(h.ws.state.onboardingOpen).toBe(false);
    teardown(h);
    h = createHarness({
      answers: (shell) =>
        shell.answers.set('app_get_initial_state', () => {
          throw new Error('x');
        }),
    });
    h.ws.start();
    await h.settle();
    expect(h.ws.state.onboardingOpen).toBe(false);
  });

  it('steps: Next on step 1 without folders chooses folders; Back never goes below 1; Next stops at 3', async () => {
    h = createHarness({ answers: (shell) => shell.answers.set('app_get_initial_state', loadedInitialState({ sourceFolders: [] })) });
    h.shell.answers.set('shell:open_dialog', null);
    h.ws.start();
    await h.settle();
    await h.ws.actions.onNext();
    expect(h.calls('shell:open_dialog')).toHaveLength(1);
    expect(h.ws.state.onboardingStep).toBe(1);
    h.ws.actions.onBack();
    expect(h.ws.state.onboardingStep).toBe(1);
    h.ws.set({ folders: loadedInitialState().sourceFolders });
    await h.ws.actions.onNext();
    await h.ws.actions.onNext();
    expect(h.ws.state.onboardingStep).toBe(3);
    h.ws.actions.onBack();
    expect(h.ws.state.onboardingStep).toBe(2);
  });
});
